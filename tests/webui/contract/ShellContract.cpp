// The promises of the shell interface, checked the same way against every
// implementation: the driver (Driver.h) plays the page and the user.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "foundation/Common.h"
#include "foundation/Json.h"
#include "tests/foundation/TestUtil.h"
#include "tests/webui/contract/Driver.h"
#include "webui/Shell.h"

namespace pl::webui {
namespace {

using namespace std::chrono_literals;

// The page every window of the suite loads: it keeps what its listener
// receives and holds a same-origin frame.
constexpr const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>contract</title></head>
<body style="background:#2060a0;color:#fff">
<h1>contract page</h1>
<iframe id="sub" src="frame.html" width="200" height="80"></iframe>
<script>
window.received = [];
window.chrome.webview.addEventListener('message', function (e) { window.received.push(JSON.stringify(e.data)); });
window.pageReady = true;
</script>
</body></html>
)";
// DataRequestsGoToTheCurrentHandler fetches this page back and expects exactly this text, trailing
// newline included.
constexpr const char* kFrame = R"(<!doctype html><html><body><p>frame</p></body></html>
)";

// Two tiny PNG pictures, one and two pixels wide.
constexpr unsigned char kPngWidth1[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00,
    0x0C, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x38, 0xA1, 0xA1, 0x01, 0x00, 0x02, 0xD4, 0x01, 0x19, 0x05,
    0x50, 0x8F, 0xA4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
constexpr unsigned char kPngWidth2[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x7B, 0x40, 0xE8, 0xDD, 0x00, 0x00, 0x00,
    0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x38, 0xA1, 0xA1, 0x01, 0x44, 0x00, 0x08, 0xEF, 0x02, 0x31,
    0xDA, 0xA3, 0xF3, 0xC2, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Each test gets a fresh temporary directory with both pages written in, a started shell pointed
// at it, and no data handler, so nothing set by an earlier test can answer a request.
class ShellContract : public pl::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::ofstream(Path("index.html")) << kIndex;
    std::ofstream(Path("frame.html")) << kFrame;
    std::string error;
    // If the shell cannot start, SetUp stops here and the test body does not run.
    ASSERT_TRUE(contract::Start(dir_, error)) << error;
    SetAppDirectory(dir_);
    // An empty handler means data requests find no handler, as the last part of
    // DataRequestsGoToTheCurrentHandler checks.
    SetDataHandler({});
  }

  void TearDown() override {
    // Finish runs before the directory is removed, so windows still held by the shell are freed
    // while their pages exist.
    contract::Finish();
    TempDirTest::TearDown();
  }

  Options AppOptions() const {
    Options o;
    o.title = "contract";
    o.width = 640;
    o.height = 480;
    o.url = "pellora://app/index.html";
    // The start URL lies inside this one allowed origin, so the main frame's posts reach the
    // program, while a page outside it does not.
    o.allowedOrigins = {"pellora://app"};
    return o;
  }

  // Opens an app window and waits for its page; counts its closed callback.
  Window* OpenApp(int* closedCalls = nullptr, MessageCallback onMessage = {}, Window* parent = nullptr) {
    Options o = AppOptions();
    o.parent = parent;
    // The counter is captured by pointer; a null pointer means the caller does not count closes.
    Window* w = Open(o, std::move(onMessage), [closedCalls](Window&) {
      if (closedCalls) ++*closedCalls;
    });
    EXPECT_NE(w, nullptr);
    if (w) {
      // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
      // returning void.
      EXPECT_TRUE(contract::WaitLoaded(*w));
    }
    return w;
  }
};

// Each of two threads queues 500 tasks; the check is that each thread's tasks run in the order it
// posted them, however the two are interleaved.
TEST_F(ShellContract, TasksPostedFromTwoThreadsRunInOrderAndNeverInline) {
  constexpr int kPerThread = 500;
  std::vector<std::pair<int, int>> ran;  // main thread only
  auto worker = [&ran](int id) {
    for (int i = 0; i < kPerThread; ++i) Post([&ran, id, i] { ran.emplace_back(id, i); });
  };
  std::thread a(worker, 1);
  std::thread b(worker, 2);
  a.join();
  b.join();
  bool inline_ran = false;
  // Post only queues, so the flag must still be false right after it; true would mean the task ran
  // inside Post.
  Post([&inline_ran] { inline_ran = true; });
  EXPECT_FALSE(inline_ran);
  // 2 * 500 = 1000 worker tasks, plus the one posted from this thread.
  ASSERT_TRUE(contract::PumpUntil([&] { return ran.size() == 2 * kPerThread && inline_ran; }));
  // Three entries so that thread ids 1 and 2 index the array directly; entry 0 is unused.
  int next[3] = {0, 0, 0};
  for (const auto& [id, i] : ran) {
    ASSERT_EQ(i, next[id]) << "thread " << id << " out of order";
    ++next[id];
  }
  EXPECT_EQ(next[1], kPerThread);
  EXPECT_EQ(next[2], kPerThread);
}

