// What the fake shell adds for tests: recorded windows, modal state, the
// menu and its beep, snapshots and cookies, external URLs, the wait for
// posted tasks and Reset.
#include "webui/fake/FakeShell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pl::webui {
namespace {

class FakeShellTest : public testing::Test {
 protected:
  // The fake's windows, tasks and settings are process-wide, so Reset runs on both sides of each
  // test.
  void SetUp() override { fake::Reset(); }
  void TearDown() override { fake::Reset(); }
};

TEST_F(FakeShellTest, WindowsRecordWhatTheProgramDid) {
  Options o;
  o.title = "main";
  o.url = "pellora://app/index.html";
  o.width = 1010;
  o.height = 652;
  o.allowedOrigins = {"pellora://app"};
  // Empty message and closed callbacks are accepted.
  Window* w = Open(o, {}, {});
  ASSERT_EQ(fake::Last(), w);
  // Find looks a window up by a piece of its current URL, which is why the same window answers for
  // dialog.html after navigate.
  EXPECT_EQ(fake::Find("index.html"), w);
  EXPECT_EQ(fake::Find("dialog.html"), nullptr);
  w->post("{\"ev\":\"sessions\",\"d\":{}}");
  w->setTitle("renamed");
  w->resize(800, 600);
  w->navigate("pellora://app/dialog.html#lock");
  w->focus();
  auto* f = fake::Last();
  EXPECT_EQ(f->posted, std::vector<std::string>{"{\"ev\":\"sessions\",\"d\":{}}"});
  EXPECT_EQ(f->title, "renamed");
  EXPECT_EQ(f->width, 800);
  EXPECT_EQ(f->height, 600);
  EXPECT_EQ(f->url, "pellora://app/dialog.html#lock");
  EXPECT_EQ(f->focusCount, 1);
  EXPECT_EQ(fake::Find("dialog.html"), w);
  // pagePost reports whether the text was delivered; with no message callback it is not.
  EXPECT_EQ(f->pagePost("{}"), false) << "no message callback: nothing delivered";
}

TEST_F(FakeShellTest, MenuCommandsBeepWhileModal) {
  std::vector<std::string> commands;
  SetAppMenu("Pellora", {{"about", "About", ""}, {"-", "", ""}, {"quit", "Quit", "x"}}, {}, "", "Edit",
             {"Undo", "Redo"}, "Window", [&commands](const std::string& id) { commands.push_back(id); });
  const fake::Menu menu = fake::AppMenu();
  ASSERT_TRUE(menu.set);
  // The "-" separator counts as one of the three app items.
  EXPECT_EQ(menu.appItems.size(), 3u);
  EXPECT_EQ(menu.editLabels.size(), 2u);

  EXPECT_TRUE(fake::ChooseMenu("about"));
  Options parentOptions;
  parentOptions.url = "pellora://app/index.html";
  Window* parent = Open(parentOptions, {}, {});
  Options childOptions;
  childOptions.url = "pellora://app/dialog.html";
  childOptions.parent = parent;
  Window* child = Open(childOptions, {}, {});
  RunModal(*child);
  RunModal(*child);
  // Opening modal twice on the same child leaves the count at one.
  EXPECT_EQ(fake::ModalCount(), 1) << "a second RunModal changes nothing";
  // While a window is modal, a menu choice is refused and beeps instead of reaching the callback.
  EXPECT_FALSE(fake::ChooseMenu("about"));
  EXPECT_EQ(fake::Beeps(), 1);
  // userClose reports false: a parent with a modal child refuses to close.
  EXPECT_FALSE(fake::Find("index.html")->userClose());
  child->close();
  EXPECT_EQ(fake::ModalCount(), 0);
  // Closing the modal child brings its parent to the front, counted as one focus.
  EXPECT_EQ(fake::Find("index.html")->focusCount, 1) << "the parent comes back to the front";
  EXPECT_TRUE(fake::ChooseMenu("about"));
  EXPECT_EQ(commands, (std::vector<std::string>{"about", "about"}));

  // The quit item is handled by the shell itself: it calls Quit, and the quit completes only once
  // the queue is drained.
  EXPECT_TRUE(fake::ChooseMenu("quit"));
  EXPECT_EQ(fake::QuitCalls(), 1);
  fake::Drain();
  EXPECT_TRUE(fake::QuitDone());
  EXPECT_EQ(commands.size(), 2u) << "quit never reaches the callback";
}

// Reusing addresses, the shell still tells a new window from the closed one
// that had its address: a modal child of the closed parent leaves the new
// window alone when it closes.
TEST_F(FakeShellTest, AWindowAtAClosedParentsAddressIsNotThatParent) {
  // Address reuse lets the next Open get the closed parent's storage, which the ASSERT below
  // relies on.
  fake::ReuseAddresses(true);
  Options o;
  o.url = "pellora://app/index.html";
  Window* parent = Open(o, {}, {});
  const uint64_t parentId = parent->id();
  o.parent = parent;
  Window* child = Open(o, {}, {});
  RunModal(*child);
  parent->close();
  fake::Drain();
  o.parent = nullptr;
  auto* next = static_cast<fake::FakeWindow*>(Open(o, {}, {}));
  ASSERT_EQ(next, parent);
  // The same address gets a new id, and the child's parent link is checked against the id, not the
  // address.
  EXPECT_NE(next->id(), parentId);
  ASSERT_TRUE(static_cast<fake::FakeWindow*>(child)->userClose());
  fake::Drain();
  // The old parent's child closing must not touch the new window's modal count or focus.
  EXPECT_EQ(next->modalChildren, 0);
  EXPECT_EQ(next->focusCount, 0);
  EXPECT_EQ(fake::ModalCount(), 0);
}

TEST_F(FakeShellTest, SnapshotFailureAndCookiesReplaceByNameAndDomain) {
  Options o;
  o.url = "https://help.example.com/";
  o.allowedOrigins = {"https://help.example.com"};
  Window* w = Open(o, {}, {});
  // The snapshot is made to fail on purpose; the unreachable path fails as well.
  fake::SetSnapshotResult(false);
  int result = -1;
  w->snapshot("/nonexistent/dir/shot.png", [&result](bool ok) { result = ok; });
  // Even a failure is answered from the queue, so the result stays -1 until Drain.
  EXPECT_EQ(result, -1) << "answered later, from the queue";
  fake::Drain();
  EXPECT_EQ(result, 0);

  w->setCookie("ts_s", pl::SecretString("one"), "help.example.com", true, 100, {});
  // Same name and domain replaces the earlier cookie in its place, taking its value and expiry; a
  // different domain adds a second cookie.
  w->setCookie("ts_s", pl::SecretString("two"), "help.example.com", true, 200, {});
  w->setCookie("ts_s", pl::SecretString("other"), "example.org", false, 300, {});
  const auto cookies = fake::Cookies();
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0].value, "two");
  EXPECT_EQ(cookies[0].expiry, 200);
  EXPECT_FALSE(cookies[1].secure);
}

