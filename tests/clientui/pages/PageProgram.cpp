#include "tests/clientui/pages/PageProgram.h"

#include <algorithm>
#include <chrono>

#include "lxc/Qr.h"
#include "tests/webui/gtk/Page.h"
#include "webui/Shell.h"

namespace pl::clientui::test {

using pl::json::Value;

namespace {

void Reply(pl::webui::Window& window, int64_t id, const PageProgram::Answer& answer) {
  Value reply = Value::Object();
  reply.set("id", id);
  if (answer.ok) {
    reply.set("r", answer.result);
  } else {
    reply.set("e", answer.error);
  }
  window.post(reply.dump());
}

}  // namespace

bool StartPages(std::string& error) {
  if (!pl::webui::test::StartShell(error)) return false;
  pl::webui::SetAppDirectory(PL_SOURCE_PAGES);
  return true;
}

PageProgram::PageProgram() {
  lockState.set("method", "none");
  lockState.set("damaged", false);
  lockState.set("keyLabel", "");
  lockState.set("wait", 0);
  lockState.set("fidoAvailable", true);
  lockState.set("minPasswordLength", 4);
  keyReply.set("ok", true);
  keyReply.set("cancelled", false);
  keyReply.set("rejected", false);
  keyReply.set("damaged", false);
  keyReply.set("message", "");
}

pl::webui::Window* PageProgram::open(const std::string& url, pl::webui::Window* parent, int width, int height) {
  pl::webui::Options o;
  o.title = "Pellora";
  o.width = width;
  o.height = height;
  o.url = url;
  o.allowedOrigins = {"pellora://app"};
  o.parent = parent;
  o.background = "#F0F0F0";
  pl::webui::Window* w = pl::webui::Open(
      o, [this](pl::webui::Window& w, const std::string& text, const std::string&) { onMessage(w, text); },
      [this](pl::webui::Window& w) {
        windows_.erase(w.id());
        closed_.insert(w.id());
        auto it = dialogs_.find(w.id());
        if (it == dialogs_.end()) return;
        Dialog d = it->second;
        dialogs_.erase(it);
        lastResult_ = d.result;
        auto opener = windows_.find(d.opener);
        if (opener != windows_.end() && d.requestId != 0) Reply(*opener->second, d.requestId, {true, d.result, {}});
      });
  windows_[w->id()] = w;
  return w;
}

pl::webui::Window* PageProgram::openMain() {
  main_ = open("pellora://app/index.html", nullptr, 1010, 652);
  if (!pl::webui::test::WaitFor(*main_, "document.body && document.body.dataset.ready === 'true'")) return nullptr;
  return main_;
}

pl::webui::Window* PageProgram::openDialog(const std::string& name, Value args, int width, int height) {
  pl::webui::Window* w = open("pellora://app/dialog.html#" + name, main_, width, height);
  dialogs_[w->id()] = Dialog{name, std::move(args), nullptr, 0, 0};
  if (main_ != nullptr) pl::webui::RunModal(*w);
  if (!pl::webui::test::WaitFor(*w, "document.body && document.body.dataset.ready === 'true'")) return nullptr;
  return w;
}

pl::webui::Window* PageProgram::waitDialog(const std::string& name) {
  pl::webui::Window* found = nullptr;
  pl::webui::test::Pump(
      [&] {
        for (const auto& entry : dialogs_) {
          if (entry.second.name == name) found = windows_.at(entry.first);
        }
        return found != nullptr;
      },
      std::chrono::seconds(20));
  if (found == nullptr) return nullptr;
  if (!pl::webui::test::WaitFor(*found, "document.body && document.body.dataset.ready === 'true'")) return nullptr;
  return found;
}

bool PageProgram::dialogOpen(uint64_t windowId) const { return dialogs_.count(windowId) != 0; }

bool PageProgram::waitClosed(uint64_t windowId) {
  return pl::webui::test::Pump([&] { return closed(windowId); }, std::chrono::seconds(20));
}

void PageProgram::emit(const std::string& event, Value data) {
  Value msg = Value::Object();
  msg.set("ev", event);
  msg.set("d", std::move(data));
  if (main_ != nullptr) main_->post(msg.dump());
}

const PageRequest* PageProgram::last(const std::string& method) const {
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->method == method) return &*it;
  }
  return nullptr;
}

int PageProgram::count(const std::string& method) const {
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                        [&](const PageRequest& r) { return r.method == method; }));
}

bool PageProgram::waitRequest(const std::string& method, int already) {
  return pl::webui::test::Pump([&] { return count(method) > already; }, std::chrono::seconds(20));
}