TEST_F(ShellContract, QuitFromAnIdleWorkerEndsRun) {
  std::atomic<bool> quitCalled{false};
  std::thread worker([&quitCalled] {
    // The sleep lets Run reach an idle main loop before Quit arrives from this thread.
    std::this_thread::sleep_for(100ms);
    quitCalled = true;
    Quit();
  });
  pl::webui::Run();
  worker.join();
  EXPECT_TRUE(quitCalled.load());
}

TEST_F(ShellContract, QuitHidesEveryWindowBeforeRunReturnsAndClosesNone) {
  int closed = 0;
  Window* parent = OpenApp(&closed);
  ASSERT_NE(parent, nullptr);
  Window* child = OpenApp(&closed, {}, parent);
  ASSERT_NE(child, nullptr);
  // The child is modal when Quit arrives, so Quit has to end Run even while a modal child is
  // running.
  RunModal(*child);
  Window* other = OpenApp(&closed);
  ASSERT_NE(other, nullptr);
  for (Window* w : {parent, child, other}) ASSERT_TRUE(w->visible());
  // The worker may call Quit before Run is entered; the test still expects Run to return.
  std::thread worker([] { Quit(); });
  pl::webui::Run();
  worker.join();
  for (Window* w : {parent, child, other}) {
    SCOPED_TRACE(w->id());
    EXPECT_FALSE(w->visible());
  }
  EXPECT_EQ(closed, 0) << "a hidden window counts as open";
}

TEST_F(ShellContract, PageAndProgramExchangeMessagesUnchanged) {
  std::vector<std::pair<std::string, std::string>> got;
  Window* w = OpenApp(nullptr, [&got](Window&, const std::string& text, const std::string& origin) {
    got.emplace_back(text, origin);
  });
  ASSERT_NE(w, nullptr);
  // Escaped quotes, a backslash, a newline, U+2028, U+2029 and a non-ASCII letter must all reach
  // the program as the same JSON value.
  const std::string request = R"({"id":1,"m":"app.init","p":{"q":"say \"hi\"\n\\ line\u2028 para\u2029 \u043f"}})";
  contract::PagePost(*w, request);
  ASSERT_TRUE(contract::PumpUntil([&] { return !got.empty(); }));
  // Compared as parsed values, so only the content has to match, not the exact text.
  EXPECT_EQ(json::Value::parse(got[0].first), json::Value::parse(request));
  EXPECT_EQ(got[0].second, "pellora://app");

  // The same kinds of characters, this time as raw UTF-8 bytes rather than escapes.
  const std::string reply = "{\"id\":1,\"r\":{\"text\":\"a \\\"b\\\" \\\\ c\\n\xE2\x80\xA8|\xE2\x80\xA9 \xD0\xBF\"}}";
  w->post(reply);
  // The page drops text that is not JSON, so exactly two messages should reach its listener.
  w->post("not json: dropped by the page");
  w->post("{\"ev\":\"status\",\"d\":null}");
  std::vector<std::string> received;
  ASSERT_TRUE(contract::PumpUntil([&] {
    received = contract::PageReceived(*w);
    return received.size() >= 2;
  }));
  // The pump stops at two, and this check fails if a third message (the dropped text) arrived as
  // well.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(json::Value::parse(received[0]), json::Value::parse(reply));
  // Compared as text, because the listener stores compact JSON and this reply is already compact.
  EXPECT_EQ(received[1], "{\"ev\":\"status\",\"d\":null}");
  w->close();
}

