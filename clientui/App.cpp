// Start-up, windows, dialogs and the page message channel of the client.
#include "clientui/App.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "clientui/ClientFiles.h"
#include "clientui/PageChannel.h"
#include "clientui/Settings.h"
#include "clientui/Thumbnails.h"
#include "clientui/platform/Platform.h"
#include "foundation/Common.h"
#include "foundation/DataDirs.h"
#include "foundation/JsonWipe.h"
#include "help/Account.h"
#include "help/HelpBook.h"
#include "lxc/AppLock.h"
#include "lxc/SessionStore.h"
#include "webui/Shell.h"

namespace pl::clientui {
namespace {

constexpr const char* kAppOrigin = "pellora://app";
// How long the end of the App waits for its workers once their calls to far
// ends are cut short, their keys cancelled and their dialogs released: what
// is left then is a lock change that had begun before the end (one still
// waiting for the lock then never begins) or a keyring call, each bounded by
// its own time limit. A worker still running past it is let go, with an
// ERROR line.
constexpr int kWorkersEndMs = 20000;

}  // namespace

App::App()
    : requests_(ProgramRequests()),
      sessions_(std::make_shared<pl::lxc::SessionStore>()),
      helpBook_(std::make_shared<HelpBook>()),
      link_(std::make_shared<Link>()) {
  link_->app = this;
}

App::~App() {
  link_->app = nullptr;
  link_->workers->end(kWorkersEndMs);
  if (accountLoader_.joinable()) accountLoader_.join();
}

int Run(int argc, char** argv) {
  App app;
  return app.run(argc, argv);
}

int App::run(int argc, char** argv) {
  const int code = start(argc, argv);
  if (code >= 0) return code;
  pl::webui::Run();
  return 0;
}

int App::start(int argc, char** argv) {
  // A launched program that stops reading its standard input must give us
  // an error on write, not end the program.
  ::signal(SIGPIPE, SIG_IGN);

  // The log goes to standard error and to pellora.log in the data directory.
  const std::wstring dataDir = pl::ClientDataDirectory();
  if (!dataDir.empty()) pl::LogInit(dataDir, L"pellora");

  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--ui-shots") shotsDir_ = argv[i + 1];
  }

  // The message table reads PELLORA_LANG on first use, and setenv is not
  // safe once the shell has started threads of its own: decide it first.
  SetMessageLanguage(LanguageSetting(ReadSettings()), platform::SystemLanguage());

  std::string error;
  if (!pl::webui::Init(argc, argv, error)) {
    std::fprintf(stderr, "pellora: %s\n", error.c_str());
    return 1;
  }

  if (dataDir.empty()) {
    pl::LogWrite(pl::LogLevel::ERROR, "the data directory is refused (a link, someone else's, or open to others)");
  }
  if (!sessions_->load(error)) pl::LogWrite(pl::LogLevel::ERROR, "sessions: %s", error.c_str());
  if (!helpBook_->load(error)) pl::LogWrite(pl::LogLevel::ERROR, "tessant: %s", error.c_str());

  pl::webui::SetAppDirectory(platform::WebDirectory());
  pl::webui::SetDataHandler(ServeData);
  // The account client's saved state: its keyring read is a D-Bus call that
  // may wait, so it runs beside the main loop (bounded by the keyring's own
  // time limit) and the App joins it when it ends.
  std::promise<void> accountLoaded;
  accountReady_ = accountLoaded.get_future().share();
  accountLoader_ = std::thread([loaded = std::move(accountLoaded)]() mutable {
    try {
      account::Load();
    } catch (const std::exception& e) {
      pl::LogWrite(pl::LogLevel::ERROR, "account: %s", e.what());
    }
    loaded.set_value();
  });

  const pl::lxc::AppLock::Info lock = pl::lxc::AppLock::forClient().info();
  const bool locked = lock.kind != 0 || lock.damaged;
  entryOpen_ = !locked;
  if (locked && shotsDir_.empty()) {
    pl::json::Value info = pl::json::Value::Object();
    info.set("method", lock.kind == 1 ? "password" : lock.kind == 2 ? "key" : "none");
    info.set("damaged", lock.damaged);
    info.set("keyLabel", lock.label);
    pl::json::Value args = pl::json::Value::Object();
    args.set("purpose", "start");
    args.set("info", std::move(info));
    std::shared_ptr<Link> link = link_;
    openDialog(nullptr, "lock", std::move(args), 480, 224, [link](const pl::json::Value& result) {
      if (link->app != nullptr) link->app->onLockResult(result);
    });
  } else {
    openMain();
  }

