/*
 * Implements the headless shell as two parts: a mutex-guarded task queue that any thread may post
 * to, and a main-thread State holding the listed windows, settings and what the program asked for.
 * Run, Drain and RunUntil all pop one task under the lock and run it outside, so a task may post
 * more. Closing a FakeWindow marks it closed at once and queues a task that calls the closed
 * callback, unlists the window and frees it, or keeps its memory as the spare for the next Open.
 * Quit counts its calls under its own mutex and defers its effect to the queue; Reset clears
 * queue, windows and settings for the next test.
 */
#include "webui/fake/FakeShell.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <new>
#include <utility>

#include "foundation/Common.h"
#include "foundation/Mutex.h"
#include "webui/Bridge.h"

namespace pl::webui {
namespace {

// The smallest valid PNG: one transparent pixel.
constexpr unsigned char kPixelPng[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4,
    0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00,
    0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE,
    0x42, 0x60, 0x82};

// The queue is the only state other threads touch.
struct Queue {
  pl::Mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks PL_GUARDED_BY(mutex);
};

// Made on first use and never destroyed: a detached worker may still post
// while the program's static objects are being destroyed at exit.
Queue& TheQueue() {
  static Queue* queue = new Queue;
  return *queue;
}

// Main-thread state of the fake shell.
struct State {
  std::vector<fake::FakeWindow*> windows;
  std::string appDir;
  DataHandler dataHandler;
  MenuCommand menuCommand;
  fake::Menu menu;
  std::vector<fake::Cookie> cookies;
  std::vector<std::string> externals;
  std::string initError;
  bool snapshotOk = true;
  int modalCount = 0;
  int beeps = 0;
  bool quitDone = false;
  bool running = false;
  bool reuseAddresses = false;
  void* spare = nullptr;  // a closed window's memory, for the next window
};

// Built on first use and read without a lock, so only the thread that runs the queue may touch it.
State& S() {
  static State state;
  return state;
}

// The calls of Quit, from any thread.
struct QuitCount {
  pl::Mutex mutex;
  int calls PL_GUARDED_BY(mutex) = 0;
};

QuitCount& Quits() {
  static QuitCount count;
  return count;
}

// Never waits: false on an empty queue. Drain runs the task after the lock is released, so a task
// that posts does not deadlock.
bool TakeTask(std::function<void()>& task) {
  Queue& q = TheQueue();
  pl::MutexLock lock(q.mutex);
  if (q.tasks.empty()) return false;
  task = std::move(q.tasks.front());
  q.tasks.pop_front();
  return true;
}

fake::FakeWindow* AsFake(Window* w) {
  return static_cast<fake::FakeWindow*>(w);
}

bool Listed(const fake::FakeWindow* w) {
  const auto& list = S().windows;
  return std::find(list.begin(), list.end(), w) != list.end();
}

// The window's parent while it is open; a window opened later at the
// parent's address is not it.
fake::FakeWindow* OpenParent(const fake::FakeWindow& w) {
  auto* parent = AsFake(w.options.parent);
  // The id check matters with ReuseAddresses: a later window built in the parent's memory has the
  // same address but a different id than the parentId saved at construction, so it yields null.
  if (!parent || !Listed(parent) || parent->id() != w.parentId || parent->closed) return nullptr;
  return parent;
}

}  // namespace

// Arguments are left untouched; fails only with the text given to SetInitError.
bool Init(int&, char**&, std::string& error) {
  if (!S().initError.empty()) {
    error = S().initError;
    return false;
  }
  return true;
}

void Run() {
  S().running = true;
  S().quitDone = false;
  // quitDone is checked only after a task has run, so Run returns right after the Quit task; tasks
  // still queued wait for the next Run or Drain.
  while (!S().quitDone) {
    std::function<void()> task;
    {
      Queue& q = TheQueue();
      pl::MutexLock lock(q.mutex);
      while (q.tasks.empty()) q.cv.wait(lock.native());
      task = std::move(q.tasks.front());
      q.tasks.pop_front();
    }
    task();
  }
  S().running = false;
}

void Quit() {
  {
    QuitCount& quits = Quits();
    pl::MutexLock lock(quits.mutex);
    ++quits.calls;
  }
  // The count rises at once on any thread; hiding and stopping happen only when the queued task
  // runs.
  Post([] {
    for (fake::FakeWindow* w : S().windows) w->hidden = true;
    S().quitDone = true;
  });
}

void Post(std::function<void()> fn) {
  Queue& q = TheQueue();
  {
    pl::MutexLock lock(q.mutex);
    q.tasks.push_back(std::move(fn));
  }
  // Notifying after unlocking wakes a Run, RunUntil or AwaitPending blocked on the condition
  // variable.
  q.cv.notify_one();
}

Window* Open(const Options& options, MessageCallback onMessage, ClosedCallback onClosed) {
  // Taking the spare clears it, so one kept block houses at most one new window.
  void* spare = std::exchange(S().spare, nullptr);
  auto* w = spare ? new (spare) fake::FakeWindow(options, std::move(onMessage), std::move(onClosed))
                  : new fake::FakeWindow(options, std::move(onMessage), std::move(onClosed));
  S().windows.push_back(w);
  return w;
}

void RunModal(Window& window) {
  auto& w = *AsFake(&window);
  // Returns at once instead of blocking: it only marks the window modal and counts it; a second
  // call on the same window changes nothing.
  if (w.closed || w.modal) return;
  w.modal = true;
  ++S().modalCount;
  // The parent's modalChildren is what makes its userClose refuse.
  if (auto* parent = OpenParent(w)) ++parent->modalChildren;
}

void SetAppDirectory(const std::string& dir) {
  S().appDir = dir;
}

void SetDataHandler(DataHandler handler) {
  S().dataHandler = std::move(handler);
}

void OpenExternal(const std::string& url) {
  const std::string scheme = url.substr(0, url.find(':'));
  const std::string lower = AsciiLower(scheme);
  if (url.find(':') == std::string::npos) return;
  if (lower == "http" || lower == "https" || lower == "mailto") S().externals.push_back(url);
}

void SetAppMenu(const std::string& appTitle, const std::vector<MenuItem>& appItems,
                const std::vector<MenuItem>& extraItems, const std::string& extraTitle,
                const std::string& editTitle, const std::vector<std::string>& editLabels,
                const std::string& windowTitle, MenuCommand onCommand) {
  S().menuCommand = std::move(onCommand);
  S().menu = {true, appTitle, appItems, extraItems, extraTitle, editTitle, editLabels, windowTitle};
}

namespace fake {

FakeWindow::FakeWindow(const Options& opts, MessageCallback onMessage, ClosedCallback onClosed)
    : options(opts),
      parentId(opts.parent ? opts.parent->id() : 0),
      url(opts.url),
      title(opts.title),
      width(opts.width),
      height(opts.height),
      onMessage_(std::move(onMessage)),
      onClosed_(std::move(onClosed)) {}

FakeWindow::~FakeWindow() = default;

void FakeWindow::post(const std::string& text) {
  if (!closed) posted.push_back(text);
}

void FakeWindow::navigate(const std::string& u) {
  url = u;
  navigations.push_back(u);
}

void FakeWindow::setTitle(const std::string& t) {
  title = t;
}

void FakeWindow::resize(int w, int h) {
  if (closed) return;
  width = w;
  height = h;
}

void FakeWindow::close() {
  // Unlike userClose, goes ahead even while modal children are open.
  finished();
}

void FakeWindow::focus() {
  ++focusCount;
}

bool FakeWindow::visible() {
  return !closed && !hidden;
}

void* FakeWindow::native() {
  return this;
}

void FakeWindow::snapshot(const std::string& path, DoneCallback done) {
  bool ok = false;
  // The file is written only while open and while SetSnapshotResult allows it; the result still
  // reaches `done` through the queue, except when closed, when false comes synchronously.
  if (!closed && S().snapshotOk) ok = WriteFileAtomic(ToWide(path), kPixelPng, sizeof kPixelPng);
  if (!done) return;
  if (closed) {
    done(false);
    return;
  }
  Post([done = std::move(done), ok] { done(ok); });
}

void FakeWindow::setCookie(const std::string& name, const pl::SecretString& value, const std::string& domain,
                           bool secure, int64_t expiry, DoneCallback done) {
  if (closed) {
    if (done) done(false);
    return;
  }
  auto& cookies = S().cookies;
  // A cookie with the same name and domain is removed first, so a replacement moves to the end of
  // the list.
  std::erase_if(cookies, [&](const Cookie& c) { return c.name == name && c.domain == domain; });
  // The secret is copied into a plain string here so that tests can read it from Cookies().
  cookies.push_back({name, std::string(value.view()), domain, secure, expiry});
  if (done) Post([done = std::move(done)] { done(true); });
}

bool FakeWindow::pagePost(const std::string& text, const std::string& frameUrl, bool mainFrame) {
  if (closed) return false;
  // Checked against the allowed origins given at Open, not the current URL; only the sender's
  // origin is logged, never the text.
  if (!MessageAllowed(frameUrl, mainFrame, options.allowedOrigins)) {
    LogWrite(LogLevel::WARN, "webui: message from %s ignored", OriginOf(frameUrl).c_str());
    return false;
  }
  if (!onMessage_) return false;
  onMessage_(*this, text, OriginOf(frameUrl));
  return true;
}

bool FakeWindow::userClose() {
  if (closed) return false;
  if (modalChildren > 0) return false;
  finished();
  return true;
}

SchemeReply FakeWindow::fetch(const std::string& u) const {
  std::string host;
  std::string rawPath;
  if (!SplitSchemeUrl(u, host, rawPath)) return {};
  // A URL that SplitSchemeUrl rejects gets an empty reply; the last argument tells Serve whether
  // this window allows the app origin.
  return Serve(host, rawPath, S().appDir, S().dataHandler, OriginAllowed("pellora://app", options.allowedOrigins));
}

void FakeWindow::finished() {
  // Runs once per window: close and userClose after the first return here.
  if (closed) return;
  closed = true;
  if (modal) {
    modal = false;
    --S().modalCount;
    if (auto* parent = OpenParent(*this)) {
      // Post-decrement: only when the last modal child closes (the count was 1) does the parent
      // gain a focus.
      if (parent->modalChildren-- == 1) ++parent->focusCount;
    }
  }
  // The window stays listed, with closed set, until this task runs; the closed callback therefore
  // comes after close() has returned.
  Post([this] {
    if (onClosed_) onClosed_(*this);
    std::erase(S().windows, this);
    if (!S().reuseAddresses) {
      delete this;
      return;
    }
    // Destroys the object but keeps its memory as the new spare; the previous spare, or null, is
    // freed.
    this->~FakeWindow();
    ::operator delete(std::exchange(S().spare, this));
  });
}

std::vector<FakeWindow*> Windows() {
  return S().windows;
}

FakeWindow* Last() {
  return S().windows.empty() ? nullptr : S().windows.back();
}

FakeWindow* Find(const std::string& part) {
  for (FakeWindow* w : S().windows) {
    if (w->url.find(part) != std::string::npos) return w;
  }
  return nullptr;
}

size_t Drain() {
  size_t ran = 0;
  std::function<void()> task;
  // TakeTask sees tasks queued while draining; clearing `task` releases its captures before the
  // next one is taken.
  while (TakeTask(task)) {
    task();
    task = nullptr;
    ++ran;
  }
  return ran;
}

bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Queue& q = TheQueue();
  while (!done()) {
    std::function<void()> task;
    {
      pl::MutexLock lock(q.mutex);
      while (q.tasks.empty()) {
        // Repeated waits absorb spurious wake-ups; after the deadline with nothing queued, `done`
        // is asked one last time.
        if (q.cv.wait_until(lock.native(), deadline) == std::cv_status::timeout && q.tasks.empty()) return done();
      }
      task = std::move(q.tasks.front());
      q.tasks.pop_front();
    }
    task();
  }
  return true;
}

size_t Pending() {
  Queue& q = TheQueue();
  pl::MutexLock lock(q.mutex);
  return q.tasks.size();
}

bool AwaitPending(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Queue& q = TheQueue();
  pl::MutexLock lock(q.mutex);
  // Only counts tasks: the lock is released during each wait, so workers can post, but nothing is
  // run.
  while (q.tasks.size() < count) {
    if (q.cv.wait_until(lock.native(), deadline) == std::cv_status::timeout) return q.tasks.size() >= count;
  }
  return true;
}

int QuitCalls() {
  QuitCount& quits = Quits();
  pl::MutexLock lock(quits.mutex);
  return quits.calls;
}

bool QuitDone() {
  return S().quitDone;
}

void SetSnapshotResult(bool ok) {
  S().snapshotOk = ok;
}

void SetInitError(const std::string& error) {
  S().initError = error;
}

std::vector<Cookie> Cookies() {
  return S().cookies;
}

std::vector<std::string> ExternalUrls() {
  return S().externals;
}

std::string AppDirectory() {
  return S().appDir;
}

bool HasDataHandler() {
  return static_cast<bool>(S().dataHandler);
}

int ModalCount() {
  return S().modalCount;
}

void ReuseAddresses(bool on) {
  S().reuseAddresses = on;
}

Menu AppMenu() {
  return S().menu;
}

bool ChooseMenu(const std::string& id) {
  // "quit" and "hide" are handled before the modal check, so they never beep.
  if (id == "quit") {
    Quit();
    return true;
  }
  if (id == "hide") return true;
  if (S().modalCount > 0) {
    ++S().beeps;
    return false;
  }
  if (S().menuCommand) S().menuCommand(id);
  return true;
}

int Beeps() {
  return S().beeps;
}

void Reset() {
  {
    Queue& q = TheQueue();
    pl::MutexLock lock(q.mutex);
    q.tasks.clear();
  }
  // The queue is cleared first, so no pending close task can later touch a window deleted here;
  // closed callbacks are not called.
  for (FakeWindow* w : S().windows) delete w;
  {
    QuitCount& quits = Quits();
    pl::MutexLock lock(quits.mutex);
    quits.calls = 0;
  }
  State& s = S();
  s.windows.clear();
  s.appDir.clear();
  s.dataHandler = nullptr;
  s.menuCommand = nullptr;
  s.menu = {};
  s.cookies.clear();
  s.externals.clear();
  s.initError.clear();
  s.snapshotOk = true;
  s.modalCount = 0;
  s.beeps = 0;
  s.quitDone = false;
  s.reuseAddresses = false;
  ::operator delete(std::exchange(s.spare, nullptr));
}

}  // namespace fake
}  // namespace pl::webui
