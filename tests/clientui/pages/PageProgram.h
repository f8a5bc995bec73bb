// A scripted program side for page tests: it opens the client's pages from
// the source tree in the real GTK shell and answers their requests from
// fixtures, the way the client application would, keeping every request it
// received. Windows are told apart by id(): the shell may give a new window
// the address of one that closed. Test-only; main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/Json.h"
#include "webui/Window.h"

namespace pl::clientui::test {

struct PageRequest {
  pl::webui::Window* window = nullptr;
  std::string method;
  pl::json::Value params;
};

class PageProgram {
 public:
  // An answer of a scripted handler: a result, or a failure text.
  struct Answer {
    bool ok = true;
    pl::json::Value result;
    std::string error;
  };
  using Handler = std::function<Answer(const pl::json::Value& params)>;

  PageProgram();
  PageProgram(const PageProgram&) = delete;
  PageProgram& operator=(const PageProgram&) = delete;

  // Fixtures the default handlers answer from.
  pl::json::Value sessions = pl::json::Value::Array();
  pl::json::Value clients = pl::json::Value::Array();
  pl::json::Value settings = pl::json::Value::Object();
  pl::json::Value lockState = pl::json::Value::Object();
  // The entry lock as the program keeps it: "lock.unlock" with this password
  // (or a successful "lock.unlockKey") confirms a present lock, and the
  // changes are refused with "confirm the lock first" until then.
  std::string lockPassword;
  bool lockConfirmed = false;
  // The answer of every key operation ("lock.unlockKey", "lock.bindKey").
  pl::json::Value keyReply = pl::json::Value::Object();
  // Set: "lock.setPassword" and "lock.remove" answer "ok" false with it.
  std::string lockRefusal;
  // "lock.reset" takes the lock off and answers "keyringLeft" with this.
  bool resetKeyringLeft = false;
  std::string systemLanguage = "en-US";

  // Replaces the answer to one method.
  void on(const std::string& method, Handler handler) { handlers_[method] = std::move(handler); }
  // Leaves the requests of `method` unanswered, as a key that waits for a
  // touch, until release() answers them all with `answer`.
  void hold(const std::string& method) { held_[method]; }
  void release(const std::string& method, const Answer& answer);

  // Opens the main page, or a dialog page on its own (as the start-up lock
  // dialog is), and waits until it has drawn itself (body[data-ready]).
  pl::webui::Window* openMain();
  pl::webui::Window* openDialog(const std::string& name, pl::json::Value args, int width = 480, int height = 400);
  // The newest open dialog window whose page is `name`, waiting for it to
  // open and draw itself; null when none came.
  pl::webui::Window* waitDialog(const std::string& name);
  // By window id, which stays valid after the window is gone.
  bool dialogOpen(uint64_t windowId) const;
  // The result a dialog closed with (null when none).
  const pl::json::Value& lastResult() const { return lastResult_; }
  // Whether the window with this id has closed (its closed callback has run).
  bool closed(uint64_t windowId) const { return closed_.count(windowId) != 0; }
  // Pumps the main loop until the window with this id has closed; false
  // after the timeout.
  bool waitClosed(uint64_t windowId);

  void emit(const std::string& event, pl::json::Value data);

  // Requests received so far, oldest first, and the newest of one method.
  const std::vector<PageRequest>& requests() const { return requests_; }
  const PageRequest* last(const std::string& method) const;
  int count(const std::string& method) const;
  // Pumps the main loop until a request of `method` has come (beyond
  // `already` of them); false after the timeout.
  bool waitRequest(const std::string& method, int already);

  pl::webui::Window* main() const { return main_; }

 private:
  struct Dialog {
    std::string name;
    pl::json::Value args;
    pl::json::Value result;
    uint64_t opener = 0;  // the window whose "dialog.open" waits for the result
    int64_t requestId = 0;
  };
  void onMessage(pl::webui::Window& window, const std::string& text);
  Answer answer(pl::webui::Window& window, const std::string& method, const pl::json::Value& params, int64_t id,
                bool& later);
  // The "lock." requests; false when `method` is none of them.
  bool answerLock(const std::string& method, const pl::json::Value& params, Answer& out);
  pl::webui::Window* open(const std::string& url, pl::webui::Window* parent, int width, int height);

  std::map<std::string, Handler> handlers_;
  // Held requests by method: the asking window's id and the request id.
  std::map<std::string, std::vector<std::pair<uint64_t, int64_t>>> held_;
  std::vector<PageRequest> requests_;
  // Open windows and open dialogs, by window id.
  std::map<uint64_t, pl::webui::Window*> windows_;
  std::map<uint64_t, Dialog> dialogs_;
  std::set<uint64_t> closed_;
  pl::json::Value lastResult_;
  pl::webui::Window* main_ = nullptr;
};

// A session as the program's session view gives it to the pages: every
// field, a new record's values but for these four and its creation time.
pl::json::Value SessionFixture(const std::string& id, const std::string& label, const std::string& host,
                               const std::string& protocol);

// The source tree's pages, served under "pellora://app"; starts the shell
// once per process.
bool StartPages(std::string& error);

}  // namespace pl::clientui::test
