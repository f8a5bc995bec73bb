// The set of open help windows, opening and closing them, and the page
// protocol's dispatch. The hand-off to the programs is in HelpHandOff.cpp,
// the sign-in in HelpSignIn.cpp.
#include "clientui/HelpWindow.h"

#include <exception>
#include <iterator>
#include <map>
#include <string_view>

#include "clientui/HelpWindowState.h"
#include "foundation/Common.h"
#include "webui/Shell.h"

namespace pl::clientui {

namespace {

// The printf format of every hand-off failure that FailHandOff logs.
constexpr char kFailure[] = "tessant window: the Tessant session failed: %s";

// Main thread only; emptied as windows close.
std::map<std::string, std::shared_ptr<HelpWindowState>>& OpenWindows() {
  // Created on first use and never destroyed, so no destructor runs over it at exit.
  static auto* windows = new std::map<std::string, std::shared_ptr<HelpWindowState>>();
  return *windows;
}

void Report(HelpWindowState& state, const char* event, const std::string& code, const std::string& detail) {
  // A state without a callback reports nothing.
  if (state.onEvent) state.onEvent(event, state.request.id, code, detail);
}

// One message of the page: its type "t" chooses the handler; `code` is
// its "code" as NormaliseCode reads it.
using MessageHandler = void (*)(const std::shared_ptr<HelpWindowState>& state, const json::Value& message,
                                const std::string& code);

// A new valid code from the page replaces the request's code and retitles the window; an empty
// code (missing, or not nine digits after NormaliseCode) keeps the old one but is still reported.
void OnLive(const std::shared_ptr<HelpWindowState>& state, const json::Value&, const std::string& code) {
  if (!code.empty() && code != state->request.code) {
    state->request.code = code;
    if (state->window) state->window->setTitle(TitleFor(state->request));
  }
  Report(*state, "live", code, "");
}

void OnEnd(const std::shared_ptr<HelpWindowState>& state, const json::Value& message, const std::string& code) {
  // Dropping the agreement here means a program that ends later sends no "app-closed".
  state->agreement.reset();
  Report(*state, "ended", code, message.get("reason").asString());
}

void OnRefused(const std::shared_ptr<HelpWindowState>& state, const json::Value& message, const std::string& code) {
  Report(*state, "refused", code, message.get("error").asString());
}

void OnSignIn(const std::shared_ptr<HelpWindowState>& state, const json::Value&, const std::string&) {
  StartSignIn(state);
}

// Every "app-start" replaces the agreement, so a hand-off still in progress loses its own; kind
// defaults to "app", which means a screen session.
void OnAppStart(const std::shared_ptr<HelpWindowState>& state, const json::Value& message, const std::string&) {
  state->agreement = std::make_unique<stream::help::Agreement>(stream::help::kMaster);
  state->relay = message.get("relay");
  state->kind = message.get("kind").asString("app");
  state->pipe = message.get("pipe").asString();
  // A terminal session needs the service's pipe name; this is checked before the agreement begins.
  if (state->kind == "term" && state->pipe.empty()) {
    FailHandOff(*state, "a terminal session without a pipe");
    return;
  }
  std::string error;
  if (!state->agreement->begin(error)) {
    FailHandOff(*state, error);
    return;
  }
  // This side's commit goes out first; the other party's "pub" comes back through "app-sig" to
  // AppSignal.
  Signal(*state, state->agreement->commitMessage());
  LogWrite(LogLevel::INFO, "tessant window: %s client, agreeing on keys",
           state->kind == "term" ? "a Linux terminal" : "a Tessant");
}

void OnAppSignal(const std::shared_ptr<HelpWindowState>& state, const json::Value& message, const std::string&) {
  AppSignal(state, message.get("d"));
}

struct MessageRoute {
  std::string_view type;
  MessageHandler handler;
};

// The page's messages; any other type is ignored.
constexpr MessageRoute kMessages[] = {
    {"live", &OnLive},
    {"end", &OnEnd},
    {"refused", &OnRefused},
    {"signin", &OnSignIn},
    {"app-start", &OnAppStart},
    {"app-sig", &OnAppSignal},
};

// Evaluated by the static_assert at compile time: a duplicate type would make its second route
// unreachable, since Dispatch stops at the first match.
constexpr bool TypesDiffer() {
  for (size_t i = 0; i < std::size(kMessages); ++i) {
    for (size_t j = i + 1; j < std::size(kMessages); ++j) {
      if (kMessages[i].type == kMessages[j].type) return false;
    }
  }
  return true;
}
static_assert(TypesDiffer(), "a help page message is routed twice");

void Dispatch(const std::shared_ptr<HelpWindowState>& state, const std::string& text) {
  json::Value message;
  // Text that is not JSON is dropped silently.
  if (!json::Value::tryParse(text, message)) return;
  // A JSON string holding JSON text is unwrapped one level; if that inner text is again a string,
  // the object check below refuses it.
  if (message.isString()) {
    const std::string inner = message.asString();
    if (!json::Value::tryParse(inner, message)) return;
  }
  if (!message.isObject()) return;
  const std::string type = message.get("t").asString();
  // Normalised for every message, whichever handler then runs.
  const std::string code = NormaliseCode(message.get("code").asString());
  for (const MessageRoute& route : kMessages) {
    if (route.type == type) {
      route.handler(state, message, code);
      return;
    }
  }
}

// Runs when the window closes: it leaves the set, forgets the window, drops the agreement,
// terminates every program still running and reports "closed".
void OnClosed(const std::weak_ptr<HelpWindowState>& weak, const std::string& id) {
  // The set holds the only lasting reference: take one before leaving it.
  const std::shared_ptr<HelpWindowState> state = weak.lock();
  OpenWindows().erase(id);
  if (!state) return;
  state->window = nullptr;
  state->agreement.reset();
  // Their watcher threads still post OnChildEnded, which does nothing once this last reference is
  // gone.
  for (const auto& child : state->children) child->terminate();
  Report(*state, "closed", "", "");
}

}  // namespace

std::string FormatCode(const std::string& code) {
  // "123456789" gives "123 456 789"; text of any other length, such as eight characters, is
  // returned unchanged.
  if (code.size() != 9) return code;
  return code.substr(0, 3) + " " + code.substr(3, 3) + " " + code.substr(6, 3);
}

// "123-456 789" gives "123456789"; "123.456.789" or eight digits give an empty string.
std::string NormaliseCode(const std::string& code) {
  std::string digits;
  for (const char c : code) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c != '-' && c != ' ') {
      return {};
    }
  }
  return digits.size() == 9 ? digits : std::string();
}

