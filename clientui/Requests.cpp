// The request dispatcher and the application requests: the app, its
// windows, settings, platform services, dialogs, QR codes, key availability,
// the gate hello and the session list.
#include <cstdlib>
#include <limits>
#include <string_view>

#include "clientui/App.h"
#include "clientui/ClientFiles.h"
#include "clientui/SessionRequests.h"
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
  const int64_t n = v.asInt64(def);
  if (n < low) return low;
  if (n > 16384) return 16384;
  return static_cast<int>(n);
}

}  // namespace

// Stage 1 and stage 2 of the request table, each ended by a null name.
const App::Route App::kStage1[] = {
    {"app.init", &App::appInit, true},
    {"app.ready", &App::appReady, false},
    {"window.title", &App::windowTitle, true},
    {"window.resize", &App::windowResize, true},
    {"file.pick", &App::filePick, false},
    {"gate.hello", &App::gateHello, false},
    {"settings.get", &App::settingsGet, true},
    {"settings.set", &App::settingsSet, false},
    {"sessions.list", &App::sessionsList, false},
    {"machine.name", &App::machineName, false},
    {"clipboard.write", &App::clipboardWrite, false},
    {"dialog.open", &App::dialogOpen, true},
    {"dialog.args", &App::dialogArgs, true},
    {"dialog.close", &App::dialogClose, true},
    {"open.url", &App::openUrl, false},
    {"app.quit", &App::appQuit, true},
    {nullptr, nullptr, false},
};

const App::Route App::kStage2[] = {
    {"dialog.result", &App::dialogResult, true},
    {"qr.matrix", &App::qrMatrix, true},
    {"fido.available", &App::fidoAvailable, true},
    {"user.name", &App::userName, false},
    {nullptr, nullptr, false},
};

bool App::admits(const Req& req, const char* name, bool whileLocked) {
  if (touring()) {
    // The tour passes the entry lock by, so it serves the pages' reads only.
    if (tourServes(name)) return true;
    fail(req, "not available during the documentation tour");
    return false;
  }
  if (entryOpen_ || whileLocked) return true;
  fail(req, "the entry lock is not open");
  return false;
}

bool App::dispatch(const Route* routes, const Req& req, const std::string& m, const Value& p) {
  for (const Route* r = routes; r->name != nullptr; ++r) {
    if (m != r->name) continue;
    // The table's own name, never the page's text, and never the parameters:
    // they may carry passwords.
    pl::LogWrite(pl::LogLevel::DEBUG, "page request %s", r->name);
    if (!admits(req, r->name, r->whileLocked)) return true;
    (this->*(r->handler))(req, p, p.get("id").asString(""));
    return true;
  }
  return false;
}

bool App::dispatch(const RequestRoute* routes, const Req& req, const std::string& m, const Value& p) {
  for (const RequestRoute* r = routes; r->name != nullptr; ++r) {
    if (m != r->name) continue;
    pl::LogWrite(pl::LogLevel::DEBUG, "page request %s", r->name);
    if (!admits(req, r->name, r->whileLocked)) return true;
    r->handler(*this, req, p, p.get("id").asString(""));
    return true;
  }
  return false;
}

void App::handle(const Req& req, const std::string& m, const Value& p) {
  if (dispatch(kStage1, req, m, p)) return;
  if (!handleMore(req, m, p)) fail(req, "unknown request " + m);
}

bool App::handleMore(const Req& req, const std::string& m, const Value& p) {
  return dispatch(kStage2, req, m, p) || dispatch(kLockHelpUpdate, req, m, p) ||
         dispatch(SessionRequestRoutes(), req, m, p);
}

void App::appInit(const Req& req, const Value&, const std::string&) {
  const Value settings = ReadSettings();
  Value r = Value::Object();
  r.set("version", pl::lxc::kClientVersion);
  r.set("platform", "linux");
  r.set("system", platform::SystemName());
  r.set("language", LanguageSetting(settings));
  r.set("systemLanguage", platform::SystemLanguage());
  r.set("lastTab", settings.get("lastTab").asInt64(0));
  r.set("dataDir", DataDir());
  Value fido = Value::Object();
  fido.set("available", pl::lxc::Fido2Authenticator::Available(nullptr));
  r.set("fido", std::move(fido));
  reply(req, std::move(r));
}

void App::appReady(const Req& req, const Value&, const std::string&) {
  if (findWindow(req.windowId) != nullptr) readyWindows_.insert(req.windowId);
  startTour(req);
  reply(req, nullptr);
}

void App::appQuit(const Req& req, const Value&, const std::string&) {
  reply(req, nullptr);
  pl::webui::Quit();
}

void App::windowTitle(const Req& req, const Value& p, const std::string&) {
  req.window->setTitle(p.get("text").asString(""));
  reply(req, nullptr);
}

