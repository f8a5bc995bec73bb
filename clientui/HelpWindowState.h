// What one open remote-help window knows, and the pieces of its page
// protocol that the window, the hand-off to the viewer or console and the
// sign-in share. Internal to the remote-help window.
//
// A state is owned (std::shared_ptr) by the set of open help windows; the
// window's callbacks, posted tasks and worker threads hold only weak
// references and take a strong one for the moment they run on the main
// thread. Every function here runs on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clientui/HelpWindow.h"
#include "foundation/Json.h"
#include "help/Agreement.h"
#include "help/ChildProcess.h"
#include "webui/Window.h"

namespace pl::clientui {

struct HelpWindowState {
  HelpRequest request;  // the code follows the page's "live"
  HelpEventCallback onEvent;
  std::shared_ptr<Workers> workers;  // the App's: where the sign-in runs
  webui::Window* window = nullptr;  // null once the window has closed
  // The key agreement of the current hand-off, from "app-start" until the
  // hand-off ends or fails.
  std::unique_ptr<stream::help::Agreement> agreement;
  json::Value relay;          // "relay" of the last "app-start", as sent
  std::string kind = "app";   // "term" for a terminal session
  std::string pipe;           // the service's name of the terminal channel
  // The program of the current hand-off; 0 when none.
  pid_t child = 0;
  // Every program started for this window that has not ended yet; all are
  // ended when the window closes.
  std::vector<std::shared_ptr<tessant::ChildProcess>> children;
};

// "Tessant — <name>", then "  ·  <code in groups>" when there is a code
// that is not the name.
std::string TitleFor(const HelpRequest& request);
// Nine characters as three groups of three; any other text unchanged.
std::string FormatCode(const std::string& code);
// The digits of a code written with '-' or ' ' between them; empty for any
// other character or for other than nine digits.
std::string NormaliseCode(const std::string& code);
// The page's URL for a request.
std::string HelpPageUrl(const HelpRequest& request);

// {"t":type} to the page while the window is open.
void SendType(HelpWindowState& state, const std::string& type);
// {"t":"app-sig","d":message} to the page while the window is open.
void Signal(HelpWindowState& state, const json::Value& message);
// Logs the hand-off failure at ERROR, drops the agreement, sends "app-error".
void FailHandOff(HelpWindowState& state, const std::string& error);

// One message text from the page.
void OnPageMessage(const std::shared_ptr<HelpWindowState>& state, const std::string& text);
// The other party's agreement message "d" of an "app-sig".
void AppSignal(const std::shared_ptr<HelpWindowState>& state, const json::Value& message);
// Records a started program and starts the thread that reports its end;
// `removeAfter` (UTF-8, may be empty) is removed once the program has ended.
void WatchViewer(const std::shared_ptr<HelpWindowState>& state, std::shared_ptr<tessant::ChildProcess> child,
                 const std::string& removeAfter);
// The sign-in the page asked for, answered with "signedin" or "nosignin".
void StartSignIn(const std::shared_ptr<HelpWindowState>& state);

// The cookie for a service session at `base`: the base's host (an IPv6
// address written in brackets is taken whole, without the brackets, which
// is how the cookie store matches it; never user information or the port),
// whether it is secure, and its expiry `lifetime` seconds after `now`
// (capped; never an overflow). False for a base without a host or a
// lifetime of 0 or less.
struct HelpCookie {
  std::string domain;
  bool secure = false;
  int64_t expiry = 0;
};
bool HelpCookieFor(const std::string& base, int64_t lifetime, int64_t now, HelpCookie& cookie);

}  // namespace pl::clientui
