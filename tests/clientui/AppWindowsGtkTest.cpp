// The application's windows on the real GTK shell under a private X server:
// an answer that comes after its window closed never reaches a dialog opened
// after it, even one the allocator gave the closed one's address.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <thread>

#include "clientui/App.h"
#include "foundation/Json.h"
#include "tests/foundation/TestUtil.h"
#include "tests/webui/gtk/Page.h"
#include "webui/Shell.h"
#include "webui/gtk/GtkWebWindow.h"

// The program's allocator, able to hand one freed block back for the next
// block of its size on the main thread, as malloc may: the next window then
// gets the address of one that closed. Any thread allocates.
namespace {

std::atomic<void*> g_keepOnDelete{nullptr};
std::atomic<void*> g_kept{nullptr};
std::atomic<std::size_t> g_keptSize{0};
std::atomic<std::thread::id> g_keptFor{};

// Main thread: the window's block, once deleted, goes to the next window.
void ReuseAddressOf(const pl::webui::Window* window) {
  g_keptFor = std::this_thread::get_id();
  g_keptSize = sizeof(pl::webui::GtkWebWindow);
  g_keepOnDelete = const_cast<pl::webui::Window*>(window);
}

}  // namespace

void* operator new(std::size_t size) {
  if (size == g_keptSize.load() && std::this_thread::get_id() == g_keptFor.load()) {
    if (void* kept = g_kept.exchange(nullptr)) return kept;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  void* armed = p;
  if (p != nullptr && g_keepOnDelete.compare_exchange_strong(armed, nullptr)) {
    g_kept = p;
    return;
  }
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace pl::clientui {
namespace {

using json::Value;
using webui::test::Pump;
using webui::test::RunScript;
using webui::test::WaitFor;

// Every dialog: keeps what the program posts to it.
constexpr const char* kDialog = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>dialog</title></head><body><script>
window.received = [];
window.chrome.webview.addEventListener('message', function (e) { window.received.push(e.data); });
window.pageReady = true;
</script></body></html>
)";

class AppWindowsGtkTest : public pl::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::ofstream(Path("dialog.html")) << kDialog;
    std::string error;
    ASSERT_TRUE(webui::test::StartShell(error)) << error;
    webui::SetAppDirectory(dir_);
  }

  static void PagePost(webui::Window* w, const std::string& message) {
    std::string json;
    ASSERT_TRUE(RunScript(*w, "window.chrome.webview.postMessage(" + message + "); return true;", json))
        << json << " posting " << message;
  }

  App app_;
};

TEST_F(AppWindowsGtkTest, ALateAnswerNeverReachesADialogOpenedAfterItsAsker) {
  webui::Window* asker = app_.openDialog(nullptr, "asker", nullptr, 320, 200, nullptr);
  const uint64_t askerId = asker->id();
  ASSERT_TRUE(WaitFor(*asker, "window.pageReady === true"));
  // The asker opens a dialog of its own; its result answers request 7.
  PagePost(asker, R"({id: 7, m: 'dialog.open', p: {page: 'child'}})");
  ASSERT_TRUE(Pump([&] { return app_.modalStack().size() == 2; }));
  webui::Window* child = app_.modalStack().back();
  const uint64_t childId = child->id();
  ASSERT_TRUE(WaitFor(*child, "window.pageReady === true"));

  // The asker closes first (its modal child does not stop the program) and
  // is gone before the next dialog opens, at its address.
  ReuseAddressOf(asker);
  asker->close();
  ASSERT_TRUE(Pump([&] { return app_.findWindow(askerId) == nullptr; }));
  Value args = Value::Object();
  args.set("title", "Next");
  webui::Window* next = app_.openDialog(nullptr, "next", args, 320, 200, nullptr);
  const uint64_t nextId = next->id();
  ASSERT_EQ(next, asker) << "the allocator did not reuse the address";
  EXPECT_NE(nextId, askerId);
  ASSERT_TRUE(WaitFor(*next, "window.pageReady === true"));

  // The child ends with a result: the answer to the closed asker's request.
  PagePost(child, R"({id: 1, m: 'dialog.result', p: {result: '/home/user/.ssh/id'}})");
  ASSERT_TRUE(WaitFor(*child, "window.received.length > 0"));
  child->close();
  ASSERT_TRUE(Pump([&] { return app_.findWindow(childId) == nullptr; }));
  // The next dialog asks under the same id; posts reach a page in order, so
  // a misrouted answer would arrive ahead of its own.
  PagePost(next, R"({id: 7, m: 'dialog.args'})");
  ASSERT_TRUE(WaitFor(*next, "window.received.length > 0"));
  std::string json;
  ASSERT_TRUE(RunScript(*next, "return JSON.stringify(window.received);", json));
  EXPECT_EQ(Value::parse(json).asString(""), R"([{"id":7,"r":{"title":"Next"}}])");
  next->close();
  ASSERT_TRUE(Pump([&] { return app_.findWindow(nextId) == nullptr; }));
}

}  // namespace
}  // namespace pl::clientui
