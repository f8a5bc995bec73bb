/*
 * Plays the desktop-dependent platform services for tests from one process-wide State. The service
 * functions record their calls and read their settings there, and the fake:: functions let a test
 * change those settings and read or answer what was recorded. File picks wait in a queue with
 * their callbacks until AnswerPick posts the oldest one. Captures either fail with an error the
 * test set or return a generated picture encoded by ImageToJpeg. Reset replaces the whole State,
 * which drops pending callbacks without calling them.
 */
#include "clientui/platform/fake/PlatformFake.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <deque>
#include <utility>

#include "clientui/platform/Platform.h"
#include "webui/Shell.h"

namespace pl::clientui::platform {
namespace {

// Shared by the service functions and the fake:: controls; an empty error string means the capture
// is not forced to fail.
struct State {
  // Oldest first: PickFile appends at the back and AnswerPick takes from the front.
  std::deque<std::pair<fake::Pick, std::function<void(const std::string&)>>> picks;
  bool dark = false;
  std::string clipboard;
  std::string screenError;
  std::string windowError;
  // Grows by one pid for each WindowToJpeg call, failing calls included, until Reset.
  std::vector<int> windowCaptures;
};

// A function-local static, so the State exists on first use whichever function runs first.
State& S() {
  static State state;
  return state;
}

// Both capture services share this: a fixed 1600 x 1000 RGB picture filled with one colour and
// handed to ImageToJpeg with maxSide; g_autoptr frees the pixbuf on every return.
bool Generated(int maxSide, std::string& jpeg, std::string& error) {
  g_autoptr(GdkPixbuf) image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1600, 1000);
  if (!image) {
    error = "cannot scale the picture";
    return false;
  }
  gdk_pixbuf_fill(image, 0x3060A0FFu);
  return ImageToJpeg(image, maxSide, jpeg, error);
}

}  // namespace

bool DarkMode() {
  return S().dark;
}

void ClipboardWrite(const std::string& text) {
  S().clipboard = text;
}

void PickFile(pl::webui::Window* window, const std::string& message, const std::string& directory,
              bool imagesOnly, std::function<void(const std::string& path)> done) {
  S().picks.push_back({fake::Pick{window, message, directory, imagesOnly}, std::move(done)});
}

bool ScreenToJpeg(int maxSide, std::string& jpeg, std::string& error) {
  if (!S().screenError.empty()) {
    error = S().screenError;
    return false;
  }
  return Generated(maxSide, jpeg, error);
}

bool WindowToJpeg(int pid, int maxSide, std::string& jpeg, std::string& error) {
  // Recorded before the error check, so WindowCaptures also lists requests that were made to fail.
  S().windowCaptures.push_back(pid);
  if (!S().windowError.empty()) {
    error = S().windowError;
    return false;
  }
  return Generated(maxSide, jpeg, error);
}

namespace fake {

std::vector<Pick> PendingPicks() {
  std::vector<Pick> out;
  for (const auto& p : S().picks) out.push_back(p.first);
  return out;
}

bool AnswerPick(const std::string& path) {
  if (S().picks.empty()) return false;
  // Moved out before pop_front, because pop_front destroys the stored function.
  auto done = std::move(S().picks.front().second);
  S().picks.pop_front();
  // Delivered later through Post rather than called here, as the real picker answers from the
  // event loop; the lambda holds its own callback and path.
  pl::webui::Post([done = std::move(done), path] { done(path); });
  return true;
}

void SetDarkMode(bool dark) {
  S().dark = dark;
}

std::string Clipboard() {
  return S().clipboard;
}

void SetScreenError(const std::string& error) {
  S().screenError = error;
}

void SetWindowError(const std::string& error) {
  S().windowError = error;
}

std::vector<int> WindowCaptures() {
  return S().windowCaptures;
}

void Reset() {
  // Assigning a fresh State empties the queue, and the queued callbacks are destroyed uncalled.
  S() = State{};
}

}  // namespace fake
}  // namespace pl::clientui::platform
