// Test helpers for the GTK shell: start it once per process, run the main
// loop for a while, and run script in a window's page and get its result.
// Test-only; main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

#include "webui/Window.h"

namespace pl::webui::test {

// Starts the shell (Init) the first time it is called in the process; false
// with the reason when it cannot.
bool StartShell(std::string& error);

// Iterates the main loop until `done` or the timeout; returns done().
bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Iterates the main loop for a while.
void PumpFor(std::chrono::milliseconds time);

WebKitWebView* ViewOf(Window& window);

// Runs `body` as the body of an async function in the page (await allowed)
// and gives its result as JSON text; false on a script error or timeout.
bool RunScript(Window& window, const std::string& body, std::string& json,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Polls until `expression` is true in the page.
bool WaitFor(Window& window, const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace pl::webui::test
