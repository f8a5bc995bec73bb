// The desktop client's application object: it starts the program (settings
// and language, saved sessions, the shell, the entry lock), owns the main
// window, the dialog windows and their states, turns page messages into
// requests for its dispatcher and sends answers, failures and events back.
//
// Exactly one App exists, built by Run() for the life of the event loop.
// Main thread only, except where a member says otherwise: worker threads
// reach the App solely through post(), after(), worker() and a Handle, whose
// closures run on the main thread and are dropped once the App has ended, so
// a late worker never touches a destroyed App. Workers may share the session store
// and the help book through sessionStore() and helpBook(), which outlive the
// App as long as they hold them.
//
// The App owns its worker threads (Workers): when it ends it cuts their
// calls to gates, the relay hub and the account server short, cancels every
// key operation it started, releases every worker waiting for a dialog or a
// delay, stops the tunnels its remote desktops run through, and waits for
// them all, within a bound, so that none runs on into the program's exit.
// By then the shell has taken every window off the screen (Quit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clientui/RequestRegistry.h"
#include "clientui/Workers.h"
#include "foundation/Json.h"
#include "foundation/Mutex.h"
#include "webui/Window.h"

namespace pl::lxc {
class Fido2Authenticator;
class SessionStore;
}  // namespace pl::lxc

namespace pl::clientui {

class App;
class HelpBook;

// Where a page request came from: answers go to this window only, and never
// for id 0. Copied by value into whatever answers later. `window` may be
// used only while the request is handled: answers find the window again by
// `windowId`, as a window opened later may have the asker's address.
struct Req {
  pl::webui::Window* window = nullptr;
  uint64_t windowId = 0;
  int64_t id = 0;
};

// What a worker hands back for its request: an answer, or a failure text.
struct Answer {
  bool ok = true;
  pl::json::Value result;
  std::string error;

  static Answer Ok(pl::json::Value result) { return {true, std::move(result), {}}; }
  static Answer Fail(std::string error) { return {false, nullptr, std::move(error)}; }
};

class App {
  struct Link;

 public:
  // A copyable way back to the App for threads and callbacks that may
  // outlive it: the closures run on the main thread, and only while the App
  // lives. Any thread may use it.
  class Handle {
   public:
    void post(std::function<void(App&)> fn) const;
    void after(int milliseconds, std::function<void(App&)> fn) const;
    // Main thread only: the App while it lives, else null.
    App* live() const;
    // The App's worker threads; usable as long as the handle is held.
    Workers& workers() const { return *link_->workers; }

   private:
    friend class App;
    explicit Handle(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    std::shared_ptr<Link> link_;
  };

  // One per dialog window, from openDialog until its window closes.
  struct DialogState {
    pl::json::Value args;
    pl::json::Value result;
    std::function<void(const pl::json::Value&)> onResult;
  };

  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The whole program: start(), then the shell's event loop; the exit code.
  int run(int argc, char** argv);
  // The start-up sequence up to the event loop: -1 when the loop should run,
  // else the exit code (1: the shell cannot start).
  int start(int argc, char** argv);

  // Windows and the page channel.
  void openMain();
  pl::webui::Window* openWindow(pl::webui::Options options);
  pl::webui::Window* openDialog(pl::webui::Window* parent, const std::string& name, pl::json::Value args, int width,
                                int height, std::function<void(const pl::json::Value&)> onResult);
  // The state of a dialog window; null for any other window.
  DialogState* dialogState(uint64_t windowId);
  void reply(const Req& req, pl::json::Value result);
  void fail(const Req& req, const std::string& text);
  void emit(const std::string& event, pl::json::Value data);