void App::windowResize(const Req& req, const Value& p, const std::string&) {
  req.window->resize(Size(p.get("width"), 480, 1), Size(p.get("height"), 400, 1));
  reply(req, nullptr);
}

void App::filePick(const Req& req, const Value& p, const std::string&) {
  std::shared_ptr<Link> link = link_;
  platform::PickFile(req.window, p.get("title").asString(""), p.get("start").asString(""),
                     p.get("kind").asString("") == "picture", [link, req](const std::string& path) {
                       if (link->app != nullptr) link->app->reply(req, path);
                     });
}

void App::gateHello(const Req& req, const Value& p, const std::string&) {
  pl::lxc::Endpoint endpoint;
  endpoint.host = p.get("host").asString("");
  const int64_t port = p.get("port").asInt64(7440);
  endpoint.thumbprint = pl::lxc::NormalizeThumbprint(p.get("thumbprint").asString(""));
  worker(req, [endpoint, port]() mutable {
    pl::lxc::GateInfo info;
    pl::lxc::FlowError error;
    bool ok = false;
    if (port < 1 || port > 65535) {
      error.message = "the gate port must be 1 to 65535";
    } else {
      endpoint.port = static_cast<uint16_t>(port);
      ok = pl::lxc::GateHello(endpoint, info, error);
    }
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
    return Answer::Ok(std::move(r));
  });
}

void App::settingsGet(const Req& req, const Value&, const std::string&) { reply(req, ReadSettings()); }

void App::settingsSet(const Req& req, const Value& p, const std::string&) {
  const std::string key = p.get("key").asString("");
  // A failed write keeps the old file; the page is not told.
  if (IsSettingKey(key)) WriteSetting(key, p.get("value"));
  reply(req, nullptr);
}

void App::machineName(const Req& req, const Value&, const std::string&) { reply(req, platform::MachineName()); }

void App::userName(const Req& req, const Value&, const std::string&) {
  const char* user = std::getenv("USER");
  reply(req, user != nullptr ? user : "");
}

void App::clipboardWrite(const Req& req, const Value& p, const std::string&) {
  platform::ClipboardWrite(p.get("text").asString(""));
  reply(req, nullptr);
}

void App::openUrl(const Req& req, const Value& p, const std::string&) {
  const std::string url = p.get("url").asString("");
  if (url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0) pl::webui::OpenExternal(url);
  reply(req, nullptr);
}

void App::dialogOpen(const Req& req, const Value& p, const std::string&) {
  std::shared_ptr<Link> link = link_;
  // 0 stands for the default size in openDialog.
  openDialog(req.window, p.get("page").asString(""), p.get("args"), Size(p.get("width"), 480, 0),
             Size(p.get("height"), 400, 0), [link, req](const Value& result) {
               if (link->app != nullptr) link->app->reply(req, result);
             });
}

void App::dialogArgs(const Req& req, const Value&, const std::string&) {
  auto it = dialogs_.find(req.windowId);
  reply(req, it != dialogs_.end() ? it->second.args : Value::Object());
}

void App::dialogResult(const Req& req, const Value& p, const std::string&) {
  auto it = dialogs_.find(req.windowId);
  if (it != dialogs_.end()) it->second.result = p.get("result");
  reply(req, nullptr);
}

void App::dialogClose(const Req& req, const Value& p, const std::string&) {
  auto it = dialogs_.find(req.windowId);
  if (it != dialogs_.end()) it->second.result = p.get("result");
  reply(req, nullptr);
  req.window->close();
}

void App::qrMatrix(const Req& req, const Value& p, const std::string&) {
  const pl::qr::ModuleMatrix matrix = pl::qr::Matrix(p.get("text").asString(""), 2);
  Value rows = Value::Array();
  for (const std::vector<bool>& row : matrix) {
    std::string line;
    line.reserve(row.size());
    for (const bool dark : row) line.push_back(dark ? '1' : '0');
    rows.push(std::move(line));
  }
  reply(req, std::move(rows));
}

void App::fidoAvailable(const Req& req, const Value&, const std::string&) {
  std::string why;
  const bool ok = pl::lxc::Fido2Authenticator::Available(&why);
  Value r = Value::Object();
  r.set("ok", ok);
  r.set("detail", ok ? std::string() : why);
  r.set("platform", false);
  reply(req, std::move(r));
}

void App::sessionsList(const Req& req, const Value&, const std::string&) {
  Value list = Value::Array();
  for (const pl::lxc::Session& s : sessions_->all()) list.push(SessionJson(s));
  pl::LogWrite(pl::LogLevel::DEBUG, "sessions.list answered %zu sessions", list.size());
  reply(req, std::move(list));
}

}  // namespace pl::clientui
