// The help-book requests of the pages: list, read, save, delete and reorder
// the remote-help clients, and open a client's help window.
#include "clientui/HelpRequests.h"

#include <string_view>

#include "clientui/App.h"
#include "clientui/HelpWindow.h"
#include "clientui/HelpWindowState.h"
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
    if (u <= 0x20 || u == 0x7F || c == '@' || c == '\\') return false;
  }
  size_t portAt = std::string_view::npos;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portAt = close + 1;
    }
  } else {
    portAt = authority.rfind(':');
  }
  host = authority.substr(0, portAt);
  if (portAt != std::string_view::npos) {
    const std::string_view port = authority.substr(portAt + 1);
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

void App::helpList(const Req& req, Value&, const std::string&) { reply(req, helpBook_->list()); }

void App::helpGet(const Req& req, Value&, const std::string& id) {
  Value record;
  if (!helpBook_->get(id, record)) {
    fail(req, "no such client");
    return;
  }
  reply(req, std::move(record));
}

void App::helpSave(const Req& req, Value& p, const std::string&) {
  std::string error;
  const std::string id = helpBook_->save(p.get("contact"), error);
  if (id.empty()) {
    fail(req, error);
    return;
  }
  emit("help", Value::Object());
  reply(req, id);
}

void App::helpDelete(const Req& req, Value&, const std::string& id) {
  std::string error;
  if (!helpBook_->remove(id, error)) {
    fail(req, error);
    return;
  }
  reply(req, nullptr);
}

void App::helpMove(const Req& req, Value& p, const std::string& id) {
  // Only the sign of the step counts.
  const int step = p.get("dir").asInt64(1) < 0 ? -1 : 1;
  std::string error;
  if (!helpBook_->move(id, step, error)) {
    fail(req, error);
    return;
  }
  reply(req, nullptr);
}

void App::helpConnect(const Req& req, Value&, const std::string& id) {
  Value client;
  if (helpBook_->get(id, client)) {
    HelpRequest request;
    request.id = id;
    request.code = client.get("code").asString("");
    request.name = HelpDisplayName(client.get("name").asString(""), request.code);
    request.base = HelpServiceBase(ReadSettings().get("tessantUrl").asString(""));
    request.lang = uiLanguage();
    std::shared_ptr<Link> link = link_;
    OpenHelpWindow(request, [link](const std::string& event, const std::string& clientId, const std::string& code,
                                   const std::string& detail) {
      if (link->app != nullptr) link->app->connectHelp(event, clientId, code, detail);
    });
  }
  reply(req, nullptr);
}

}  // namespace pl::clientui