TEST_F(ShellContract, SubFrameAndForeignPageNeverReachTheProgram) {
  std::vector<std::string> got;
  Window* w = OpenApp(nullptr, [&got](Window&, const std::string& text, const std::string&) { got.push_back(text); });
  ASSERT_NE(w, nullptr);
  // Stderr is captured so the log lines for ignored messages can be counted.
  testing::internal::CaptureStderr();
  contract::SubFramePost(*w, R"({"from":"frame"})");
  contract::PagePost(*w, R"({"from":"main"})");
  // The main-frame post follows the sub-frame one, so once it arrives, the earlier frame post has
  // had its turn and was not delivered.
  const bool first = contract::PumpUntil([&] { return !got.empty(); });
  contract::ForeignPagePost(*w, R"({"from":"foreign"})");
  contract::PagePost(*w, R"({"from":"main again"})");
  const bool second = contract::PumpUntil([&] { return got.size() >= 2; });
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && second) << log;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"from":"main"})");
  EXPECT_EQ(got[1], R"({"from":"main again"})");
  size_t ignored = 0;
  // Searching again from one character past each match counts every line that carries the marker.
  for (size_t at = log.find("webui: message from"); at != std::string::npos;
       at = log.find("webui: message from", at + 1)) {
    ++ignored;
  }
  // Two ignored messages are expected: one from the sub-frame and one from the foreign page.
  EXPECT_EQ(ignored, 2u) << log;
  w->close();
}

TEST_F(ShellContract, ClosingTwiceCallsTheClosedCallbackOnceAndLater) {
  int closed = 0;
  Window* w = OpenApp(&closed);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->visible());
  // After the first close, the second close, the user's close, post and resize must all pass
  // without calling the callback again.
  w->close();
  EXPECT_FALSE(w->visible());
  w->close();
  contract::UserClose(*w);
  w->post("{}");
  w->resize(300, 200);
  // Zero here shows that the callback is deferred to the loop and not run inside close.
  EXPECT_EQ(closed, 0) << "the closed callback ran inside close";
  ASSERT_TRUE(contract::PumpUntil([&] { return closed > 0; }));
  // Whatever else is queued runs, and the callback stays at one.
  int marker = 0;
  // The marker task is queued after the callback has run, so anything the repeated closes queued
  // has run by the time it fires.
  Post([&marker] { marker = 1; });
  ASSERT_TRUE(contract::PumpUntil([&] { return marker == 1; }));
  EXPECT_EQ(closed, 1);
}

TEST_F(ShellContract, EveryWindowHasAnIdNoOtherWindowEverHas) {
  std::set<uint64_t> seen;
  uint64_t closedId = 0;
  for (int i = 0; i < 3; ++i) {
    // Each window is closed and its callback awaited before the next opens, so a shell that reused
    // a closed window's storage would be caught handing out an old id.
    Window* w = Open(AppOptions(), {}, [&closedId](Window& closing) { closedId = closing.id(); });
    ASSERT_NE(w, nullptr);
    const uint64_t id = w->id();
    // Zero is never a valid id, which also keeps closedId's start value from matching any window.
    EXPECT_GT(id, 0u);
    EXPECT_TRUE(seen.insert(id).second) << "id " << id << " given twice";
    w->close();
    ASSERT_TRUE(contract::PumpUntil([&] { return closedId == id; }));
  }
}

TEST_F(ShellContract, AModalChildBlocksClosingItsParent) {
  int parentClosed = 0;
  int childClosed = 0;
  Window* parent = OpenApp(&parentClosed);
  ASSERT_NE(parent, nullptr);
  Window* child = OpenApp(&childClosed, {}, parent);
  ASSERT_NE(child, nullptr);
  RunModal(*child);
  contract::UserClose(*parent);
  int ticks = 0;
  Post([&ticks] { ++ticks; });
  // The result is ignored: running out the 500 ms is the expected outcome, because the modal child
  // makes the parent refuse to close.
  contract::PumpUntil([&] { return parentClosed > 0; }, 500ms);
  EXPECT_EQ(parentClosed, 0);
  EXPECT_TRUE(parent->visible());

  // Closing the child first ends the modal state; only then does the parent's close go through.
  contract::UserClose(*child);
  ASSERT_TRUE(contract::PumpUntil([&] { return childClosed > 0; }));
  contract::UserClose(*parent);
  ASSERT_TRUE(contract::PumpUntil([&] { return parentClosed > 0; }));
  EXPECT_EQ(childClosed, 1);
  EXPECT_EQ(parentClosed, 1);
}

