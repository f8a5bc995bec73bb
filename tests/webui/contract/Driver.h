// What the shell contract suite needs beyond the shell's own interface: a
// way to run the main loop for a while and to play the page and the user.
// One implementation per shell (FakeDriver.cpp, GtkDriver.cpp); the suite
// (ShellContract.cpp) is the same for both.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "webui/Shell.h"

namespace pl::webui::contract {

// Starts the shell (Init) once per process with an app directory holding
// the pages the suite loads (see ShellContract.cpp); false with a reason.
bool Start(const std::string& appDir, std::string& error);
// Ends a test: frees what the shell still holds for it (windows whose
// queued close has not run), so a leak check sees only real leaks.
void Finish();
// Runs the main loop until `done` or the timeout; returns done().
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Waits until the window's page has loaded (its listener is installed).
bool WaitLoaded(Window& window);
// The main frame's page posts the JSON value written as `json`.
void PagePost(Window& window, const std::string& json);
// A sub-frame of the page, at the same origin, posts `json` by the only
// way it has (a frame gets no bridge).
void SubFramePost(Window& window, const std::string& json);
// The main frame, showing a page outside the allowed origins (a "data:"
// URL), posts `json`.
void ForeignPagePost(Window& window, const std::string& json);
// The messages the page's listener received, each as compact JSON.
std::vector<std::string> PageReceived(Window& window);
// The page fetches `url` of its own origin; status and body of the answer.
bool PageFetch(Window& window, const std::string& url, int& status, std::string& body);
// The page shows the picture at `url` (of any origin); true with its width
// when it loaded.
bool PageImage(Window& window, const std::string& url, int& width);
// The user presses the window's close button.
void UserClose(Window& window);

}  // namespace pl::webui::contract