  std::shared_ptr<Link> link = link_;
  pl::webui::SetAppMenu("Pellora",
                        {{"about", "About Pellora", ""},
                         {"-", "", ""},
                         {"settings", "Settings\u2026", ","},
                         {"-", "", ""},
                         {"hide", "Hide Pellora", "h"},
                         {"quit", "Quit Pellora", "q"}},
                        {{"add", "New Session", "n"}, {"connect", "Connect", "o"}, {"-", "", ""}, {"find", "Find", "f"}},
                        "Session", "Edit", {"Undo", "Redo", "Cut", "Copy", "Paste", "Select All"}, "Window",
                        [link](const std::string& id) {
                          if (link->app != nullptr) link->app->onMenuCommand(id);
                        });
  return -1;
}

void App::onLockResult(const pl::json::Value& result) {
  const bool claimed = result.isObject() && result.get("unlocked").isBool() && result.get("unlocked").boolean;
  // The page's word alone opens nothing: the lock must have been opened here.
  if (claimed && entryOpen_) {
    openMain();
    return;
  }
  if (claimed) pl::LogWrite(pl::LogLevel::WARN, "the lock dialog claimed an unlock that did not happen");
  pl::webui::Quit();
}

void App::onMenuCommand(const std::string& id) {
  pl::json::Value d = pl::json::Value::Object();
  d.set("name", id);
  emit("command", std::move(d));
}

void App::openMain() {
  pl::webui::Options options;
  options.title = "Pellora";
  options.width = 1010;
  options.height = 652;
  options.minWidth = 560;
  options.minHeight = 360;
  options.resizable = true;
  options.url = std::string(kAppOrigin) + "/index.html";
  options.frameName = "PelloraMain";
  mainWindow_ = openWindow(std::move(options));
}

pl::webui::Window* App::openWindow(pl::webui::Options options) {
  if (options.background.empty()) options.background = platform::DarkMode() ? "#202020" : "#F0F0F0";
  options.allowedOrigins = {kAppOrigin};
  options.fullscreen = false;
  std::shared_ptr<Link> link = link_;
  pl::webui::Window* window = pl::webui::Open(
      options,
      [link](pl::webui::Window& w, const std::string& text, const std::string&) {
        if (link->app != nullptr) link->app->onPageMessage(w, text);
      },
      [link](pl::webui::Window& w) {
        if (link->app != nullptr) link->app->onWindowClosed(w);
      });
  windows_[window->id()] = window;
  return window;
}

pl::webui::Window* App::openDialog(pl::webui::Window* parent, const std::string& name, pl::json::Value args,
                                   int width, int height, std::function<void(const pl::json::Value&)> onResult) {
  pl::webui::Options options;
  options.width = width > 0 ? width : 480;
  options.height = height > 0 ? height : 400;
  options.resizable = args.get("resizable").asBool(false);
  options.title = args.get("title").asString("");
  options.parent = isOpen(parent) ? parent : mainWindow_;
  options.url = std::string(kAppOrigin) + "/dialog.html#" + name;
  pl::webui::Window* window = openWindow(std::move(options));
  dialogs_[window->id()] = DialogState{std::move(args), nullptr, std::move(onResult)};
  modalStack_.push_back(window);
  pl::webui::RunModal(*window);
  return window;
}

bool App::isOpen(const pl::webui::Window* window) const {
  return std::any_of(windows_.begin(), windows_.end(), [window](const auto& entry) { return entry.second == window; });
}

pl::webui::Window* App::findWindow(uint64_t windowId) const {
  auto it = windows_.find(windowId);
  return it != windows_.end() ? it->second : nullptr;
}

App::DialogState* App::dialogState(uint64_t windowId) {
  auto it = dialogs_.find(windowId);
  return it != dialogs_.end() ? &it->second : nullptr;
}

void App::reply(const Req& req, pl::json::Value result) {
  pl::webui::Window* window = findWindow(req.windowId);
  if (req.id != 0 && window != nullptr) {
    std::string text = AnswerText(req.id, result);
    window->post(text);
    SecureClear(text);
  }
  // Answers may carry secrets (a dialog's arguments, an enrolment's code).
  pl::json::SecureClearTexts(result);
}

void App::fail(const Req& req, const std::string& text) {
  pl::webui::Window* window = findWindow(req.windowId);
  if (req.id == 0 || window == nullptr) return;
  window->post(FailureText(req.id, text));
}

void App::emit(const std::string& event, pl::json::Value data) {
  if (!isOpen(mainWindow_)) return;
  mainWindow_->post(EventText(event, data));
}

void App::post(std::function<void(App&)> fn) { handle().post(std::move(fn)); }

void App::after(int milliseconds, std::function<void(App&)> fn) { handle().after(milliseconds, std::move(fn)); }