void PageProgram::release(const std::string& method, const Answer& answer) {
  auto held = held_.find(method);
  if (held == held_.end()) return;
  for (const auto& [windowId, id] : held->second) {
    auto window = windows_.find(windowId);
    if (window != windows_.end()) Reply(*window->second, id, answer);
  }
  held_.erase(held);
}

void PageProgram::onMessage(pl::webui::Window& window, const std::string& text) {
  Value msg;
  if (!Value::tryParse(text, msg)) return;
  if (msg.isString() && !Value::tryParse(msg.text, msg)) return;
  if (!msg.isObject()) return;
  const int64_t id = msg.get("id").asInt64(0);
  const std::string method = msg.get("m").asString("");
  const Value params = msg.get("p");
  requests_.push_back(PageRequest{&window, method, params});
  if (auto held = held_.find(method); held != held_.end() && id != 0) {
    held->second.emplace_back(window.id(), id);
    return;
  }
  bool later = false;
  const Answer a = answer(window, method, params, id, later);
  if (later || id == 0) return;
  Reply(window, id, a);
}

namespace {

const Value* FindById(const Value& list, const std::string& id) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list.at(i).get("id").asString("") == id) return &list.at(i);
  }
  return nullptr;
}

}  // namespace

PageProgram::Answer PageProgram::answer(pl::webui::Window& window, const std::string& method, const Value& p,
                                        int64_t id, bool& later) {
  auto handler = handlers_.find(method);
  if (handler != handlers_.end()) return handler->second(p);
  auto dialog = dialogs_.find(window.id());
  if (method == "app.init") {
    Value r = Value::Object();
    r.set("version", "1.28.2");
    r.set("platform", "linux");
    r.set("system", "Debian GNU/Linux 12 (bookworm)");
    r.set("language", settings.get("language").asString("auto"));
    r.set("systemLanguage", systemLanguage);
    r.set("lastTab", settings.get("lastTab").asInt64(0));
    r.set("dataDir", "/home/user/.local/share/pellora");
    Value fido = Value::Object();
    fido.set("available", true);
    r.set("fido", std::move(fido));
    return {true, r, {}};
  }
  if (method == "app.ready" || method == "window.title") return {true, nullptr, {}};
  if (method == "window.resize") {
    window.resize(static_cast<int>(p.get("width").asInt64(480)), static_cast<int>(p.get("height").asInt64(400)));
    return {true, nullptr, {}};
  }
  if (method == "sessions.list") return {true, sessions, {}};
  if (method == "help.list") return {true, clients, {}};
  if (method == "settings.get") return {true, settings, {}};
  if (method == "settings.set") {
    settings.set(p.get("key").asString(""), p.get("value"));
    return {true, nullptr, {}};
  }
  Answer lock;
  if (answerLock(method, p, lock)) return lock;
  if (method == "session.get" || method == "help.get") {
    const Value* found = FindById(method == "session.get" ? sessions : clients, p.get("id").asString(""));
    if (found == nullptr) return {false, nullptr, method == "session.get" ? "no such session" : "no such client"};
    Value r = *found;
    if (method == "session.get") {
      r.set("passwordSet", false);
      r.set("keyring", true);
    }
    return {true, r, {}};
  }
  if (method == "qr.matrix") {
    Value rows = Value::Array();
    for (const std::vector<bool>& row : pl::qr::Matrix(p.get("text").asString(""), 2)) {
      std::string line;
      for (const bool dark : row) line.push_back(dark ? '1' : '0');
      rows.push(line);
    }
    return {true, rows, {}};
  }
  if (method == "fido.available") {
    Value r = Value::Object();
    r.set("ok", true);
    r.set("detail", "");
    r.set("platform", false);
    return {true, r, {}};
  }
  if (method == "user.name") return {true, "anna", {}};
  if (method == "machine.name") return {true, "Anna's laptop", {}};
  if (method == "dialog.args") return {true, dialog != dialogs_.end() ? dialog->second.args : Value::Object(), {}};
  if (method == "dialog.result" || method == "dialog.close") {
    if (dialog != dialogs_.end()) dialog->second.result = p.get("result");
    if (method == "dialog.close") window.close();
    return {true, nullptr, {}};
  }
  if (method == "dialog.open") {
    const int width = static_cast<int>(std::clamp<int64_t>(p.get("width").asInt64(480), 200, 2000));
    const int height = static_cast<int>(std::clamp<int64_t>(p.get("height").asInt64(400), 150, 2000));
    pl::webui::Window* w = open("pellora://app/dialog.html#" + p.get("page").asString(""), &window, width, height);
    dialogs_[w->id()] = Dialog{p.get("page").asString(""), p.get("args"), nullptr, window.id(), id};
    pl::webui::RunModal(*w);
    later = true;
    return {};
  }
  // Every change answers as the program would on success.
  if (method == "session.save") return {true, p.get("session").get("id").asString("0000000000000099"), {}};
  if (method == "session.duplicate") return {true, "0000000000000098", {}};
  if (method == "help.save") return {true, p.get("contact").get("id").asString("00000000000000c1"), {}};
  return {false, nullptr, "unknown request " + method};
}

