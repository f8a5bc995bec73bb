// Test control of the headless platform services (library
// pl_clientui_platform_fake): the services that need a desktop are played
// by the test. The file, language, name and JPEG services are the real ones.
// Main thread only, like the services themselves.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "webui/Window.h"

namespace pl::clientui::platform::fake {

// One PickFile call waiting for the test's answer.
struct Pick {
  pl::webui::Window* window = nullptr;
  std::string message;
  std::string directory;
  bool imagesOnly = false;
};

// The calls of PickFile not yet answered, oldest first.
std::vector<Pick> PendingPicks();
// Answers the oldest pending PickFile (a path, or "" for cancel) through
// pl::webui::Post, as the real picker answers from the event loop; false
// when none is pending.
bool AnswerPick(const std::string& path);

void SetDarkMode(bool dark);
// The text of the last ClipboardWrite.
std::string Clipboard();

// Captures: by default a generated 1600 x 1000 picture through ImageToJpeg;
// a non-empty error makes them fail with it.
void SetScreenError(const std::string& error);
void SetWindowError(const std::string& error);
// The pids WindowToJpeg was asked for.
std::vector<int> WindowCaptures();

// Back to the defaults, dropping pending picks.
void Reset();

}  // namespace pl::clientui::platform::fake