  // Any thread: fn runs on the main thread (after the delay) unless the App
  // has ended by then.
  void post(std::function<void(App&)> fn);
  void after(int milliseconds, std::function<void(App&)> fn);
  // Main thread: runs `work` on a worker thread of the App; its Answer, or
  // the text of any exception it throws, answers `req` on the main thread.
  void worker(const Req& req, std::function<Answer()> work);
  // Main thread: runs `work` on a worker thread of the App; the closure it
  // returns then runs on the main thread while the App exists (it answers
  // `req`). The text of an exception thrown by `work` answers `req` instead.
  void workerThen(const Req& req, std::function<std::function<void(App&)>()> work);
  Handle handle() const { return Handle(link_); }

  // Status line, tiles, session list and thumbnails of the main page.
  void status(const std::string& text, const std::string& tone, bool autoClear);
  void tile(const std::string& sessionId, const std::string& state);
  // How often the session's tile was set in this run: a delayed reset
  // applies only while the tile still shows what it reset.
  uint64_t tileChanges(const std::string& sessionId) const;
  void sessionsChanged();
  bool storeThumb(const std::string& sessionId, const std::string& jpeg, std::string& error);

  // Connect flows (ConnectFlow.cpp): starts the flow of a saved session
  // unless one runs for it already. The ids whose flow runs.
  void connect(const std::string& id, bool console);
  std::set<std::string>& connectingIds() { return connectingIds_; }

  // Authenticators for a request of the window `windowId` (Prompts.cpp),
  // whose key operation ends, as cancelled, when that window closes: no key
  // blinks for a window that is gone, also when its page could send
  // nothing. sharedKey() also remembers its key as the one
  // cancelSharedKey() ends (the page's own cancel); windowKey() makes one
  // that only the window's closing ends. Each is held weakly: the worker
  // that gets it keeps it alive.
  std::shared_ptr<pl::lxc::Fido2Authenticator> sharedKey(uint64_t windowId) PL_EXCLUDES(keyMutex_);
  std::shared_ptr<pl::lxc::Fido2Authenticator> windowKey(uint64_t windowId) PL_EXCLUDES(keyMutex_);
  void cancelSharedKey() PL_EXCLUDES(keyMutex_);
  void cancelWindowKeys(uint64_t windowId) PL_EXCLUDES(keyMutex_);

  // The pages' two-letter language.
  std::string uiLanguage() const;

  // The dispatcher: serves the request named `m` through its route (when the
  // entry lock and the tour let it run), or fails it as unknown.
  void handle(const Req& req, const std::string& m, pl::json::Value& p);

  // The program's own record that the entry lock was opened in this run (or
  // that there is no intact lock to open). Until then only the requests of
  // the lock dialog are served.
  bool entryOpen() const { return entryOpen_; }
  void markEntryOpen() { entryOpen_ = true; }

  // Any thread: the saved sessions, shared with the workers that use them.
  std::shared_ptr<pl::lxc::SessionStore> sessionStore() const { return sessions_; }
  // Any thread: the help book, shared the same way.
  std::shared_ptr<HelpBook> helpBook() const { return helpBook_; }

  pl::webui::Window* mainWindow() const { return mainWindow_; }
  // Whether an open window has this address (null: no).
  bool isOpen(const pl::webui::Window* window) const;
  // The open window with this id, or null once it has closed.
  pl::webui::Window* findWindow(uint64_t windowId) const;
  const std::vector<pl::webui::Window*>& modalStack() const { return modalStack_; }
  const std::string& shotsDir() const { return shotsDir_; }

  // The documentation tour: runs while "--ui-shots" gave a directory.
  bool touring() const;
  // A window whose page said "app.ready" counts as drawn: the tour waits
  // for a dialog's.
  void markDrawn(uint64_t windowId);
  // Starts the tour once, 1.5 s after the main page's first "app.ready".
  void startTour(const Req& req);
  // Runs one row of the tour's table, or ends the tour and the program.
  void tour(std::size_t step);
  // Takes the picture of a tour row's dialog once its page has drawn itself
  // (waiting at most `waitMs` for that; a negative value: at once), closes
  // the dialog and goes on with the next row.
  void tourDialogShot(uint64_t dialogId, std::size_t step, int waitMs);

