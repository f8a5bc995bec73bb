// The remote-help windows: one window per help-book client showing the help
// service's page "/m", which carries the signalling between the two parties.
// The window relays the page's news to the caller (events "live", "ended",
// "refused", "closed"), runs the help key agreement with the other party and
// hands the agreed session to the viewer or console program; on the page's
// request it signs the user in to the service, on a thread of the App's
// workers, so the App's end cuts the sign-in short and waits for it.
//
// The set of open help windows is process-wide and lives on the main
// thread: every function here is called on the main thread only, and
// every callback runs there.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace pl::clientui {

class Workers;

struct HelpRequest {
  std::string id;    // the help-book client's id; the window's key
  std::string name;  // the client's display name
  std::string code;  // nine digits, or empty
  std::string base;  // the help service's origin: scheme "://" host [":" port]
  std::string lang;  // the page's language, e.g. "en"
};

// event, id, code, detail.
using HelpEventCallback =
    std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)>;

// Opens the help window of the request, or brings the open one to the front
// (then the callback and workers given now are dropped). The window's
// sign-ins run on `workers` (not null), which the window keeps.
void OpenHelpWindow(const HelpRequest& request, HelpEventCallback onEvent, std::shared_ptr<Workers> workers);
// Whether a help window for the id is open.
bool HelpWindowOpen(const std::string& id);
// Closes every open help window; each reports "closed" and ends its programs.
void CloseHelpWindows();

}  // namespace pl::clientui
