// The help-book requests of the pages: list, read, save, delete and reorder
// the remote-help clients, and open a client's help window.
#include "clientui/HelpRequests.h"

#include <string_view>

#include "clientui/App.h"
#include "clientui/HelpWindow.h"
#include "clientui/HelpWindowState.h"
#include "clientui/RequestRegistry.h"
#include "clientui/Settings.h"
#include "help/HelpBook.h"
#include "webui/Shell.h"

namespace pl::clientui {
namespace {

using pl::json::Value;

// Host and optional ":port" of an address's authority; false when the
// authority holds user information or characters no host has.
bool SplitAuthority(std::string_view authority, std::string_view& host) {
  if (authority.empty()) return false;
  for (const char c : authority) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Blanks, control characters, DEL, '@' (user information) and '\' each reject the address, and
    // the caller then falls back to kHelpServiceOrigin.
    if (u <= 0x20 || u == 0x7F || c == '@' || c == '\\') return false;
  }
  size_t portAt = std::string_view::npos;
  // A bracketed IPv6 host keeps its colons, and a port may only follow the closing bracket:
  // "[::1]:8080" gives host "[::1]", while "[::1]x" is refused.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portAt = close + 1;
    }
  } else {
    // Otherwise the last colon starts the port: "localhost:8443" gives host "localhost". With no
    // colon, portAt stays npos and the whole authority is the host.
    portAt = authority.rfind(':');
  }
  host = authority.substr(0, portAt);
  if (portAt != std::string_view::npos) {
    const std::string_view port = authority.substr(portAt + 1);
    // The port must be one to five decimal digits; "host:" and "host:12a" are refused.
    if (port.empty() || port.size() > 5) return false;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  return !host.empty();
}

}  // namespace

std::string HelpServiceBase(const std::string& tessantUrl) {
  const std::string_view url = tessantUrl;
  const bool https = url.starts_with("https://");
  const bool http = url.starts_with("http://");
  if (!https && !http) return kHelpServiceOrigin;
  const size_t start = https ? 8 : 7;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view host;
  if (!SplitAuthority(url.substr(start, end - start), host)) return kHelpServiceOrigin;
  if (http && host != "127.0.0.1" && host != "localhost" && host != "[::1]") return kHelpServiceOrigin;
  return pl::webui::OriginOf(tessantUrl);
}

std::string HelpDisplayName(const std::string& name, const std::string& code) {
  return !name.empty() ? name : FormatCode(code);
}

namespace {

void HelpList(App& app, const Req& req, Value&, const std::string&) { app.reply(req, app.helpBook()->list()); }

void HelpGet(App& app, const Req& req, Value&, const std::string& id) {
  Value record;
  if (!app.helpBook()->get(id, record)) {
    app.fail(req, "no such client");
    return;
  }
  app.reply(req, std::move(record));
}

void HelpSave(App& app, const Req& req, Value& p, const std::string&) {
  std::string error;
  const std::string id = app.helpBook()->save(p.get("contact"), error);
  if (id.empty()) {
    app.fail(req, error);
    return;
  }
  app.emit("help", Value::Object());
  app.reply(req, id);
}

void HelpDelete(App& app, const Req& req, Value&, const std::string& id) {
  std::string error;
  if (!app.helpBook()->remove(id, error)) {
    app.fail(req, error);
    return;
  }
  app.reply(req, nullptr);
}

void HelpMove(App& app, const Req& req, Value& p, const std::string& id) {
  // Only the sign of the step counts.
  const int step = p.get("dir").asInt64(1) < 0 ? -1 : 1;
  std::string error;
  if (!app.helpBook()->move(id, step, error)) {
    app.fail(req, error);
    return;
  }
  app.reply(req, nullptr);
}

// An unknown id is not an error: no window opens, and the request is still answered with null. The
// callback holds the App's handle rather than the App, so an event that arrives after the App is
// gone is dropped.
void HelpConnect(App& app, const Req& req, Value&, const std::string& id) {
  Value client;
  if (app.helpBook()->get(id, client)) {
    HelpRequest request;
    request.id = id;
    request.code = client.get("code").asString("");
    request.name = HelpDisplayName(client.get("name").asString(""), request.code);
    // Read on every connect, so a changed "tessantUrl" applies to the next window opened.
    request.base = HelpServiceBase(ReadSettings().get("tessantUrl").asString(""));
    request.lang = app.uiLanguage();
    const App::Handle handle = app.handle();
    OpenHelpWindow(
        request,
        [handle](const std::string& event, const std::string& clientId, const std::string& code,
                 const std::string& detail) {
          if (App* live = handle.live()) live->connectHelp(event, clientId, code, detail);
        },
        handle.workers().shared_from_this());
  }
  app.reply(req, nullptr);
}

// Listing and reading carry kTourRead; saving, deleting, connecting and moving carry kOnceOpen.
constexpr RequestRoute kRoutes[] = {
    {"help.list", &HelpList, kTourRead},
    {"help.get", &HelpGet, kTourRead},
    {"help.save", &HelpSave, kOnceOpen},
    {"help.delete", &HelpDelete, kOnceOpen},
    {"help.connect", &HelpConnect, kOnceOpen},
    {"help.move", &HelpMove, kOnceOpen},
};

}  // namespace

// The routes are a namespace-scope constexpr array, so they live for the whole program.
RequestTable HelpBookRequestTable() { return kRoutes; }

}  // namespace pl::clientui