TEST_F(FakeShellTest, OnlyWebAndMailUrlsOpenExternally) {
  // The scheme check ignores case, so "HTTP" passes; file, javascript, text with no scheme and the
  // empty string are refused.
  for (const char* url : {"https://example.com/", "HTTP://example.com", "mailto:a@example.com", "file:///etc/passwd",
                          "javascript:alert(1)", "not a url", ""}) {
    OpenExternal(url);
  }
  EXPECT_EQ(fake::ExternalUrls(),
            (std::vector<std::string>{"https://example.com/", "HTTP://example.com", "mailto:a@example.com"}));
}

TEST_F(FakeShellTest, AwaitPendingSeesAnotherThreadsPostsWithoutRunningThem) {
  // AwaitPending waits until the queue holds the given number of tasks, and returns false when the
  // wait times out.
  EXPECT_FALSE(fake::AwaitPending(1, std::chrono::milliseconds(50))) << "nothing was posted";
  bool ran = false;
  std::thread poster([&ran] {
    Post([&ran] { ran = true; });
    Post([] {});
  });
  // The queued tasks are counted but not run; only Drain runs them, and it returns how many it
  // ran.
  EXPECT_TRUE(fake::AwaitPending(2));
  poster.join();
  EXPECT_FALSE(ran);
  EXPECT_EQ(fake::Drain(), 2u);
  EXPECT_TRUE(ran);
}

TEST_F(FakeShellTest, ResetForgetsWindowsWithoutCallbacksAndInitCanFail) {
  int closed = 0;
  Open({}, {}, [&closed](Window&) { ++closed; });
  // The task fails the test if it ever runs, so it shows that Reset discards queued tasks.
  Post([] { FAIL() << "a task survived Reset"; });
  fake::Reset();
  EXPECT_TRUE(fake::Windows().empty());
  EXPECT_EQ(fake::Pending(), 0u);
  // Reset drops windows without calling their closed callbacks.
  EXPECT_EQ(closed, 0);

  // The set error makes the next Init fail and report exactly this text; a null argv is accepted.
  fake::SetInitError("cannot open display");
  int argc = 0;
  char** argv = nullptr;
  std::string error;
  EXPECT_FALSE(Init(argc, argv, error));
  EXPECT_EQ(error, "cannot open display");
}

}  // namespace
}  // namespace pl::webui