  // The entry lock counts as confirmed: no intact lock is set, or a password
  // or key unlock of this run happened at most 120 s ago. Changing the lock
  // needs it.
  bool lockConfirmed() const;
  // Unix seconds until which the lock counts as confirmed; 0 at start.
  int64_t confirmedUntil() const { return confirmedUntil_; }
  // A successful password or key unlock: the lock is open for this run and
  // confirmed for the next 120 s.
  void lockOpened();

  // Remote-help sessions (HelpEvents.cpp). One live session per help-book
  // client, from its "live" event until it ends; not saved.
  struct HelpLive {
    int64_t start = 0;  // Unix seconds; 0: none
    std::string code;
  };
  // The help window's event callback: "live", "ended", "refused", "closed"
  // (other names are only forwarded to the main page as "helpEvent").
  void connectHelp(const std::string& event, const std::string& id, const std::string& code,
                   const std::string& detail);
  // Turns the client's live session into a visit of the help book.
  void recordVisit(const std::string& id, const std::string& reason);
  const std::map<std::string, HelpLive>& liveHelp() const { return liveHelp_; }

  // Any thread: ready once the account client's saved state is loaded (or
  // its load ended); invalid before start. Workers wait on a copy.
  std::shared_future<void> accountReady() const { return accountReady_; }

  // Unix seconds from the App's clock (pl::UnixNow unless a test set one).
  int64_t unixNow() const;
  void setClock(int64_t (*now)()) { clock_ = now; }

 private:
  // Shared with every callback and closure handed out; `app` is cleared on
  // the main thread when the App ends, and read only there.
  struct Link {
    App* app = nullptr;
    const std::shared_ptr<Workers> workers = std::make_shared<Workers>();
  };

  void onPageMessage(pl::webui::Window& window, const std::string& text);
  void onWindowClosed(pl::webui::Window& window);
  void onLockResult(const pl::json::Value& result);
  void onMenuCommand(const std::string& id);
  // Whether a request may run now (the entry lock, and during the tour the
  // route's word that it only reads); fails it if not.
  bool admits(const Req& req, const RequestRoute& route);

  // Every page request; built with the App, which it refuses to build when
  // two routes share a name.
  const RequestRegistry requests_;
  pl::Mutex keyMutex_;
  std::weak_ptr<pl::lxc::Fido2Authenticator> busyKey_ PL_GUARDED_BY(keyMutex_);
  // The keys made for a window's request, by window id; dead ones are
  // dropped whenever a key is added.
  std::multimap<uint64_t, std::weak_ptr<pl::lxc::Fido2Authenticator>> windowKeys_ PL_GUARDED_BY(keyMutex_);
  std::vector<pl::webui::Window*> modalStack_;
  std::string shotsDir_;
  bool tourStarted_ = false;
  // Windows whose page said "app.ready" (drawn); the tour waits for a dialog's.
  std::set<uint64_t> readyWindows_;
  bool entryOpen_ = false;
  std::shared_ptr<pl::lxc::SessionStore> sessions_;
  std::shared_ptr<HelpBook> helpBook_;
  pl::webui::Window* mainWindow_ = nullptr;
  // Open windows and dialog states, by window id.
  std::map<uint64_t, pl::webui::Window*> windows_;
  std::map<uint64_t, DialogState> dialogs_;
  std::set<std::string> connectingIds_;
  std::map<std::string, uint64_t> tileChanges_;
  std::shared_ptr<Link> link_;
  int64_t confirmedUntil_ = 0;
  std::map<std::string, HelpLive> liveHelp_;
  int64_t (*clock_)() = nullptr;
  std::shared_future<void> accountReady_;
  // Loads the account client's saved state off the main thread at start;
  // joined when the App ends, so it never outlives the program.
  std::thread accountLoader_;
};

// The program: builds the one App, runs it, returns its exit code.
int Run(int argc, char** argv);

}  // namespace pl::clientui
