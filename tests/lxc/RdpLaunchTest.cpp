// FreeRDP discovery, its command line, and launches of the stand-in FreeRDP:
// the password reaches standard input and nothing else, the log is private,
// the exit code arrives however the program ends.
#include "lxc/RdpLaunch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/fakefreerdp/FakeFreeRdpHarness.h"

namespace pl::lxc {
namespace {

using pl::test::FakeFreeRdpDir;
using pl::test::FakeRecord;
using pl::test::ReadText;
using pl::test::Sha256Hex;

// Baseline session shared by the argument and launch tests: the 1280x800 size becomes
// "/size:1280x800", the label "Office PC" becomes the window title, and clipboard is on while
// sound, microphone and drives are off, so "/sound", "/microphone" and "/drive:" appear only where
// a test turns them on.
Session TestSession() {
  Session s;
  s.id = "0123456789abcdef";
  s.label = "Office PC";
  s.host = "office.example";
  s.username = "alice";
  s.fullscreen = false;
  s.screenWidth = 1280;
  s.screenHeight = 800;
  s.playSound = false;
  s.redirectClipboard = true;
  s.redirectMicrophone = false;
  s.redirectDrives = false;
  return s;
}

// Pins the exact vector and its order: program path first, then target, user, domain, the stdin
// password switch and the certificate switch; extraArgs come last, after "/log-level:WARN". With
// major 2 the certificate switch is "/cert-tofu".
TEST(RdpArgs, WholeCommandLineInOrder) {
  FreeRdpInfo info{"/usr/bin/xfreerdp", 2, "2.11.7"};
  LaunchOptions o;
  o.session = TestSession();
  o.session.domain = "CORP";
  o.session.playSound = true;
  o.session.redirectMicrophone = true;
  o.host = "office.example";
  o.port = 3390;
  o.extraArgs = {"/gfx", "/bpp:16"};
  const std::vector<std::string> expected = {
      "/usr/bin/xfreerdp", "/v:office.example:3390", "/u:alice",          "/d:CORP",
      "/from-stdin:force", "/cert-tofu",            "/title:Pellora - Office PC",
      "/size:1280x800",    "/dynamic-resolution",   "+clipboard",         "/sound",
      "/microphone",       "/network:auto",         "+auto-reconnect",    "/log-level:WARN",
      "/gfx",              "/bpp:16"};
  EXPECT_EQ(BuildFreeRdpArgs(info, o), expected);
}

// Each case starts from TestSession with host "office.example", applies its change, then checks
// that every present argument appears exactly and that no argument matches an absent one.
TEST(RdpArgs, CasesByOption) {
  struct Case {
    const char* name;
    int major;
    std::function<void(LaunchOptions&)> change;
    std::vector<std::string> present;
    // Exact arguments, or prefixes where they end with ':'.
    std::vector<std::string> absent;
  };
  // Worked cases: an IPv6 host gets brackets before ":port"; digest "AB12" is lowercased and split
  // into pairs as "ab:12", and an odd "ABCDE" keeps its last single character as "ab:cd:e";
  // 300x200 is raised to 640x480; an empty label makes the title use the host.
  const std::vector<Case> cases = {
      {"ipv6 target", 3, [](LaunchOptions& o) { o.host = "2001:db8::5"; o.port = 3389; },
       {"/v:[2001:db8::5]:3389"}, {}},
      {"tunnel target", 3, [](LaunchOptions& o) { o.host = "127.0.0.1"; o.port = 40123; },
       {"/v:127.0.0.1:40123"}, {}},
      {"even digest", 3, [](LaunchOptions& o) { o.certSha256 = "AB12"; },
       {"/cert:fingerprint:sha256:ab:12"}, {"/cert:tofu", "/cert-tofu"}},
      {"odd digest", 2, [](LaunchOptions& o) { o.certSha256 = "ABCDE"; },
       {"/cert:fingerprint:sha256:ab:cd:e"}, {"/cert:tofu", "/cert-tofu"}},
      {"tofu v3", 3, [](LaunchOptions&) {}, {"/cert:tofu"}, {"/cert-tofu", "/cert:fingerprint:"}},
      {"tofu v2", 2, [](LaunchOptions&) {}, {"/cert-tofu"}, {"/cert:tofu", "/cert:fingerprint:"}},
      {"small window", 3, [](LaunchOptions& o) { o.session.screenWidth = 300; o.session.screenHeight = 200; },
       {"/size:640x480"}, {"/f"}},
      {"full screen", 3, [](LaunchOptions& o) { o.session.fullscreen = true; }, {"/f"}, {"/size:"}},
      {"empty label", 3, [](LaunchOptions& o) { o.session.label.clear(); }, {"/title:Pellora - office.example"}, {}},
      {"no user or domain", 3, [](LaunchOptions& o) { o.session.username.clear(); }, {}, {"/u:", "/d:"}},
      {"no clipboard", 3, [](LaunchOptions& o) { o.session.redirectClipboard = false; }, {"-clipboard"},
       {"+clipboard"}},
      {"ignored redirections", 3,
       [](LaunchOptions& o) {
         // These three flags are set, yet the expected absent list shows that none of them
         // produces an argument.
         o.session.useAllMonitors = true;
         o.session.redirectPrinters = true;
         o.session.redirectSmartcards = true;
       },
       {}, {"/multimon", "/printer", "/smartcard", "/sound", "/microphone", "/drive:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions o;
    o.session = TestSession();
    o.host = "office.example";
    // Set only so that the check on each argument below can prove the password never reaches the
    // command line.
    o.password.assign("never-an-argument");
    c.change(o);
    // versionText is left empty; the cases vary only the major version.
    const auto args = BuildFreeRdpArgs(FreeRdpInfo{"/x/xfreerdp", c.major, ""}, o);
    for (const auto& want : c.present) EXPECT_NE(std::find(args.begin(), args.end(), want), args.end()) << want;
    for (const auto& arg : args) {
      for (const auto& a : c.absent) {
        // rfind(a, 0) returns 0 only when arg starts with a, so this asserts that no argument
        // begins with the prefix.
        if (a.back() == ':') {
          EXPECT_NE(arg.rfind(a, 0), 0u) << arg;
        } else {
          EXPECT_NE(arg, a);
        }
      }
      EXPECT_EQ(arg.find("never-an-argument"), std::string::npos);
    }
  }
}

// With HOME set, the home folder is shared as "/drive:home,<HOME>"; with HOME unset or empty, no
// argument starting with "/drive" is built at all.
TEST(RdpArgs, HomeDriveNeedsHome) {
  LaunchOptions o;
  o.session = TestSession();
  o.session.redirectDrives = true;
  o.host = "h";
  // The pointer from getenv may not survive the setenv calls below, so its text is copied into
  // home before HOME is changed.
  const char* saved = std::getenv("HOME");
  const std::string home = saved ? saved : "";
  setenv("HOME", "/home/alice", 1);
  auto args = BuildFreeRdpArgs(FreeRdpInfo{"/x", 3, ""}, o);
  EXPECT_NE(std::find(args.begin(), args.end(), "/drive:home,/home/alice"), args.end());
  unsetenv("HOME");
  args = BuildFreeRdpArgs(FreeRdpInfo{"/x", 3, ""}, o);
  for (const auto& a : args) EXPECT_NE(a.rfind("/drive", 0), 0u) << a;
  setenv("HOME", "", 1);
  args = BuildFreeRdpArgs(FreeRdpInfo{"/x", 3, ""}, o);
  for (const auto& a : args) EXPECT_NE(a.rfind("/drive", 0), 0u) << a;
  if (saved) setenv("HOME", home.c_str(), 1);
}

// The cases show the word after "version " being taken up to whitespace; major is its leading
// digits, or 0 when it starts with something else ("x1"); "versions" does not match, so the later
// "version 4.1" wins.
TEST(RdpVersion, ParsesTheVersionWord) {
  struct Case {
    const char* output;
    const char* text;
    int major;
  };
  const Case cases[] = {
      {"This is FreeRDP version 2.11.7 (2.11.7)\n", "2.11.7", 2},
      {"This is FreeRDP version 3.5.0\nBuild config\n", "3.5.0", 3},
      {"version 10.0", "10.0", 10},
      {"FreeRDP without a number\n", "", 0},
      {"version x1 y", "x1", 0},
      {"version ", "", 0},
      {"versions 3 and version 4.1\n", "4.1", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // Sentinels prove the parser overwrites both outputs even when nothing is found, leaving ""
    // and 0.
    std::string text = "unset";
    int major = -1;
    ParseFreeRdpVersion(c.output, text, major);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(major, c.major);
  }
}

// Each byte that is not an ASCII letter or digit becomes one '_': "../../etc/passwd" (16 bytes)
// becomes "______etc_passwd", and a two-byte UTF-8 character becomes "__"; an empty id becomes
// "session".
TEST(SafeFileStem, ReplacesAllButLettersAndDigits) {
  EXPECT_EQ(SafeFileStem("0123abcdEF"), "0123abcdEF");
  EXPECT_EQ(SafeFileStem("a/b c"), "a_b_c");
  EXPECT_EQ(SafeFileStem("../../etc/passwd"), "______etc_passwd");
  EXPECT_EQ(SafeFileStem(""), "session");
  EXPECT_EQ(SafeFileStem("\xc3\xa9"), "__");
}

class RdpLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // fake.ready() fails when the environment variable does not name the program, so every launch
    // test stops here instead of running something else.
    ASSERT_TRUE(fake.ready()) << "PL_TEST_FAKE_FREERDP must name the stand-in FreeRDP";
    // The machine's own FreeRDP must never be picked up by accident.
    SetFreeRdpFallbacksForTesting({});
  }
  void TearDown() override {
    // Undone after each test so a later test's discovery does not inherit this test's choice or
    // fallback list.
    unsetenv("PELLORA_FREERDP");
    ResetFreeRdpFallbacksForTesting();
  }

  // logPath lies inside the fake's own folder and is derived from the session id through
  // SafeFileStem, the same way the launch tests expect.
  LaunchOptions options(const std::string& password = "p@ss w0rd") const {
    LaunchOptions o;
    o.session = TestSession();
    o.host = "127.0.0.1";
    o.port = 3389;
    o.password.assign(password);
    o.logPath = fake.dir() + "/freerdp-" + SafeFileStem(o.session.id) + ".log";
    return o;
  }

  // Launches and waits for the exit code through the callback.
  int launchAndWait(const LaunchOptions& o, LaunchResult& result) {
    // The promise is shared with the callback so it stays alive if the waiting thread reports
    // after this function has already returned on timeout.
    auto done = std::make_shared<std::promise<int>>();
    auto code = done->get_future();
    result = LaunchFreeRdp(o, [done](int c) { done->set_value(c); });
    // -1000 (nothing started) and -2000 (no exit within 30 seconds) are negative, so they cannot
    // be confused with a real exit code such as 127 or 128 + signal.
    if (result.pid <= 0) return -1000;
    if (code.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return -2000;
    return code.get();
  }

  FakeFreeRdpDir fake;
};

// Where the program gives no version answer ("none"), the cases show the major coming from the
// file name alone: names with a 3 (sdl-freerdp3, xfreerdp3) give 3, others give 2, and the text
// stays empty.
TEST_F(RdpLaunchTest, FindsByVersionAnswerOrByName) {
  struct Case {
    const char* name;
    const char* version;
    int major;
    const char* text;
  };
  const Case cases[] = {
      {"xfreerdp", "3.5.0", 3, "3.5.0"},
      {"xfreerdp", "2.11.7", 2, "2.11.7"},
      {"sdl-freerdp3", "none", 3, ""},
      {"xfreerdp", "none", 2, ""},
      // Only the file name counts, not the folders above it.
      {"freerdp-3/xfreerdp", "none", 2, ""},
      {"freerdp-2/xfreerdp3", "none", 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.version);
    // install may place the program under subfolders, as in "freerdp-3/xfreerdp", so the folder
    // names can be checked as ignored.
    const std::string path = fake.install(c.name, std::string("version=") + c.version + "\n");
    setenv("PELLORA_FREERDP", path.c_str(), 1);
    const FreeRdpInfo info = FindFreeRdp();
    EXPECT_EQ(info.path, path);
    EXPECT_EQ(info.major, c.major);
    EXPECT_EQ(info.versionText, c.text);
  }
}

TEST_F(RdpLaunchTest, CandidateOrder) {
  const std::string first = fake.install("first-freerdp", "version=3.0.0\n");
  const std::string second = fake.install("second-freerdp", "version=2.0.0\n");
  // The first fallback does not exist, so the search must skip it and land on second.
  SetFreeRdpFallbacksForTesting({fake.dir() + "/missing", second});
  setenv("PELLORA_FREERDP", first.c_str(), 1);
  EXPECT_EQ(FindFreeRdp().path, first);
  // An unset, empty or unknown choice falls through to the fixed names.
  unsetenv("PELLORA_FREERDP");
  EXPECT_EQ(FindFreeRdp().path, second);
  setenv("PELLORA_FREERDP", "", 1);
  EXPECT_EQ(FindFreeRdp().path, second);
  setenv("PELLORA_FREERDP", "no-such-freerdp-program", 1);
  EXPECT_EQ(FindFreeRdp().path, second);
  // With no choice and no fallbacks, discovery returns an empty path, major 0 and empty text.
  SetFreeRdpFallbacksForTesting({});
  const FreeRdpInfo none = FindFreeRdp();
  EXPECT_TRUE(none.path.empty());
  EXPECT_EQ(none.major, 0);
  EXPECT_TRUE(none.versionText.empty());
}

TEST_F(RdpLaunchTest, PasswordOnlyOnStandardInput) {
  // out= makes the program write a record of its pid, arguments, environment, stdin digest and
  // open descriptors; exit=7 sets its exit code.
  const std::string path = fake.install("xfreerdp", "version=3.5.0\nout=" + fake.recordPath() + "\nexit=7\n");
  setenv("PELLORA_FREERDP", path.c_str(), 1);
  // The password ends in two non-ASCII bytes, so the digest check shows the bytes are passed
  // through unchanged.
  const std::string password = "p@ss w0rd \xc3\xa9";
  LaunchOptions o = options(password);
  LaunchResult result;
  EXPECT_EQ(launchAndWait(o, result), 7);
  EXPECT_TRUE(result.error.empty()) << result.error;

  FakeRecord rec;
  ASSERT_TRUE(FakeFreeRdpDir::read(fake.recordPath(), rec));
  EXPECT_EQ(rec.pid, result.pid);
  // Standard input must hold exactly the password followed by one newline.
  EXPECT_EQ(rec.stdinSha256, Sha256Hex(password + "\n"));
  // Rebuilding with major 3 and "3.5.0" checks that the launch used the version discovery reported
  // for this program.
  EXPECT_EQ(rec.args, BuildFreeRdpArgs(FreeRdpInfo{path, 3, "3.5.0"}, o));
  for (const auto& a : rec.args) EXPECT_EQ(a.find("p@ss"), std::string::npos) << a;
  for (const auto& e : rec.env) EXPECT_EQ(e.find("p@ss"), std::string::npos) << e;
  // A group of its own, and no descriptor but the three standard ones.
  EXPECT_EQ(rec.pgid, rec.pid);
  EXPECT_EQ(rec.fds, "0,1,2");

  struct stat st {};
  ASSERT_EQ(::stat(o.logPath.c_str(), &st), 0);
  // Only the owner may read or write the log, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string log = ReadText(o.logPath);
  EXPECT_NE(log.find("stand-in FreeRDP starting"), std::string::npos) << log;
  EXPECT_NE(log.find("stand-in FreeRDP diagnostics"), std::string::npos) << log;
  EXPECT_EQ(log.find("p@ss"), std::string::npos);
}

TEST_F(RdpLaunchTest, ExitCodesBySignalAndFailedExec) {
  // hold=1 keeps the program running until it is signalled, so the exit can only come from kill.
  const std::string path = fake.install("xfreerdp", "version=3.5.0\nhold=1\n");
  setenv("PELLORA_FREERDP", path.c_str(), 1);
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    LaunchOptions o = options();
    const std::string record = fake.dir() + "/record-" + std::to_string(sig);
    // A record path per signal, so the second loop cannot read the first loop's record.
    o.extraArgs = {"/pellora-test-out:" + record};
    auto done = std::make_shared<std::promise<int>>();
    auto code = done->get_future();
    LaunchResult r = LaunchFreeRdp(o, [done](int c) { done->set_value(c); });
    ASSERT_GT(r.pid, 0) << r.error;
    FakeRecord rec;
    // Reading the record waits until the program has started, so the signal reaches a running
    // program.
    ASSERT_TRUE(FakeFreeRdpDir::read(record, rec));
    // The callback must not fire while the program is still running.
    EXPECT_EQ(code.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_EQ(::kill(r.pid, sig), 0);
    ASSERT_EQ(code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // A death by signal is reported as 128 + the signal: SIGTERM (15) gives 143, SIGKILL (9) gives
    // 137.
    EXPECT_EQ(code.get(), 128 + sig);
  }

  // A program that cannot be executed: started, then 127.
  const std::string broken = fake.dir() + "/broken-freerdp";
  // The file is marked executable but cannot be run, so the start itself succeeds and the failed
  // exec shows up only as exit code 127 with an empty error.
  std::ofstream(broken) << "not a program\n";
  ::chmod(broken.c_str(), 0755);
  setenv("PELLORA_FREERDP", broken.c_str(), 1);
  LaunchResult r;
  EXPECT_EQ(launchAndWait(options(), r), 127);
  EXPECT_TRUE(r.error.empty());
}

TEST_F(RdpLaunchTest, BlockingWaitWithoutCallback) {
  const std::string path = fake.install("xfreerdp", "version=3.5.0\nexit=3\n");
  setenv("PELLORA_FREERDP", path.c_str(), 1);
  // Without a callback no thread reaps the child; the caller must call WaitFreeRdp.
  LaunchResult r = LaunchFreeRdp(options(), nullptr);
  ASSERT_GT(r.pid, 0) << r.error;
  // The second wait returns -1 because the child has already been reaped.
  EXPECT_EQ(WaitFreeRdp(r.pid), 3);
  // Nothing left to wait for.
  EXPECT_EQ(WaitFreeRdp(r.pid), -1);
}

TEST_F(RdpLaunchTest, LogNeverFollowsALink) {
  const std::string path = fake.install("xfreerdp", "version=3.5.0\nout=" + fake.recordPath() + "\n");
  setenv("PELLORA_FREERDP", path.c_str(), 1);
  LaunchOptions o = options();
  const std::string victim = fake.dir() + "/victim";
  std::ofstream(victim) << "keep me\n";
  // A link at the log path pointing to another file: the launch must not write through it.
  ASSERT_EQ(::symlink(victim.c_str(), o.logPath.c_str()), 0);
  LaunchResult r;
  testing::internal::CaptureStderr();
  EXPECT_EQ(launchAndWait(o, r), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadText(victim), "keep me\n");
  // FreeRDP still ran, writing to the inherited streams.
  FakeRecord rec;
  EXPECT_TRUE(FakeFreeRdpDir::read(fake.recordPath(), rec));
  // The refusal is reported on stderr while FreeRDP runs with the inherited streams.
  EXPECT_NE(err.find("cannot be opened"), std::string::npos) << err;

  // An old log is replaced, and made private.
  ASSERT_EQ(::unlink(o.logPath.c_str()), 0);
  // 10000 'x' bytes, so any leftover of the old content would show in the new log.
  std::ofstream(o.logPath) << std::string(10000, 'x');
  ::chmod(o.logPath.c_str(), 0644);
  EXPECT_EQ(launchAndWait(o, r), 0);
  const std::string log = ReadText(o.logPath);
  EXPECT_EQ(log.find('x'), std::string::npos);
  EXPECT_NE(log.find("stand-in FreeRDP starting"), std::string::npos);
}

// SetUp emptied the fallbacks and nothing is chosen, so no candidate exists.
TEST_F(RdpLaunchTest, NothingStartsWithoutFreeRdp) {
  unsetenv("PELLORA_FREERDP");
  bool called = false;
  LaunchResult r = LaunchFreeRdp(options(), [&called](int) { called = true; });
  // pid 0 and an error, and the callback never runs.
  EXPECT_EQ(r.pid, 0);
  EXPECT_EQ(r.error, "no FreeRDP client");
  EXPECT_FALSE(called);
}

TEST_F(RdpLaunchTest, NoWaitingThreadEndsTheChild) {
  const std::string path = fake.install("xfreerdp", "version=3.5.0\nhold=1\nout=" + fake.recordPath() + "\n");
  setenv("PELLORA_FREERDP", path.c_str(), 1);
  // Makes the next creation of a waiting thread fail, so the launch must undo the start.
  FailRdpWaitThreadsForTesting(1);
  std::atomic<bool> called{false};
  LaunchResult r = LaunchFreeRdp(options(), [&called](int) { called = true; });
  EXPECT_EQ(r.pid, 0);
  EXPECT_EQ(r.error.rfind("cannot start the waiting thread: ", 0), 0u) << r.error;
  FakeRecord rec;
  // The record is written only if the child got far enough to run; if it did, kill(pid, 0) failing
  // shows it was ended and reaped.
  if (FakeFreeRdpDir::read(fake.recordPath(), rec, 2000)) {
    // It had started; now it is gone and reaped.
    EXPECT_NE(::kill(rec.pid, 0), 0);
  }
  // atomic because the callback would run on the waiting thread.
  EXPECT_FALSE(called.load());
}

// Six launches at once, each with its own password, log, record and exit code 10 + i.
TEST_F(RdpLaunchTest, ConcurrentLaunchesKeepTheirOwnInputAndExit) {
  const std::string path = fake.install("xfreerdp", "version=3.5.0\n");
  setenv("PELLORA_FREERDP", path.c_str(), 1);
  constexpr int kLaunches = 6;
  std::vector<std::thread> threads;
  std::vector<int> codes(kLaunches, -1);
  for (int i = 0; i < kLaunches; ++i) {
    // Each thread writes only codes[i]; the values are read only after every join.
    threads.emplace_back([this, i, &codes] {
      LaunchOptions o = options("password-" + std::to_string(i));
      o.logPath = fake.dir() + "/log-" + std::to_string(i);
      o.extraArgs = {"/pellora-test-out:" + fake.dir() + "/rec-" + std::to_string(i),
                     "/pellora-test-exit:" + std::to_string(10 + i)};
      LaunchResult r;
      codes[i] = launchAndWait(o, r);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kLaunches; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(codes[i], 10 + i);
    FakeRecord rec;
    ASSERT_TRUE(FakeFreeRdpDir::read(fake.dir() + "/rec-" + std::to_string(i), rec));
    EXPECT_EQ(rec.stdinSha256, Sha256Hex("password-" + std::to_string(i) + "\n"));
    // Only the three standard descriptors even with other launches under way, so no pipe of one
    // launch reaches another child.
    EXPECT_EQ(rec.fds, "0,1,2");
  }
}

}  // namespace
}  // namespace pl::lxc