bool PageProgram::answerLock(const std::string& method, const Value& p, Answer& out) {
  const std::string kind = lockState.get("method").asString("none");
  const bool confirmed = (kind == "none" && !lockState.get("damaged").asBool(false)) || lockConfirmed;
  auto okError = [&](bool ok) {
    Value r = Value::Object();
    r.set("ok", ok);
    r.set("error", ok ? std::string() : lockRefusal);
    return Answer{true, r, {}};
  };
  if (method == "lock.state") {
    out = {true, lockState, {}};
  } else if (method == "lock.unlock") {
    const bool right = kind == "password" && p.get("password").asString("") == lockPassword;
    Value r = Value::Object();
    r.set("result", kind != "password" ? "notSet" : right ? "ok" : "wrong");
    r.set("wait", 0);
    r.set("locked", false);
    if (right) lockConfirmed = true;
    out = {true, r, {}};
  } else if (method == "lock.unlockKey") {
    if (kind == "key" && keyReply.get("ok").asBool(false)) lockConfirmed = true;
    out = {true, keyReply, {}};
  } else if (method == "lock.cancel") {
    out = {true, nullptr, {}};
  } else if (method == "lock.reset") {
    lockState.set("method", "none");
    lockState.set("damaged", false);
    lockState.set("keyLabel", "");
    lockPassword.clear();
    lockConfirmed = false;
    Value r = Value::Object();
    r.set("ok", true);
    r.set("keyringLeft", resetKeyringLeft);
    r.set("error", "");
    out = {true, r, {}};
  } else if (method == "lock.setPassword" || method == "lock.remove" || method == "lock.bindKey") {
    if (!confirmed) {
      out = {false, nullptr, "confirm the lock first"};
    } else if (method == "lock.bindKey") {
      if (keyReply.get("ok").asBool(false)) {
        lockState.set("method", "key");
        lockState.set("keyLabel", p.get("label").asString(""));
      }
      out = {true, keyReply, {}};
    } else if (!lockRefusal.empty()) {
      out = okError(false);
    } else {
      lockState.set("method", method == "lock.remove" ? "none" : "password");
      lockState.set("keyLabel", "");
      lockPassword = method == "lock.remove" ? "" : p.get("password").asString("");
      out = okError(true);
    }
  } else {
    return false;
  }
  return true;
}

Value SessionFixture(const std::string& id, const std::string& label, const std::string& host,
                     const std::string& protocol) {
  Value s = Value::Object();
  s.set("id", id);
  s.set("label", label);
  s.set("host", host);
  s.set("rdpPort", 3389);
  s.set("username", "anna");
  s.set("domain", "");
  s.set("fidoRequired", true);
  s.set("gateHost", "");
  s.set("gatePort", 7440);
  s.set("gateThumbprint", "");
  s.set("gatePlatform", "");
  s.set("autoUpdateGate", false);
  s.set("protocol", protocol);
  s.set("sshPort", 22);
  s.set("sshKey", "");
  s.set("sshArgs", "");
  s.set("streamBias", 50);
  s.set("streamAuto", true);
  s.set("streamAudio", true);
  s.set("streamMicrophone", false);
  s.set("streamCaptureMouse", false);
  s.set("fullscreen", false);
  s.set("useAllMonitors", false);
  s.set("screenWidth", 1600);
  s.set("screenHeight", 900);
  s.set("playSound", true);
  s.set("redirectMicrophone", false);
  s.set("redirectClipboard", true);
  s.set("redirectDrives", false);
  s.set("redirectPrinters", false);
  s.set("redirectSmartcards", true);
  s.set("notes", "");
  s.set("createdAt", 1700000000);
  s.set("lastConnectedAt", 0);
  s.set("connectCount", 0);
  s.set("sortOrder", 0);
  s.set("thumb", nullptr);
  return s;
}

}  // namespace pl::clientui::test