TEST_F(ShellContract, ClosedWindowAnswersSnapshotAndCookieFalseAtOnce) {
  Window* w = OpenApp();
  ASSERT_NE(w, nullptr);
  w->close();
  // -1 tells a callback that never ran apart from one that answered false.
  int snapshot = -1;
  int cookie = -1;
  w->snapshot(Path("shot.png"), [&snapshot](bool ok) { snapshot = ok; });
  w->setCookie("ts_s", pl::SecretString("v"), "help.example.com", true, UnixNow() + 3600,
               [&cookie](bool ok) { cookie = ok; });
  // On a closed window both answers arrive at once, inside the calls, with no pumping.
  EXPECT_EQ(snapshot, 0);
  EXPECT_EQ(cookie, 0);
  // The failed snapshot must not leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(Path("shot.png")));
  // Empty callbacks are simply not called.
  w->snapshot(Path("shot.png"), {});
  w->setCookie("a", pl::SecretString("b"), "example.com", false, 0, {});
}

TEST_F(ShellContract, SnapshotWritesAPngAndCookieIsStored) {
  Window* w = OpenApp();
  ASSERT_NE(w, nullptr);
  int snapshot = -1;
  int cookie = -1;
  w->snapshot(Path("shot.png"), [&snapshot](bool ok) { snapshot = ok; });
  w->setCookie("ts_s", pl::SecretString("value"), "help.example.com", true, UnixNow() + 3600,
               [&cookie](bool ok) { cookie = ok; });
  // On an open window both answers arrive later, from the loop, so the test pumps until each is
  // set.
  ASSERT_TRUE(contract::PumpUntil([&] { return snapshot >= 0 && cookie >= 0; }));
  EXPECT_EQ(snapshot, 1);
  EXPECT_EQ(cookie, 1);
  const std::string png = pl::test::Slurp(Path("shot.png"));
  ASSERT_GE(png.size(), 8u);
  // The PNG signature checks that the file is a PNG, without looking at its pixels.
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1A\n");
  w->close();
}

// The handler can be swapped while a window is open, and each request goes to whichever handler is
// set when it arrives.
TEST_F(ShellContract, DataRequestsGoToTheCurrentHandler) {
  Window* w = OpenApp();
  ASSERT_NE(w, nullptr);
  int width = 0;
  // With the empty handler installed in SetUp, the data request fails.
  EXPECT_FALSE(contract::PageImage(*w, "pellora://data/thumb/a.png", width)) << "no handler set";

  int firstCalls = 0;
  SetDataHandler([&firstCalls](const std::string&, std::string& mime, std::string& b) {
    ++firstCalls;
    mime = "image/png";
    b.assign(reinterpret_cast<const char*>(kPngWidth1), sizeof kPngWidth1);
    return true;
  });
  ASSERT_TRUE(contract::PageImage(*w, "pellora://data/thumb/a.png", width));
  EXPECT_EQ(width, 1);

  std::vector<std::string> paths;
  SetDataHandler([&paths](const std::string& path, std::string& mime, std::string& b) {
    paths.push_back(path);
    // The handler gets the path without the data prefix or the query: "thumb/b.png?v=1" arrives as
    // "thumb/b.png". Returning false makes the picture fail to load.
    if (path != "thumb/b.png") return false;
    mime = "image/png";
    b.assign(reinterpret_cast<const char*>(kPngWidth2), sizeof kPngWidth2);
    return true;
  });
  ASSERT_TRUE(contract::PageImage(*w, "pellora://data/thumb/b.png?v=1", width));
  EXPECT_EQ(width, 2) << "the second handler answered";
  EXPECT_FALSE(contract::PageImage(*w, "pellora://data/thumb/c.png", width));
  // One call shows that the replaced handler was never asked again.
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(paths, (std::vector<std::string>{"thumb/b.png", "thumb/c.png"}));

  SetDataHandler({});
  EXPECT_FALSE(contract::PageImage(*w, "pellora://data/thumb/b.png", width));
  // Still two, so the cleared handler is not called for this request.
  EXPECT_EQ(paths.size(), 2u);

  int status = 0;
  std::string body;
  // App files come from the app directory; a missing one answers 404 with an empty body, while
  // PageFetch itself still succeeds.
  ASSERT_TRUE(contract::PageFetch(*w, "pellora://app/frame.html", status, body));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, kFrame);
  ASSERT_TRUE(contract::PageFetch(*w, "pellora://app/missing.html", status, body));
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, "");
  w->close();
}

}  // namespace
}  // namespace pl::webui
