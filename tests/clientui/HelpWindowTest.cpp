// The remote-help window on the headless shell: its options, the page
// protocol, the hand-off to the stand-in viewer and console programs built
// beside this test, the sign-in against a loopback help service, and the
// console's terminal channel against the helped party's end.
#include "clientui/HelpWindow.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "clientui/HelpWindowState.h"
#include "foundation/Common.h"
#include "help/Account.h"
#include "help/term/Channel.h"
#include "help/term/Launch.h"
#include "foundation/Process.h"
#include "lxc/Keyring.h"
#include "lxc/MemoryKeyring.h"
#include "stream/LaunchParams.h"
#include "tests/clientui/HelpWindowTestUtil.h"
#include "tests/support/testgate/TestGate.h"

namespace pl::clientui::test {
namespace {

using namespace std::chrono_literals;

// Opening a window hands the request to the shell once, and every option below is checked as that
// first call produced it. The title groups the nine-digit code in threes, the page URL carries the
// language and the code as a fragment, and only the service's own origin may post to the window.
TEST_F(HelpWindowTest, OpensWithTheWindowOptionsAndFocusesAnOpenOne) {
  fake::FakeWindow* window = Open(Request());
  ASSERT_NE(window, nullptr);
  const webui::Options& o = window->options;
  EXPECT_EQ(o.title, "Tessant \u2014 Anna  \u00B7  123 456 789");
  EXPECT_EQ(o.width, 1180);
  EXPECT_EQ(o.height, 780);
  EXPECT_EQ(o.minWidth, 480);
  EXPECT_EQ(o.minHeight, 360);
  EXPECT_TRUE(o.resizable);
  EXPECT_EQ(o.url, "http://127.0.0.1:8080/m?lang=en&app=1&term=1#code=123456789");
  EXPECT_EQ(o.allowedOrigins, std::vector<std::string>{"http://127.0.0.1:8080"});
  EXPECT_EQ(o.parent, nullptr);
  EXPECT_EQ(o.frameName, "PelloraTessant");
  EXPECT_EQ(o.background, "");
  EXPECT_TRUE(o.fullscreen);
  EXPECT_TRUE(HelpWindowOpen("c1"));

  // A second open of the same id only focuses; its callback is dropped.
  bool secondCalled = false;
  // The same id "c1" is still open, so this call only focuses the existing window. The page post
  // that follows reaches the first callback, not this one, which is why secondCalled stays false.
  OpenHelpWindow(Request(), [&](auto&&...) { secondCalled = true; }, workers_);
  EXPECT_EQ(fake::Windows().size(), 1u);
  EXPECT_EQ(window->focusCount, 1);
  ASSERT_TRUE(window->pagePost(R"({"t":"live"})"));
  EXPECT_FALSE(secondCalled);

  // Without a code: no fragment and the name alone.
  fake::FakeWindow* other = Open(HelpRequest{"c2", "Ben", "", "https://help.example:8443", "ru"});
  // An empty code leaves out both the fragment and the code part of the title. The origin is
  // scheme, host and port only, with no path.
  EXPECT_EQ(other->options.url, "https://help.example:8443/m?lang=ru&app=1&term=1");
  EXPECT_EQ(other->options.title, "Tessant \u2014 Ben");
  EXPECT_EQ(other->options.allowedOrigins, std::vector<std::string>{"https://help.example:8443"});

  window->close();
  fake::Drain();
  EXPECT_FALSE(HelpWindowOpen("c1"));
  EXPECT_TRUE(HelpWindowOpen("c2"));
  EXPECT_EQ(events_.back(), (Event{"closed", "c1", "", ""}));
  CloseHelpWindows();
  fake::Drain();
  EXPECT_FALSE(HelpWindowOpen("c2"));
  EXPECT_TRUE(fake::Windows().empty());
}

// TitleFor does not normalise the code: "12345" appears as given, and only a nine-digit code is
// grouped. A name that equals the grouped code is shown once, not twice.
TEST_F(HelpWindowTest, TitlesAndCodes) {
  struct Row {
    const char* name;
    const char* code;
    const char* title;
  };
  for (const Row& r : std::vector<Row>{{"Anna", "", "Tessant \u2014 Anna"},
                                       {"Anna", "123456789", "Tessant \u2014 Anna  \u00B7  123 456 789"},
                                       {"123 456 789", "123456789", "Tessant \u2014 123 456 789"},
                                       {"Anna", "12345", "Tessant \u2014 Anna  \u00B7  12345"}}) {
    // Only id, name and code matter to the title, so server and language are left empty here.
    EXPECT_EQ(TitleFor(HelpRequest{"i", r.name, r.code, "", ""}), r.title) << r.name << "/" << r.code;
  }
  struct CodeRow {
    const char* in;
    const char* out;
  };
  // NormaliseCode drops spaces and dashes, then accepts exactly nine ASCII digits. Eight or ten
  // digits, a letter, an empty input or non-ASCII digits all give an empty result.
  for (const CodeRow& r : std::vector<CodeRow>{{"123456789", "123456789"},
                                               {"123-456-789", "123456789"},
                                               {" 123 456 789 ", "123456789"},
                                               {"12345678", ""},
                                               {"1234567890", ""},
                                               {"123a56789", ""},
                                               {"", ""},
                                               {"\u0661\u0662\u0663456789", ""}}) {
    EXPECT_EQ(NormaliseCode(r.in), r.out) << r.in;
  }
}

// Each page message is mapped to at most one event for the caller. The window title changes only
// when a "live" message carries a code that normalises to nine digits.
TEST_F(HelpWindowTest, PageMessagesBecomeEvents) {
  fake::FakeWindow* window = Open(Request());
  struct Row {
    const char* name;
    std::string text;
    std::vector<Event> events;
    const char* title;
  };
  const std::string start = "Tessant \u2014 Anna  \u00B7  123 456 789";
  // Each row gives the text posted by the page, the events expected from it, and the title after
  // it, or null when the title is unchanged. Rows run in order, so a null title keeps the one set
  // by an earlier row.
  const std::vector<Row> rows = {
      {"live with a grouped code retitles", R"({"t":"live","code":"987-654-321"})",
       {{"live", "c1", "987654321", ""}}, "Tessant \u2014 Anna  \u00B7  987 654 321"},
      {"live with a letter keeps the title", R"({"t":"live","code":"98765432x"})", {{"live", "c1", "", ""}}, nullptr},
      {"end with a reason", R"({"t":"end","code":"987654321","reason":"bye"})",
       {{"ended", "c1", "987654321", "bye"}}, nullptr},
      {"end without members", R"({"t":"end"})", {{"ended", "c1", "", ""}}, nullptr},
      {"refused", R"({"t":"refused","code":"111 222 333","error":"busy"})",
       {{"refused", "c1", "111222333", "busy"}}, nullptr},
      {"a serialised object in a string", Value(std::string(R"({"t":"refused","error":"x"})")).dump(),
       {{"refused", "c1", "", "x"}}, nullptr},
      {"unknown t", R"({"t":"dance","code":"123456789"})", {}, nullptr},
      {"no t", R"({"code":"123456789"})", {}, nullptr},
      {"not JSON", "live", {}, nullptr},
      {"an array", R"(["live"])", {}, nullptr},
      {"a string that is not an object", Value(std::string("[1]")).dump(), {}, nullptr},
  };
  // The expected title is carried from row to row, because only the first row retitles the window.
  std::string title = start;
  for (const Row& r : rows) {
    events_.clear();
    const size_t posted = window->posted.size();
    ASSERT_TRUE(window->pagePost(r.text)) << r.name;
    EXPECT_EQ(events_, r.events) << r.name;
    if (r.title) title = r.title;
    // The window's title field stays empty until something sets it, so the opening title from the
    // options counts as the current title.
    EXPECT_EQ(window->title.empty() ? window->options.title : window->title, title) << r.name;
    // Page messages are only reported to the caller and never answered, so the count of posts back
    // to the page must not grow.
    EXPECT_EQ(window->posted.size(), posted) << r.name << ": nothing goes back to the page";
  }
}

// The callback throws only on "live". The window turns the exception into an "app-error" post to
// the page instead of letting it leave the page handler, and stays open.
TEST_F(HelpWindowTest, AFaultInAHandlerBecomesAppErrorNotAnEscape) {
  OpenHelpWindow(
      Request(),
      [](const std::string& event, auto&&...) {
        if (event == "live") throw std::runtime_error("the caller failed");
      },
      workers_);
  // OpenHelpWindow returns nothing the test can use here, so the window is taken from the shell's
  // most recent one.
  fake::FakeWindow* window = fake::Last();
  ASSERT_TRUE(window->pagePost(R"({"t":"live"})"));
  EXPECT_EQ(Types(*window), std::vector<std::string>{"app-error"});
  EXPECT_TRUE(HelpWindowOpen("c1"));
}

// The helped party agrees keys with the window through "app-start" and "app-sig" messages. The
// window then starts the viewer, writes the agreed session to its standard input, and reports
// "app-live" with a check string.
TEST_F(HelpWindowTest, ScreenHandOffStartsTheViewerWithTheAgreedSession) {
  fake::FakeWindow* window = Open(Request());
  HelpedParty party;
  Value relay = Value::Object();
  relay.set("address", "relay.example:3478");
  relay.set("token", "00112233445566778899aabbccddeeff");
  ASSERT_NO_FATAL_FAILURE(party.start(*window, relay));
  ASSERT_NO_FATAL_FAILURE(party.reveal(*window, {"127.0.0.1:40000", "[::1]:40001"}));
  const auto& a = party.agreement();
  // The window's own "pub" message offers at most 16 candidates, whatever the local machine has.
  EXPECT_LE(party.masterPub().get("cand").size(), 16u);
  // Posted(window, n) returns the posts from index n on. Starting one before the end yields the
  // last post, which must be the "app-live" answer to the reveal.
  const std::vector<Value> after = Posted(*window, window->posted.size() - 1);
  ASSERT_EQ(after.back().get("t").asString(), "app-live");
  EXPECT_EQ(after.back().get("check").asString(), a.check());

  // The viewer records its run and exits on its own, which the window reports as "app-closed".
  ASSERT_TRUE(WaitFor([&] { return !Types(*window).empty() && Types(*window).back() == "app-closed"; }));
  const std::vector<Value> viewers = Records("pellora-viewer");
  ASSERT_EQ(viewers.size(), 1u);
  const Value& v = viewers[0];
  // The arguments are the program, then "session" and "-". The record shows the session was read
  // from standard input, with the three standard descriptors open.
  ASSERT_EQ(v.get("args").size(), 3u);
  EXPECT_EQ(v.get("args").at(1).asString(), "session");
  EXPECT_EQ(v.get("args").at(2).asString(), "-");
  EXPECT_EQ(v.get("fds").asString(), "0,1,2");
  stream::LaunchParams params;
  std::string error;
  ASSERT_TRUE(stream::LaunchParams::fromJson(v.get("stdin").asString(), params, error)) << error;
  // The viewer's role is 2, and the keys and connection id match the agreement seen by the helped
  // party.
  EXPECT_EQ(params.role, 2);
  EXPECT_EQ(params.connId, a.connId());
  EXPECT_EQ(params.keys.hostToViewer.key, a.keys().hostToViewer.key);
  EXPECT_EQ(params.keys.viewerToHost.salt, a.keys().viewerToHost.salt);
  EXPECT_NE(params.localPort, 0);
  EXPECT_EQ(params.candidates, (std::vector<std::string>{"127.0.0.1:40000", "[::1]:40001"}));
  ASSERT_EQ(params.relays.size(), 1u);
  EXPECT_EQ(params.relays[0].address, "relay.example:3478");
  EXPECT_EQ(params.relays[0].token, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(params.relays[0].name, "tessant");
  // The fixed values here (handshake limit, media and file options, language) come from the window
  // itself, not from the helped party's messages.
  EXPECT_EQ(params.handshakeTimeoutMs, 30000);
  EXPECT_TRUE(params.audio && params.microphone && params.files && params.clipboard && params.echoCancel);
  EXPECT_TRUE(params.opus);
  // The viewer's title is the window title with the agreement's check string appended, so both
  // ends can compare it.
  EXPECT_EQ(ToUtf8(params.title), "Tessant \u2014 Anna  \u00B7  123 456 789  \u00B7  " + a.check());
  EXPECT_EQ(params.language, "en");

  // Exactly one "app-closed", and a late "pub" gets no answer.
  fake::Drain();
  // A second drain after a pause catches any late "app-closed" that the process watcher might
  // queue, so the count below proves there is exactly one.
  std::this_thread::sleep_for(100ms);
  fake::Drain();
  const std::vector<std::string> types = Types(*window);
  EXPECT_EQ(std::count(types.begin(), types.end(), "app-closed"), 1);
  Value again = Value::Object();
  again.set("t", "app-sig");
  again.set("d", party.agreement().pubMessage({}));
  const size_t posted = window->posted.size();
  ASSERT_TRUE(window->pagePost(again.dump()));
  // Once the viewer has run, the agreement is gone. A repeated "pub" therefore produces no post.
  EXPECT_EQ(window->posted.size(), posted);
}

// Each row sends a different relay value in "app-start" and reads what the window wrote to the
// viewer. A name that is null or an array falls back to the default name, a number becomes its
// text, and a missing token becomes empty. An empty address, a non-object or null gives no relay
// at all.
TEST_F(HelpWindowTest, RelayTable) {
  fake::FakeWindow* window = Open(Request());
  struct Row {
    const char* name;
    const char* relay;
    size_t relays;
    const char* relayName;
    const char* token;
  };
  const std::vector<Row> rows = {
      {"named", R"({"address":"192.0.2.1:3478","token":"00112233445566778899aabbccddeeff","name":"eu"})", 1,
       "eu", "00112233445566778899aabbccddeeff"},
      {"null name", R"({"address":"192.0.2.1:3478","name":null})", 1, "tessant", ""},
      {"array name", R"({"address":"192.0.2.1:3478","name":["x"]})", 1, "tessant", ""},
      {"number name", R"({"address":"192.0.2.1:3478","name":5})", 1, "5", ""},
      {"empty address", R"({"address":"","name":"eu"})", 0, "", ""},
      {"not an object", R"("192.0.2.1:3478")", 0, "", ""},
      {"absent", "null", 0, "", ""},
  };
  for (const Row& r : rows) {
    // The records directory is emptied before each row, so Records sees only this row's viewer.
    std::filesystem::remove_all(records_);
    std::filesystem::create_directories(records_);
    HelpedParty party;
    ASSERT_NO_FATAL_FAILURE(party.start(*window, Value::parse(r.relay))) << r.name;
    ASSERT_NO_FATAL_FAILURE(party.reveal(*window)) << r.name;
    // Waiting for "app-closed" ensures the viewer has finished writing its record before it is
    // read.
    ASSERT_TRUE(WaitFor([&] { return Types(*window).back() == "app-closed"; })) << r.name;
    const std::vector<Value> viewers = Records("pellora-viewer");
    ASSERT_EQ(viewers.size(), 1u) << r.name;
    // As written, before the viewer's own checks of the token.
    const Value relays = Value::parse(viewers[0].get("stdin").asString()).get("relays");
    ASSERT_EQ(relays.size(), r.relays) << r.name;
    if (r.relays) {
      EXPECT_EQ(relays.at(0).get("name").asString(), r.relayName) << r.name;
      EXPECT_EQ(relays.at(0).get("token").asString(), r.token) << r.name;
    }
  }
}

// The terminal kind starts the console instead of the viewer. It passes no candidates and gives
// the session through a file named on the command line rather than through standard input.
TEST_F(HelpWindowTest, TerminalHandOffGivesTheConsoleAPrivateFileItRemovesAfter) {
  fake::FakeWindow* window = Open(Request());
  HelpedParty party;
  // The pipe name given at the start is carried through to the launch file unchanged.
  ASSERT_NO_FATAL_FAILURE(party.start(*window, Value(), "term", "pipe-7"));
  ASSERT_NO_FATAL_FAILURE(party.reveal(*window));
  // A terminal session needs no direct connection, so the window's "pub" lists no candidates.
  EXPECT_EQ(party.masterPub().get("cand").size(), 0u);
  EXPECT_EQ(Types(*window).back(), "app-live");
  ASSERT_TRUE(WaitFor([&] { return Types(*window).back() == "app-closed"; }));

  const std::vector<Value> consoles = Records("pellora-console");
  ASSERT_EQ(consoles.size(), 1u);
  const Value& c = consoles[0];
  ASSERT_EQ(c.get("args").size(), 3u);
  EXPECT_EQ(c.get("args").at(1).asString(), "--tessant");
  const std::string file = c.get("args").at(2).asString();
  // The file lies in the fixture's directory under the "tessant-" prefix.
  EXPECT_EQ(file.rfind(dir_ + "/tessant-", 0), 0u) << file;
  // After the prefix the name is exactly 21 characters long (16 + 5).
  EXPECT_EQ(file.size(), dir_.size() + std::string("/tessant-").size() + 16 + 5);
  EXPECT_EQ(c.get("stdin").asString(), "");
  EXPECT_EQ(c.get("fds").asString(), "0,1,2");
  // The console recorded the file's permission bits as owner read and write only, and the file's
  // content as it read it.
  EXPECT_EQ(c.get("mode").asInt64(), 0600);
  tessant::term::Launch launch;
  ASSERT_TRUE(tessant::term::LaunchFromJson(c.get("file").asString(), launch));
  const auto& a = party.agreement();
  EXPECT_EQ(launch.server, "http://127.0.0.1:8080");
  EXPECT_EQ(launch.pipe, "pipe-7");
  EXPECT_EQ(launch.keys.hostToViewer.key, a.keys().hostToViewer.key);
  EXPECT_EQ(launch.keys.viewerToHost.key, a.keys().viewerToHost.key);
  EXPECT_EQ(launch.connId, a.connId());
  EXPECT_EQ(launch.check, a.check());
  EXPECT_EQ(launch.name, "Anna");
  EXPECT_EQ(launch.code, "123456789");
  // Removed once the console has ended.
  EXPECT_FALSE(std::filesystem::exists(file));
  // No other launch file is left in the directory either.
  EXPECT_EQ(CountFiles("tessant-"), 0);
}

// Each failure here is checked against the agreement's state: messages that come before or outside
// an agreement are dropped, while a bad start or a bad key answers "app-error".
TEST_F(HelpWindowTest, HandOffFailuresAnswerAppError) {
  fake::FakeWindow* window = Open(Request());
  // A "pub" before any "app-start" is ignored.
  HelpedParty early;
  std::string error;
  // agreement() gives a const reference, so the cast is needed to begin the party's side without
  // any "app-start" having been posted.
  ASSERT_TRUE(const_cast<stream::help::Agreement&>(early.agreement()).begin(error));
  Value sig = Value::Object();
  sig.set("t", "app-sig");
  sig.set("d", early.agreement().pubMessage({}));
  ASSERT_TRUE(window->pagePost(sig.dump()));
  EXPECT_TRUE(window->posted.empty());

  // A terminal session without a pipe.
  ASSERT_TRUE(window->pagePost(R"({"t":"app-start","kind":"term"})"));
  EXPECT_EQ(Types(*window), std::vector<std::string>{"app-error"});

  // A key that does not match the commitment.
  HelpedParty party;
  ASSERT_NO_FATAL_FAILURE(party.start(*window));
  // "AAAA" cannot match the key the party committed to in its start, so the window answers
  // "app-error".
  ASSERT_TRUE(window->pagePost(R"({"t":"app-sig","d":{"k":"pub","pub":"AAAA","cand":[]}})"));
  EXPECT_EQ(Types(*window).back(), "app-error");
  // The agreement is gone: the real key now gets no answer.
  const size_t posted = window->posted.size();
  // The party's real key now arrives after the failed one has discarded the agreement, so it gets
  // no answer and no viewer starts.
  ASSERT_TRUE(const_cast<stream::help::Agreement&>(party.agreement()).begin(error));
  sig.set("d", party.agreement().pubMessage({}));
  ASSERT_TRUE(window->pagePost(sig.dump()));
  EXPECT_EQ(window->posted.size(), posted);
  EXPECT_TRUE(Records("pellora-viewer").empty());
}

// Both programs are held running by the environment setting above. Closing the window must end and
// reap them without posting to the window that the shell has deleted.
TEST_F(HelpWindowTest, ClosingEndsEveryChildAndSendsNothingMore) {
  ::setenv("PELLORA_FAKE_HOLD", "1", 1);
  fake::FakeWindow* window = Open(Request());
  HelpedParty first, second;
  ASSERT_NO_FATAL_FAILURE(first.start(*window));
  ASSERT_NO_FATAL_FAILURE(first.reveal(*window));
  ASSERT_NO_FATAL_FAILURE(second.start(*window, Value(), "term", "p"));
  ASSERT_NO_FATAL_FAILURE(second.reveal(*window));
  // Each program writes its record once started, so two records mean both are running before the
  // window is closed.
  ASSERT_TRUE(WaitFor([&] { return Records("pellora-viewer").size() + Records("pellora-console").size() == 2; }));
  // "end" drops the agreement but leaves the programs running.
  ASSERT_TRUE(window->pagePost(R"({"t":"end","reason":"done"})"));
  events_.clear();
  window->close();
  fake::Drain();
  // Closing reports only "closed" to the caller. The programs' ends produce no events.
  EXPECT_EQ(events_, (std::vector<Event>{{"closed", "c1", "", ""}}));
  std::vector<Value> all = Records("pellora-viewer");
  for (const Value& c : Records("pellora-console")) all.push_back(c);
  // Terminated reads a program's record to see whether it has been ended. The wait covers both the
  // viewer and the console.
  ASSERT_TRUE(WaitFor([&] {
    for (const Value& r : all) {
      if (!Terminated(r)) return false;
    }
    return true;
  }));
  // Both reaped, their ends reported to no one (the shell has deleted the
  // window: a post to it would be a use after free, which ASan reports).
  std::this_thread::sleep_for(100ms);
  fake::Drain();
  // The shell has removed the closed window, so any later post would have no target.
  EXPECT_EQ(fake::Windows().size(), 0u);
  EXPECT_TRUE(WaitFor([&] {
    for (const Value& r : all) {
      // kill with signal 0 only checks that the pid still exists. An unreaped child stays as a
      // zombie and still answers, so success here means the window has not yet waited for it.
      if (::kill(static_cast<pid_t>(r.get("pid").asInt64()), 0) == 0) return false;
    }
    return true;
  })) << "a program was not reaped";
  // The console's launch file is removed once the console ends, even though the window was closed
  // first.
  ASSERT_TRUE(WaitFor([&] { return CountFiles("tessant-") == 0; }));
}

// After "end" the agreement is dropped, so the viewer's exit must not turn into "app-closed" even
// while the window is still open.
TEST_F(HelpWindowTest, EndBeforeTheViewerExitsSendsNoAppClosed) {
  ::setenv("PELLORA_FAKE_HOLD", "1", 1);
  fake::FakeWindow* window = Open(Request());
  HelpedParty party;
  ASSERT_NO_FATAL_FAILURE(party.start(*window));
  ASSERT_NO_FATAL_FAILURE(party.reveal(*window));
  // The record appears once the viewer is running, which gives the pid that is signalled below.
  ASSERT_TRUE(WaitFor([&] { return Records("pellora-viewer").size() == 1; }));
  ASSERT_TRUE(window->pagePost(R"({"t":"end"})"));
  const Value viewer = Records("pellora-viewer")[0];
  ::kill(static_cast<pid_t>(viewer.get("pid").asInt64()), SIGTERM);
  // The watcher's post once it has reaped the viewer, the only one to come:
  // waited for without running the queue, then run while the window is open.
  ASSERT_TRUE(fake::AwaitPending(1));
  // By the time the watcher's post is pending, the viewer has been reaped, so its record shows the
  // termination.
  EXPECT_TRUE(Terminated(viewer));
  fake::Drain();
  const std::vector<std::string> types = Types(*window);
  // Running the pending post with the window open shows that the window itself drops the close
  // report, not the shell.
  EXPECT_EQ(std::count(types.begin(), types.end(), "app-closed"), 0);
  EXPECT_TRUE(HelpWindowOpen("c1"));
}

// The helped party's end of the terminal channel: a loopback listener that,
// once the keys are agreed, takes one record from the console and answers
// with one. The console connects as soon as it starts; the kernel holds the
// connection and its record until then.
class ChannelPeer {
 public:
  // Binding to port zero on loopback lets the kernel choose a free port, and getsockname reads it
  // back. A backlog of one is enough for the console's single connection.
  ChannelPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The && chain stops at the first failing call. ok_ is true only if every socket step
    // succeeded.
    ok_ = listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listen_, 1) == 0 && ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    // If any step failed, addr may still hold port zero, which callers must not use unless ok() is
    // true.
    port_ = ntohs(addr.sin_port);
  }
  // The thread uses listen_, so it is joined before the socket is closed.
  ~ChannelPeer() {
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  ChannelPeer(const ChannelPeer&) = delete;
  ChannelPeer& operator=(const ChannelPeer&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  // serve sets up the host side with the agreed keys and connection id, then handles one
  // connection on a thread. It returns false only when the channel cannot be set up, in which case
  // no thread starts.
  bool serve(const stream::SessionKeys& keys, uint32_t connId) {
    std::string error;
    if (!channel_.init(keys, connId, tessant::term::Channel::Side::kHost, error)) return false;
    thread_ = std::thread([this] {
      pollfd p{listen_, POLLIN, 0};
      // Each wait is limited to 20 seconds (poll here, the receive timeout below), so a console
      // that never connects or never writes cannot hang the test.
      if (::poll(&p, 1, 20000) != 1) return;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval tv{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      uint32_t n = 0;
      // Each record is a four-byte length in network order followed by the sealed bytes. Lengths
      // above the channel's overhead plus its largest body are not read.
      if (::recv(fd, &n, 4, MSG_WAITALL) == 4 && ntohl(n) <= tessant::term::kRecordOverhead + tessant::term::kMaxBody) {
        std::string record(ntohl(n), '\0');
        if (::recv(fd, record.data(), record.size(), MSG_WAITALL) == static_cast<ssize_t>(record.size())) {
          tessant::term::Kind kind = 0;
          // receivedKind_ stays -1 unless the record opens under the agreed keys.
          if (channel_.open(record, kind, received_)) receivedKind_ = kind;
        }
      }
      // The reply is sent even if the console's record failed to open, so the console's own run
      // can finish either way.
      const std::string sealed = channel_.seal(2, "hello from the helped party");
      const uint32_t length = htonl(static_cast<uint32_t>(sealed.size()));
      ::send(fd, &length, 4, MSG_NOSIGNAL);
      ::send(fd, sealed.data(), sealed.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
    return true;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& received() const { return received_; }
  int receivedKind() const { return receivedKind_; }

 private:
  tessant::term::Channel channel_;
  int listen_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::string received_;
  int receivedKind_ = -1;
  std::thread thread_;
};

// The console is pointed at the peer's port through the environment. The peer needs the agreed
// keys, which exist only after the reveal, so serve comes last. The kernel queues the console's
// connection and record until the thread accepts it.
TEST_F(HelpWindowTest, ConsoleRunsTheTerminalChannelAgainstTheHelpedParty) {
  ChannelPeer peer;
  ASSERT_TRUE(peer.ok());
  ::setenv("PELLORA_FAKE_PEER", std::to_string(peer.port()).c_str(), 1);
  fake::FakeWindow* window = Open(Request());
  HelpedParty party;
  ASSERT_NO_FATAL_FAILURE(party.start(*window, Value(), "term", "pipe-1"));
  ASSERT_NO_FATAL_FAILURE(party.reveal(*window));
  // The keys and connection id are the ones the window also wrote into the console's launch file.
  ASSERT_TRUE(peer.serve(party.agreement().keys(), party.agreement().connId()));
  ASSERT_TRUE(WaitFor([&] { return Types(*window).back() == "app-closed"; }));
  peer.join();
  // The console sent one record of kind 1 and recorded the peer's kind 2 reply, so both directions
  // of the channel were checked.
  EXPECT_EQ(peer.received(), "hello from the console");
  EXPECT_EQ(peer.receivedKind(), 1);
  const std::vector<Value> consoles = Records("pellora-console");
  ASSERT_EQ(consoles.size(), 1u);
  EXPECT_EQ(consoles[0].get("received").asString(), "hello from the helped party") << consoles[0].dump();
  EXPECT_EQ(consoles[0].get("receivedKind").asInt64(), 2);
}

// HelpCookieFor takes the cookie domain from the service URL: lower-cased, without brackets, user
// info, port or path. It marks the cookie secure only for https, and sets the expiry from now plus
// the lifetime.
TEST(HelpCookieTest, DomainSecureAndExpiry) {
  constexpr int64_t kNow = 1800000000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Row {
    const char* base;
    int64_t lifetime;
    int64_t now;
    bool ok;
    const char* domain;
    bool secure;
    int64_t expiry;
  };
  // The kMax lifetime row shows the lifetime is capped at 400 days before it is added to now.
  // Adding 100 to kMax - 50 would overflow, and that row fails. A zero or negative lifetime fails,
  // as does an empty, unclosed or empty-bracket host.
  const std::vector<Row> rows = {
      {"https://help.example:8443", 43200, kNow, true, "help.example", true, kNow + 43200},
      {"http://127.0.0.1:8080", 60, kNow, true, "127.0.0.1", false, kNow + 60},
      {"https://Help.Example", 1, kNow, true, "help.example", true, kNow + 1},
      {"https://[2001:db8::1]:8443", 10, kNow, true, "2001:db8::1", true, kNow + 10},
      {"http://[::1]", 10, kNow, true, "::1", false, kNow + 10},
      {"https://user:pw@help.example:8443", 10, kNow, true, "help.example", true, kNow + 10},
      {"https://help.example/m", 10, kNow, true, "help.example", true, kNow + 10},
      {"help.example:8443", 10, kNow, true, "help.example", false, kNow + 10},
      {"https://help.example", 0, kNow, false, "", false, 0},
      {"https://help.example", -5, kNow, false, "", false, 0},
      {"https://help.example", kMax, kNow, true, "help.example", true, kNow + 400LL * 24 * 3600},
      {"https://help.example", 100, kMax - 50, false, "", false, 0},
      {"https://", 10, kNow, false, "", false, 0},
      {"https://[2001:db8::1", 10, kNow, false, "", false, 0},
      {"https://:8443", 10, kNow, false, "", false, 0},
      {"https://[]:8443", 10, kNow, false, "", false, 0},
  };
  for (const Row& r : rows) {
    HelpCookie cookie;
    // When the call fails, the cookie's fields are not checked.
    ASSERT_EQ(HelpCookieFor(r.base, r.lifetime, r.now, cookie), r.ok) << r.base << " " << r.lifetime;
    if (!r.ok) continue;
    EXPECT_EQ(cookie.domain, r.domain) << r.base;
    EXPECT_EQ(cookie.secure, r.secure) << r.base;
    EXPECT_EQ(cookie.expiry, r.expiry) << r.base;
  }
}

// The sign-in against a help service on loopback HTTP with a stored token.
class HelpSignInTest : public HelpWindowTest {
 protected:
  // The stored token must be in the memory keyring before account::Load reads it, and curl must
  // exist, because the sign-in runs through it.
  void SetUp() override {
    HelpWindowTest::SetUp();
    const std::string curl = lx::FindProgram("curl");
    if (curl.empty()) GTEST_SKIP() << "curl is not installed on this machine; the sign-in needs it";
    lxc::keyring::SetBackend(&keyring_);
    service_ = std::make_unique<testgate::TestGate>(false, false);
    ASSERT_TRUE(service_->started()) << service_->startError();
    base_ = "http://127.0.0.1:" + std::to_string(service_->port());
    account::SetTestOverrides("", "", curl);
    ASSERT_TRUE(keyring_.store("account-token", "Account token", "the-token"));
    account::Load();
  }
  // The base fixture's teardown runs first, then the service is destroyed and the test settings
  // and keyring backend are cleared.
  void TearDown() override {
    HelpWindowTest::TearDown();
    service_.reset();
    account::SetTestOverrides("", "", "");
    lxc::keyring::SetBackend(nullptr);
  }
  // Answer replaces the service's route, so each call sets the reply to every later sign-in.
  // delayMs holds back the answer.
  void Answer(const Value& reply, int delayMs = 0) {
    service_->setRoute("/api/master/token-login", [reply, delayMs](const testgate::Request&) {
      testgate::Response response = testgate::Response::Json(reply);
      response.delayMs = delayMs;
      return response;
    });
  }
  // An empty session leaves the member out entirely, which is how the "no session" row is built.
  static Value Reply(bool ok, const std::string& session, int64_t maxAge) {
    Value v = Value::Object();
    v.set("ok", ok);
    if (!session.empty()) v.set("session", session);
    v.set("maxAge", maxAge);
    return v;
  }
  fake::FakeWindow* OpenService() { return Open(HelpRequest{"c1", "Anna", "", base_, "en"}); }
  // Count tallies how many posts to the page have the given type.
  static size_t Count(const fake::FakeWindow& window, const std::string& type) {
    const std::vector<std::string> types = Types(window);
    return static_cast<size_t>(std::count(types.begin(), types.end(), type));
  }

  lxc::keyring::MemoryKeyring keyring_;
  std::unique_ptr<testgate::TestGate> service_;
  std::string base_;
};

// Both sign-ins are answered only after the service replies, each with "signedin". The cookie's
// expiry must lie between the time before and the time after the requests, each plus the lifetime.
TEST_F(HelpSignInTest, StoresTheSessionCookieAndAnswersEachRequest) {
  Answer(Reply(true, "session-value", 43200));
  fake::FakeWindow* window = OpenService();
  const int64_t before = UnixNow();
  ASSERT_TRUE(window->pagePost(R"({"t":"signin"})"));
  ASSERT_TRUE(window->pagePost(R"({"t":"signin"})"));
  EXPECT_TRUE(window->posted.empty()) << "nothing before the service has answered";
  ASSERT_TRUE(WaitFor([&] { return Count(*window, "signedin") == 2; }));
  const int64_t after = UnixNow();
  const std::vector<fake::Cookie> cookies = fake::Cookies();
  ASSERT_EQ(cookies.size(), 1u);  // the second replaced the first
  EXPECT_EQ(cookies[0].name, "ts_s");
  EXPECT_EQ(cookies[0].value, "session-value");
  EXPECT_EQ(cookies[0].domain, "127.0.0.1");
  EXPECT_FALSE(cookies[0].secure);
  EXPECT_GE(cookies[0].expiry, before + 43200);
  EXPECT_LE(cookies[0].expiry, after + 43200);
  const std::vector<testgate::Request> requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("the-token"), std::string::npos);
  // The request carries the stored token in its body, and its Origin header is the service's own
  // base URL.
  EXPECT_EQ(requests[0].header("Origin"), base_);
}

TEST_F(HelpSignInTest, FailuresAnswerNoSignInAndStoreNothing) {
  struct Row {
    const char* name;
    Value reply;
  };
  const std::vector<Row> rows = {
      {"refused", Reply(false, "", 43200)},
      {"no session", Reply(true, "", 43200)},
      {"expired", Reply(true, "session-value", 0)},
      {"negative lifetime", Reply(true, "session-value", -1)},
  };
  fake::FakeWindow* window = OpenService();
  // The page's posts add up across rows, so row i is done when i + 1 "nosignin" answers have
  // arrived.
  for (size_t i = 0; i < rows.size(); ++i) {
    Answer(rows[i].reply);
    ASSERT_TRUE(window->pagePost(R"({"t":"signin"})"));
    ASSERT_TRUE(WaitFor([&] { return Count(*window, "nosignin") == i + 1; })) << rows[i].name;
    EXPECT_TRUE(fake::Cookies().empty()) << rows[i].name;
  }
  EXPECT_EQ(Count(*window, "signedin"), 0u);
}

// The route never answers and holds the connection open. The sign-in can only end when EndWorkers
// stops the running request.
TEST_F(HelpSignInTest, TheEndCutsARunningSignInShort) {
  testgate::Response silent;
  silent.silent = true;
  silent.ending = testgate::Ending::HoldOpen;
  service_->setRoute("/api/master/token-login", [silent](const testgate::Request&) { return silent; });
  fake::FakeWindow* window = OpenService();
  ASSERT_TRUE(window->pagePost(R"({"t":"signin"})"));
  // Waiting for the request to reach the service ensures EndWorkers cuts a request that is really
  // running.
  ASSERT_TRUE(service_->waitForRequests(1, 60000));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(EndWorkers());
  // curl's own limit is 20 s: anything well below it shows the cut.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
            10000);
  fake::Drain();
  // The cut sign-in still answers the page, with "nosignin", and stores no cookie.
  EXPECT_EQ(Types(*window), std::vector<std::string>{"nosignin"});
  EXPECT_TRUE(fake::Cookies().empty());
}

TEST_F(HelpSignInTest, AfterTheEndASignInIsRefusedAtOnce) {
  Answer(Reply(true, "session-value", 43200));
  fake::FakeWindow* window = OpenService();
  ASSERT_TRUE(EndWorkers());
  // Once the workers have ended, the refusal is posted at once, before any drain, and no
  // connection to the service is made.
  ASSERT_TRUE(window->pagePost(R"({"t":"signin"})"));
  EXPECT_EQ(Types(*window), std::vector<std::string>{"nosignin"});
  fake::Drain();
  EXPECT_EQ(service_->connectionCount(), 0u);
  EXPECT_TRUE(fake::Cookies().empty());
}

TEST_F(HelpSignInTest, ClosingDuringTheSignInSendsAndStoresNothing) {
  // The 300 ms delay lets the window close before the service answers the sign-in.
  Answer(Reply(true, "session-value", 43200), 300);
  fake::FakeWindow* window = OpenService();
  ASSERT_TRUE(window->pagePost(R"({"t":"signin"})"));
  EXPECT_TRUE(window->posted.empty());
  window->close();
  fake::Drain();
  EXPECT_FALSE(HelpWindowOpen("c1"));
  // The request still reaches the service after the close. The worker's answer then arrives with
  // no window left to post to.
  ASSERT_TRUE(service_->waitForRequests(1, 20000));
  // The worker's answer arrives and finds no window (the shell has deleted
  // it: a post to it would be a use after free, which ASan reports).
  ASSERT_TRUE(fake::AwaitPending(1)) << "the sign-in's answer never came";
  fake::Drain();
  EXPECT_TRUE(fake::Cookies().empty());
  EXPECT_EQ(events_, (std::vector<Event>{{"closed", "c1", "", ""}}));
}

}  // namespace
}  // namespace pl::clientui::test