void App::Handle::post(std::function<void(App&)> fn) const {
  pl::webui::Post([link = link_, fn = std::move(fn)] {
    if (link->app != nullptr) fn(*link->app);
  });
}

App* App::Handle::live() const { return link_->app; }

void App::Handle::after(int milliseconds, std::function<void(App&)> fn) const {
  // A delay the App's end cuts short drops fn.
  link_->workers->start([handle = *this, milliseconds, fn = std::move(fn)]() mutable {
    if (handle.workers().pause(milliseconds)) handle.post(std::move(fn));
  });
}

void App::worker(const Req& req, std::function<Answer()> work) {
  link_->workers->start([link = link_, req, work = std::move(work)] {
    Answer answer;
    try {
      answer = work();
    } catch (const std::exception& e) {
      answer = Answer::Fail(e.what());
    } catch (...) {
      answer = Answer::Fail("internal error");
    }
    pl::webui::Post([link, req, answer = std::move(answer)]() mutable {
      App* app = link->app;
      if (app == nullptr) return;
      if (answer.ok) {
        app->reply(req, std::move(answer.result));
      } else {
        app->fail(req, answer.error);
      }
    });
  });
}

void App::workerThen(const Req& req, std::function<std::function<void(App&)>()> work) {
  link_->workers->start([link = link_, req, work = std::move(work)] {
    std::function<void(App&)> done;
    try {
      done = work();
    } catch (const std::exception& e) {
      done = [req, text = std::string(e.what())](App& app) { app.fail(req, text); };
    } catch (...) {
      done = [req](App& app) { app.fail(req, "internal error"); };
    }
    pl::webui::Post([link, done = std::move(done)] {
      if (link->app != nullptr && done) done(*link->app);
    });
  });
}

int64_t App::unixNow() const { return clock_ != nullptr ? clock_() : pl::UnixNow(); }

void App::onPageMessage(pl::webui::Window& window, const std::string& text) {
  PageRequest request;
  if (!ParsePageRequest(text, request)) return;
  const Req req{&window, window.id(), request.id};
  try {
    handle(req, request.method, request.params);
  } catch (const std::exception& e) {
    fail(req, e.what());
  }
  // Page parameters may hold what the user typed into a prompt (passwords,
  // PINs, codes): wiped once they have been handled, also what a handler
  // left of them after taking a secret out.
  pl::json::SecureClearTexts(request.params);
}

void App::onWindowClosed(pl::webui::Window& window) {
  cancelWindowKeys(window.id());
  windows_.erase(window.id());
  readyWindows_.erase(window.id());
  modalStack_.erase(std::remove(modalStack_.begin(), modalStack_.end(), &window), modalStack_.end());
  auto it = dialogs_.find(window.id());
  if (it != dialogs_.end()) {
    // Args and result may hold secrets (a one-time-code secret, what the
    // user typed): wiped where they lie, as a move would leave short texts
    // behind in the freed entry.
    pl::json::Value result = it->second.result;
    std::function<void(const pl::json::Value&)> onResult = std::move(it->second.onResult);
    pl::json::SecureClearTexts(it->second.args);
    pl::json::SecureClearTexts(it->second.result);
    dialogs_.erase(it);
    if (onResult) onResult(result);
    pl::json::SecureClearTexts(result);
  }
  if (&window == mainWindow_) {
    mainWindow_ = nullptr;
    pl::webui::Quit();
  }
}

void App::status(const std::string& text, const std::string& tone, bool autoClear) {
  pl::json::Value d = pl::json::Value::Object();
  d.set("text", text);
  d.set("tone", tone);
  d.set("autoClear", autoClear);
  emit("status", std::move(d));
}

void App::tile(const std::string& sessionId, const std::string& state) {
  pl::json::Value d = pl::json::Value::Object();
  d.set("id", sessionId);
  d.set("state", state);
  emit("tile", std::move(d));
  ++tileChanges_[sessionId];
}

uint64_t App::tileChanges(const std::string& sessionId) const {
  const auto it = tileChanges_.find(sessionId);
  return it == tileChanges_.end() ? 0 : it->second;
}

void App::sessionsChanged() { emit("sessions", pl::json::Value::Object()); }

bool App::storeThumb(const std::string& sessionId, const std::string& jpeg, std::string& error) {
  if (!WriteThumb(sessionId, jpeg, error)) return false;
  // The picture counts as stored even when the session is gone or its save fails.
  const int64_t now = pl::UnixNow();
  sessions_->modify(sessionId, [now](pl::lxc::Session& s) { s.thumbnailUpdatedAt = now; }, error);
  return true;
}

std::string App::uiLanguage() const {
  return PageLanguage(LanguageSetting(ReadSettings()), platform::SystemLanguage());
}

}  // namespace pl::clientui
