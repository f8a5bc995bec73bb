// The request dispatcher and the application requests: the app, its
// windows, settings, platform services, dialogs, QR codes, key availability,
// the gate hello and the session list.
#include <cstdlib>
#include <limits>
#include <string_view>

#include "clientui/App.h"
#include "clientui/ClientFiles.h"
#include "clientui/RequestRegistry.h"
#include "clientui/SessionView.h"
#include "clientui/Settings.h"
#include "clientui/platform/Platform.h"
#include "foundation/Common.h"
#include "lxc/Fido2Authenticator.h"
#include "lxc/GateHello.h"
#include "lxc/Qr.h"
#include "lxc/SessionStore.h"
#include "webui/Shell.h"

namespace pl::clientui {
namespace {

using pl::json::Value;

// A page-given size, clamped to low..16384 before it is narrowed to an int.
int Size(const Value& v, int def, int low) {
  // Clamped in 64 bits before the cast: a width of 100000 becomes 16384, and 0 with low 1 becomes
  // 1, so no page value can wrap when narrowed to an int.
  const int64_t n = v.asInt64(def);
  if (n < low) return low;
  if (n > 16384) return 16384;
  return static_cast<int>(n);
}

// Answers the page's start-up query in one reply. The settings are read once, so "language" and
// "lastTab" come from the same read of the file.
void AppInit(App& app, const Req& req, Value&, const std::string&) {
  const Value settings = ReadSettings();
  Value r = Value::Object();
  r.set("version", pl::lxc::kClientVersion);
  r.set("platform", "linux");
  r.set("system", platform::SystemName());
  r.set("language", LanguageSetting(settings));
  r.set("systemLanguage", platform::SystemLanguage());
  // 0 when the settings hold no "lastTab".
  r.set("lastTab", settings.get("lastTab").asInt64(0));
  r.set("dataDir", DataDir());
  Value fido = Value::Object();
  // A null pointer asks for no reason text; the "fido.available" request is the one that returns
  // the reason.
  fido.set("available", pl::lxc::Fido2Authenticator::Available(nullptr));
  r.set("fido", std::move(fido));
  app.reply(req, std::move(r));
}

void AppReady(App& app, const Req& req, Value&, const std::string&) {
  // The window is marked drawn and the tour is started before the reply is sent.
  app.markDrawn(req.windowId);
  app.startTour(req);
  app.reply(req, nullptr);
}

void AppQuit(App& app, const Req& req, Value&, const std::string&) {
  // The reply is issued before Quit is called, while the shell is still running.
  app.reply(req, nullptr);
  pl::webui::Quit();
}

void WindowTitle(App& app, const Req& req, Value& p, const std::string&) {
  req.window->setTitle(p.get("text").asString(""));
  app.reply(req, nullptr);
}

void WindowResize(App& app, const Req& req, Value& p, const std::string&) {
  // The defaults are 480 by 400. With a low of 1, neither side can reach zero.
  req.window->resize(Size(p.get("width"), 480, 1), Size(p.get("height"), 400, 1));
  app.reply(req, nullptr);
}

// The reply waits for the picker's callback. The request is captured by value because the callback
// can run after this handler returns. handle.live() yields null once the App is gone, and the
// answer is then dropped.
void FilePick(App& app, const Req& req, Value& p, const std::string&) {
  platform::PickFile(req.window, p.get("title").asString(""), p.get("start").asString(""),
                     p.get("kind").asString("") == "picture", [handle = app.handle(), req](const std::string& path) {
                       if (App* live = handle.live()) live->reply(req, path);
                     });
}

// The parameters are read here, and the network exchange runs on a worker. The port is checked
// inside the worker, so a bad port is reported in the same reply shape as a failed hello.
void GateHello(App& app, const Req& req, Value& p, const std::string&) {
  pl::lxc::Endpoint endpoint;
  endpoint.host = p.get("host").asString("");
  // Kept as 64 bits until the range check: 70000 is refused instead of wrapping to 4464 in the
  // uint16_t cast.
  const int64_t port = p.get("port").asInt64(7440);
  endpoint.thumbprint = pl::lxc::NormalizeThumbprint(p.get("thumbprint").asString(""));
  // The endpoint is captured by copy. The lambda is mutable because the port is written into that
  // copy.
  app.worker(req, [endpoint, port]() mutable {
    pl::lxc::GateInfo info;
    pl::lxc::FlowError error;
    bool ok = false;
    if (port < 1 || port > 65535) {
      error.message = "the gate port must be 1 to 65535";
    } else {
      endpoint.port = static_cast<uint16_t>(port);
      ok = pl::lxc::GateHello(endpoint, info, error);
    }
    // On the port error, info is still default-constructed, so its members are sent at those
    // defaults.
    Value r = Value::Object();
    r.set("ok", ok);
    r.set("error", ok ? std::string() : error.message);
    r.set("machine", info.machine);
    r.set("enrolledKeys", info.enrolledKeys);
    r.set("grantSeconds", info.grantSeconds);
    r.set("rdpPort", info.rdpPort);
    r.set("platform", info.platform);
    r.set("cloudLinked", info.cloudLinked);
    r.set("cloudPublicHost", info.cloudPublicHost);
    r.set("thumbprint", info.certSha256);
    // Always Ok: the page learns of a failure from "ok" and "error", not from a failed request.
    return Answer::Ok(std::move(r));
  });
}

// Returns the whole object, including members pages may not write through settings.set.
void SettingsGet(App& app, const Req& req, Value&, const std::string&) { app.reply(req, ReadSettings()); }

void SettingsSet(App& app, const Req& req, Value& p, const std::string&) {
  // An absent key gives "", which IsSettingKey rejects, so nothing is written.
  const std::string key = p.get("key").asString("");
  // A failed write keeps the old file; the page is not told.
  if (IsSettingKey(key)) WriteSetting(key, p.get("value"));
  app.reply(req, nullptr);
}

void MachineName(App& app, const Req& req, Value&, const std::string&) { app.reply(req, platform::MachineName()); }

void UserName(App& app, const Req& req, Value&, const std::string&) {
  // An empty string is returned when USER is unset.
  const char* user = std::getenv("USER");
  app.reply(req, user != nullptr ? user : "");
}

void ClipboardWrite(App& app, const Req& req, Value& p, const std::string&) {
  platform::ClipboardWrite(p.get("text").asString(""));
  app.reply(req, nullptr);
}

void OpenUrl(App& app, const Req& req, Value& p, const std::string&) {
  const std::string url = p.get("url").asString("");
  // rfind(prefix, 0) == 0 is a prefix test. Only lowercase http and https links are passed on; any
  // other text is not opened, but still gets a null reply.
  if (url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0) pl::webui::OpenExternal(url);
  app.reply(req, nullptr);
}

// The reply is deferred until the dialog reports its result. The handle guards against the App
// having gone by then.
void DialogOpen(App& app, const Req& req, Value& p, const std::string&) {
  // 0 stands for the default size in openDialog.
  app.openDialog(req.window, p.get("page").asString(""), p.get("args"), Size(p.get("width"), 480, 0),
                 Size(p.get("height"), 400, 0), [handle = app.handle(), req](const Value& result) {
                   if (App* live = handle.live()) live->reply(req, result);
                 });
}

void DialogArgs(App& app, const Req& req, Value&, const std::string&) {
  // A window without dialog state gets an empty object, not an error.
  const App::DialogState* dialog = app.dialogState(req.windowId);
  app.reply(req, dialog != nullptr ? dialog->args : Value::Object());
}

void DialogResult(App& app, const Req& req, Value& p, const std::string&) {
  // Kept only for windows that have dialog state; for any other window the result is dropped and
  // the reply is still sent.
  if (App::DialogState* dialog = app.dialogState(req.windowId)) dialog->result = p.get("result");
  app.reply(req, nullptr);
}

void DialogClose(App& app, const Req& req, Value& p, const std::string& id) {
  // DialogResult stores the result and replies before the window is closed, so the result already
  // exists when the close happens.
  DialogResult(app, req, p, id);
  req.window->close();
}

void QrMatrix(App& app, const Req& req, Value& p, const std::string&) {
  // The text is an enrolment link: the matrix and the rows spell out its
  // secret and are wiped (the rows by the reply); the text itself is read
  // where it lies, in the parameters the message handler wipes.
  const Value& text = p.get("text");
  // For a string, nothing is copied: converted stays empty and the matrix reads text.text
  // directly. Only non-string values are converted into a local copy.
  const std::string converted = text.isString() ? std::string() : text.asString("");
  pl::qr::ModuleMatrix matrix = pl::qr::Matrix(text.isString() ? text.text : converted, 2);
  Value rows = Value::Array();
  for (const std::vector<bool>& row : matrix) {
    std::string line;
    line.reserve(row.size());
    // Each row becomes a string of '1' for dark and '0' for light modules; dark, light, dark gives
    // "101".
    for (const bool dark : row) line.push_back(dark ? '1' : '0');
    rows.push(std::move(line));
  }
  // The matrix is wiped once the rows exist, before the reply takes them.
  pl::qr::Wipe(matrix);
  app.reply(req, std::move(rows));
}

void FidoAvailable(App& app, const Req& req, Value&, const std::string&) {
  std::string why;
  // why is filled in only when Available returns false, so "detail" is empty on success.
  const bool ok = pl::lxc::Fido2Authenticator::Available(&why);
  Value r = Value::Object();
  r.set("ok", ok);
  r.set("detail", ok ? std::string() : why);
  r.set("platform", false);
  app.reply(req, std::move(r));
}

void SessionsList(App& app, const Req& req, Value&, const std::string&) {
  Value list = Value::Array();
  // One view per stored session, in the order all() returns them.
  for (const pl::lxc::Session& s : app.sessionStore()->all()) list.push(SessionJson(s));
  // Only the count is logged, never the sessions' fields.
  pl::LogWrite(pl::LogLevel::DEBUG, "sessions.list answered %zu sessions", list.size());
  app.reply(req, std::move(list));
}

// The flags are read by admits: kWhileLocked lets a request run while the entry lock is closed,
// and kTourRead lets it run during the tour. A route with only kOnceOpen needs the lock open and
// is refused during the tour.
constexpr RequestRoute kRoutes[] = {
    {"app.init", &AppInit, kWhileLocked | kTourRead},
    {"app.ready", &AppReady, kTourRead},
    {"window.title", &WindowTitle, kWhileLocked | kTourRead},
    {"window.resize", &WindowResize, kWhileLocked | kTourRead},
    {"file.pick", &FilePick, kOnceOpen},
    {"gate.hello", &GateHello, kOnceOpen},
    {"settings.get", &SettingsGet, kWhileLocked | kTourRead},
    {"settings.set", &SettingsSet, kOnceOpen},
    {"sessions.list", &SessionsList, kTourRead},
    {"machine.name", &MachineName, kTourRead},
    {"clipboard.write", &ClipboardWrite, kOnceOpen},
    {"dialog.open", &DialogOpen, kWhileLocked | kTourRead},
    {"dialog.args", &DialogArgs, kWhileLocked | kTourRead},
    {"dialog.close", &DialogClose, kWhileLocked | kTourRead},
    {"open.url", &OpenUrl, kOnceOpen},
    {"app.quit", &AppQuit, kWhileLocked | kTourRead | kProgramOwn},
    {"dialog.result", &DialogResult, kWhileLocked | kTourRead | kProgramOwn},
    {"qr.matrix", &QrMatrix, kWhileLocked | kTourRead},
    {"fido.available", &FidoAvailable, kWhileLocked | kTourRead},
    {"user.name", &UserName, kTourRead},
};

}  // namespace

RequestTable AppRequestTable() { return kRoutes; }

// The tour is checked first, so during the tour the entry lock is not consulted. For example,
// settings.set is refused during the tour even when the lock is open.
bool App::admits(const Req& req, const RequestRoute& route) {
  if (touring()) {
    // The tour passes the entry lock by, so it serves the pages' reads only.
    if (route.tourRead()) return true;
    fail(req, "not available during the documentation tour");
    return false;
  }
  // Outside the tour, an open entry lock admits every route; a closed one admits only kWhileLocked
  // routes. For example, sessions.list fails while the lock is closed.
  if (entryOpen_ || route.whileLocked()) return true;
  fail(req, "the entry lock is not open");
  return false;
}

// Looks up the route, logs it, checks admission, then calls the handler. Each step stops on
// failure after a fail() reply.
void App::handle(const Req& req, const std::string& m, Value& p) {
  const RequestRoute* route = requests_.find(m);
  if (route == nullptr) {
    fail(req, "unknown request " + m);
    return;
  }
  // The table's own name, never the page's text, and never the parameters:
  // they may carry passwords.
  pl::LogWrite(pl::LogLevel::DEBUG, "page request %s", route->name);
  if (!admits(req, *route)) return;
  // The fourth argument is the parameters' "id" member, or "" when it is absent; the session
  // handlers use it as the session id.
  route->handler(*this, req, p, p.get("id").asString(""));
}

}  // namespace pl::clientui
