// The events of the remote-help windows: which help sessions are live, the
// tiles and "helpEvent" events of the main page, and the visit each finished
// session leaves in the help book.
#include <string>

#include "clientui/App.h"
#include "foundation/Common.h"
#include "help/HelpBook.h"

namespace pl::clientui {

using pl::json::Value;

void App::connectHelp(const std::string& event, const std::string& id, const std::string& code,
                      const std::string& detail) {
  Value client;
  const bool found = helpBook_->get(id, client);
  const std::string stored = found ? client.get("code").asString("") : std::string();

  Value data = Value::Object();
  data.set("kind", event);
  data.set("id", id);
  data.set("code", code);
  data.set("reason", detail);
  if (event == "live") {
    HelpLive& live = liveHelp_[id];
    live.start = unixNow();
    live.code = !code.empty() ? code : stored;
    bool codeChanged = false;
    if (found && !code.empty() && code != stored) {
      // A code the book refuses leaves the stored one as it was.
      std::string error;
      codeChanged = helpBook_->setCode(id, code, error);
    }
    data.set("codeChanged", codeChanged);
    tile(id, "connected");
  } else if (event == "ended") {
    recordVisit(id, detail);
    tile(id, "idle");
  } else if (event == "refused") {
    tile(id, "idle");
  } else if (event == "closed") {
    recordVisit(id, "closed");
    tile(id, "idle");
  }
  emit("helpEvent", std::move(data));
}

void App::recordVisit(const std::string& id, const std::string& reason) {
  auto it = liveHelp_.find(id);
  if (it == liveHelp_.end() || it->second.start == 0) return;
  const int64_t now = unixNow();
  const int64_t seconds = now > it->second.start ? now - it->second.start : 0;
  Value visit = Value::Object();
  visit.set("start", it->second.start);
  visit.set("seconds", seconds);
  visit.set("code", it->second.code);
  visit.set("end", reason.empty() ? std::string("error") : reason);
  liveHelp_.erase(it);

  std::string error;
  if (!helpBook_->addVisit(id, visit, error)) {
    pl::LogWrite(pl::LogLevel::ERROR, "help: the session with %s was not recorded: %s", pl::LogSafeText(id).c_str(),
                 error.c_str());
    return;
  }
  Value data = Value::Object();
  data.set("kind", "recorded");
  data.set("id", id);
  data.set("seconds", seconds);
  emit("helpEvent", std::move(data));
}

}  // namespace pl::clientui