std::string TitleFor(const HelpRequest& request) {
  std::string title = "Tessant \u2014 " + request.name;
  // The code is added only when the name is not already the formatted code, which is how
  // HelpDisplayName names a client that has no name.
  if (!request.code.empty() && request.name != FormatCode(request.code)) {
    title += "  \u00B7  " + FormatCode(request.code);
  }
  return title;
}

std::string HelpPageUrl(const HelpRequest& request) {
  std::string url = request.base + "/m?lang=" + request.lang + "&app=1&term=1";
  // The code goes in the fragment, which a browser does not send to the server.
  if (!request.code.empty()) url += "#code=" + request.code;
  return url;
}

void SendType(HelpWindowState& state, const std::string& type) {
  if (!state.window) return;
  json::Value message = json::Value::Object();
  message.set("t", type);
  state.window->post(message.dump());
}

void Signal(HelpWindowState& state, const json::Value& message) {
  if (!state.window) return;
  json::Value wrapped = json::Value::Object();
  wrapped.set("t", "app-sig");
  wrapped.set("d", message);
  state.window->post(wrapped.dump());
}

void FailHandOff(HelpWindowState& state, const std::string& error) {
  LogWrite(LogLevel::ERROR, kFailure, error.c_str());
  state.agreement.reset();
  SendType(state, "app-error");
}

void OnPageMessage(const std::shared_ptr<HelpWindowState>& state, const std::string& text) {
  // The shell calls this from a GTK callback, which no exception may cross.
  try {
    Dispatch(state, text);
  } catch (const std::exception& e) {
    // An exception in any handler ends the hand-off, whatever message caused it.
    FailHandOff(*state, e.what());
  } catch (...) {
    FailHandOff(*state, "an unexpected fault");
  }
}

void OpenHelpWindow(const HelpRequest& request, HelpEventCallback onEvent, std::shared_ptr<Workers> workers) {
  auto& windows = OpenWindows();
  // An entry whose window is null does not block a new window; it is replaced below.
  if (auto it = windows.find(request.id); it != windows.end() && it->second->window) {
    it->second->window->focus();
    return;
  }
  auto state = std::make_shared<HelpWindowState>();
  state->request = request;
  state->onEvent = std::move(onEvent);
  state->workers = std::move(workers);

  webui::Options options;
  options.title = TitleFor(request);
  options.width = 1180;
  options.height = 780;
  options.minWidth = 480;
  options.minHeight = 360;
  options.resizable = true;
  options.url = HelpPageUrl(request);
  options.allowedOrigins = {webui::OriginOf(request.base)};
  options.frameName = "PelloraTessant";
  options.fullscreen = true;

  std::weak_ptr<HelpWindowState> weak = state;
  // A message that arrives after the state is gone is dropped.
  auto onMessage = [weak](webui::Window&, const std::string& text, const std::string&) {
    if (const std::shared_ptr<HelpWindowState> strong = weak.lock()) OnPageMessage(strong, text);
  };
  auto onClosed = [weak, id = request.id](webui::Window&) {
    try {
      OnClosed(weak, id);
    } catch (const std::exception& e) {
      LogWrite(LogLevel::ERROR, "tessant window: closing: %s", e.what());
    }
  };
  state->window = webui::Open(options, std::move(onMessage), std::move(onClosed));
  // Stored even when Open gave no window; the next open for this id then replaces the entry.
  windows[request.id] = state;
  // The fragment holds the contact's code: the log gets the page alone.
  LogWrite(LogLevel::INFO, "tessant window: %s", options.url.substr(0, options.url.find('#')).c_str());
}

// A window counts as open while its entry is in the set, that is, until OnClosed erases it.
bool HelpWindowOpen(const std::string& id) { return OpenWindows().count(id) != 0; }

void CloseHelpWindows() {
  // The pointers are collected first, because closing a window can erase its entry from the map
  // this loop would otherwise be walking.
  std::vector<webui::Window*> open;
  for (const auto& [id, state] : OpenWindows()) {
    if (state->window) open.push_back(state->window);
  }
  for (webui::Window* window : open) window->close();
}

}  // namespace pl::clientui
