// The shell's view of one window showing one HTML page, and the records that
// describe a window to open and a menu entry.
//
// A Window is created by pl::webui::Open and owned by the shell: it is
// deleted right after its closed callback has returned, and the pointer must
// not be used afterwards. The shell may give a later window the same
// address, so callers that remember a window past its close (answers that
// come late, sets of open windows) keep its id(), which is never reused.
// Main thread only: every operation and every callback runs on the thread
// that runs pl::webui::Run. Other threads reach a window by posting a task
// (pl::webui::Post) that first checks that the window is still open.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Secret.h"

namespace pl::webui {

class Window;

// The description of a window to open.
struct Options {
  std::string title;        // UTF-8
  int width = 800;          // content size
  int height = 600;
  int minWidth = 0;         // applied only when one of the two is above 0
  int minHeight = 0;
  bool resizable = true;
  std::string url;          // the page loaded first, usually under "pellora://app"
  // Origins as OriginOf writes them ("pellora://app", "https://host[:port]")
  // whose main-frame pages may load in this window, post messages to the
  // program and use the microphone (only while every frame of the page
  // shows one of them).
  std::vector<std::string> allowedOrigins;
  Window* parent = nullptr; // placed over it; RunModal blocks it
  std::string frameName;    // when set, the window's place and size are remembered under it
  std::string background;   // "#rrggbb"; empty keeps the system colour
  bool fullscreen = false;  // the window and the page may go full screen
};

// One entry of a menu.
struct MenuItem {
  std::string id;     // handed to the menu-command callback; "-" is a separator
  std::string label;  // UTF-8
  std::string key;    // pressed with Ctrl; an upper-case letter adds Shift; empty for none
};

// void(window, message text, origin of the sending main frame).
using MessageCallback = std::function<void(Window& window, const std::string& text, const std::string& origin)>;
// void(window): once, after the window has closed and before it is deleted.
using ClosedCallback = std::function<void(Window& window)>;
// Reports success of snapshot and setCookie; an empty one is not called.
using DoneCallback = std::function<void(bool ok)>;
// Answers "pellora://data/<path>": true with the MIME type and the body,
// false for "not found".
using DataHandler = std::function<bool(const std::string& path, std::string& mime, std::string& body)>;
// void(id) of the chosen menu item.
using MenuCommand = std::function<void(const std::string& id)>;

class Window {
 public:
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

 protected:
  Window() : id_(++lastId_) {}
  // Only the shell deletes a window. Declared before the operations, so it
  // takes the first slot.
  virtual ~Window() = default;

 public:
  // This window's identity for the life of the process: above 0, and never
  // that of another window, even one opened later at the same address.
  uint64_t id() const { return id_; }

  // Delivers one message text, unchanged, to the page's listeners. Lost when
  // the page has no listener yet; ignored once the window has closed.
  virtual void post(const std::string& text) = 0;
  // Loads another URL in the window.
  virtual void navigate(const std::string& url) = 0;
  virtual void setTitle(const std::string& title) = 0;
  // Sets the content size, keeping the top-left corner in place; ignored
  // once closed.
  virtual void resize(int width, int height) = 0;
  // Closes the window as if the user had, except that a modal child does not
  // stop it; the closed callback follows asynchronously. Ignored once closed.
  virtual void close() = 0;
  // Brings the window to the front and gives it the keyboard.
  virtual void focus() = 0;
  // Whether the window is on screen: false while minimised and once closed.
  virtual bool visible() = 0;
  // The platform window (a GtkWindow*), for attaching dialogs.
  virtual void* native() = 0;
  // Writes a PNG of the page's visible area to `path`; `done` reports
  // success; false at once when closed.
  virtual void snapshot(const std::string& path, DoneCallback done) = 0;
  // Stores an HTTP-only, same-site-strict cookie with path "/" and the given
  // expiry (Unix seconds), secure when `secure`, in the cookie store that all
  // windows share; false at once when closed. The value is a session
  // secret: it stays in its owner and is not copied on the way.
  virtual void setCookie(const std::string& name, const pl::SecretString& value, const std::string& domain,
                         bool secure, int64_t expiry, DoneCallback done) = 0;

 private:
  // The last id handed out; atomic, so that no two windows share one
  // whichever thread builds them.
  static inline std::atomic<uint64_t> lastId_{0};
  const uint64_t id_;
};

}  // namespace pl::webui
