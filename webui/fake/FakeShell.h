// The headless stand-in of the Web UI shell, linked instead of the GTK one
// into tests (library pl_webui_fake). It keeps the promises of Shell.h and
// Window.h without a display: windows record what they are told, the page
// side is played by the test (deliver a page message, close as the user
// would), posted tasks wait in a queue that the test drains, and Quit
// (which hides every window when its task runs), external URLs, menu
// commands and beeps are recorded.
//
// Shell state is process-wide, as in the real shell. The control functions
// here run on the test's main thread (the one that drains the queue), except
// Pending, which any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "webui/Scheme.h"
#include "webui/Shell.h"

namespace pl::webui::fake {

// A cookie as setCookie stored it (always HTTP-only, same-site strict, "/").
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  bool secure = false;
  int64_t expiry = 0;
};

// One window of the fake shell. What the program did to it is public for
// the test to read; the page and the user are played through its methods.
class FakeWindow final : public Window {
 public:
  FakeWindow(const Options& options, MessageCallback onMessage, ClosedCallback onClosed);
  ~FakeWindow() override;

  void post(const std::string& text) override;
  void navigate(const std::string& url) override;
  void setTitle(const std::string& title) override;
  void resize(int width, int height) override;
  void close() override;
  void focus() override;
  bool visible() override;
  void* native() override;
  void snapshot(const std::string& path, DoneCallback done) override;
  void setCookie(const std::string& name, const pl::SecretString& value, const std::string& domain, bool secure,
                 int64_t expiry, DoneCallback done) override;

  // The page posts `text` from a frame at `frameUrl`: it reaches the message
  // callback only from the main frame of an allowed origin (otherwise it is
  // logged and dropped, as the real shell does). True when delivered.
  bool pagePost(const std::string& text, const std::string& frameUrl, bool mainFrame = true);
  // The same from the main frame at the window's current URL.
  bool pagePost(const std::string& text) { return pagePost(text, url, true); }
  // The user's close button: refused (false) while a modal child is open.
  bool userClose();
  // What the page would get for a "pellora:" URL loaded in this window.
  SchemeReply fetch(const std::string& url) const;

  Options options;                  // as opened
  uint64_t parentId = 0;            // options.parent's id()
  std::string url;                  // the current page (options.url, then each navigate)
  std::string title;
  int width = 0;
  int height = 0;
  std::vector<std::string> posted;  // texts given to post while open
  std::vector<std::string> navigations;
  int focusCount = 0;
  bool modal = false;
  bool closed = false;
  bool hidden = false;  // by Quit
  int modalChildren = 0;

 private:
  void finished();

  MessageCallback onMessage_;
  ClosedCallback onClosed_;
};

// Open windows (closed ones until their queued close task has run), oldest first.
std::vector<FakeWindow*> Windows();
// The most recently opened window still listed, or null.
FakeWindow* Last();
// The first listed window whose URL contains `part`, or null.
FakeWindow* Find(const std::string& part);

// Runs queued tasks, also those queued while draining, until none is left;
// returns how many ran.
size_t Drain();
// Runs tasks as they come (waiting for tasks from other threads) until
// `done` is true or the timeout passes; returns `done()`.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Tasks waiting in the queue; any thread.
size_t Pending();
// Waits, without running the queue, until `count` tasks wait in it or the
// timeout passes; whether they do. How a test sees that a worker has posted.
bool AwaitPending(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Times Quit was called, and whether a queued Quit has taken effect.
int QuitCalls();
bool QuitDone();

// The result of every later snapshot (the file written is a small PNG) and
// of Init (an empty error text succeeds).
void SetSnapshotResult(bool ok);
void SetInitError(const std::string& error);

// Cookies stored by setCookie, in order (a cookie with the same name and
// domain replaces the earlier one).
std::vector<Cookie> Cookies();
// URLs handed to OpenExternal that the shell would open.
std::vector<std::string> ExternalUrls();
// The app directory and whether a data handler is set.
std::string AppDirectory();
bool HasDataHandler();
// The modal count: windows currently modal.
int ModalCount();

// While on, a closed window's memory is kept and the next window is built in
// it, as an allocator may do: the new window has the old one's address (but
// its own id()). Off after Reset.
void ReuseAddresses(bool on);

// The menu as SetAppMenu received it.
struct Menu {
  bool set = false;
  std::string appTitle;
  std::vector<MenuItem> appItems;
  std::vector<MenuItem> extraItems;
  std::string extraTitle;
  std::string editTitle;
  std::vector<std::string> editLabels;
  std::string windowTitle;
};
Menu AppMenu();
// The user chooses the menu item `id` (of appItems or extraItems): beeps
// while a window is modal, else the menu-command callback gets the id.
// "quit" quits the shell without reaching the callback. False when it beeped.
bool ChooseMenu(const std::string& id);
int Beeps();

// Forgets every window (without callbacks), queued task and setting: a
// fresh shell for the next test.
void Reset();

}  // namespace pl::webui::fake
