// The terminal prompts over a pseudo-terminal: each case runs the prompt in
// a child process whose controlling terminal is the pty's slave side, and
// types and reads on the master side as a user would.
#include "lxc/TerminalDoor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "foundation/Base64.h"
#include "lxc/AppLock.h"
#include "lxc/MasterKey.h"
#include "lxc/Strings.h"
#include "tests/lxc/SecretsHarness.h"

namespace pl::lxc {
namespace {

using test::Bytes;

constexpr int kWaitMs = 30000;  // generous: sanitizer builds derive keys slowly

// A child process running `body` on a fresh pseudo-terminal; its report text
// comes back through a pipe.
class PtyChild {
 public:
  explicit PtyChild(const std::function<std::string()>& body) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(master_);
      ::close(report[0]);
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      const std::string text = body();
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(report[1]);
    report_ = report[0];
  }
  ~PtyChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, report_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  // Reads the terminal's output until it holds `text`; false on timeout or
  // when the child closed the terminal first.
  bool waitFor(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (screen_.find(text) == std::string::npos) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      struct pollfd p {master_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      screen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `text` has shown `count` times.
  bool waitForCount(const std::string& text, int count) {
    while (Count(text) < count) {
      if (!readMore()) return false;
    }
    return true;
  }
  void type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), (ssize_t)text.size()); }
  // Waits for the child and returns its report.
  std::string finish() {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(report_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    drain();
    return out;
  }
  // Ends the child with a signal while it waits for input.
  void signal(int sig) {
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool echoOn() const {
    struct termios t;
    return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO);
  }
  const std::string& screen() const { return screen_; }

 private:
  int Count(const std::string& text) const {
    int n = 0;
    for (size_t at = screen_.find(text); at != std::string::npos; at = screen_.find(text, at + text.size())) ++n;
    return n;
  }
  // One more read from the terminal within the time limit.
  bool readMore() {
    struct pollfd p {master_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return false;
    char buf[512];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  void drain() {
    char buf[512];
    struct pollfd p {master_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      screen_.append(buf, static_cast<size_t>(n));
    }
  }

  int master_ = -1, slave_ = -1, report_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

class TerminalDoorTest : public test::SecretsTest {
 protected:
  void SetUp() override {
    test::SecretsTest::SetUp();
    ::setenv("PELLORA_LANG", "en", 1);
    ASSERT_TRUE(Lock().save(test::PasswordRecord("right pass", master_)));
  }
  // Runs ConfirmLock in the child: "result|key hex|message;message;..."
  std::function<std::string()> Confirm() {
    return [this] {
      AppLock lock = Lock();
      std::vector<uint8_t> key;
      std::string said;
      const bool ok = ConfirmLock(lock, key, [&](const std::string& m) { said += m + ";"; });
      return std::string(ok ? "1" : "0") + "|" + HexEncode(key) + "|" + said;
    };
  }
  void SetFailures(int failed) {
    AppLock::Record r;
    bool damaged = true;
    ASSERT_TRUE(Lock().load(r, damaged));
    r.failed = failed;
    ASSERT_TRUE(Lock().save(r));
  }

  const Bytes master_ = RandomBytes(32);
};

TEST_F(TerminalDoorTest, ReadsALineWithoutEchoAndRestoresTheTerminal) {
  PtyChild child([] {
    std::string secret;
    bool tty = false;
    const bool ok = ReadSecret("Secret: ", secret, &tty);
    struct termios t;
    const bool echo = ::tcgetattr(0, &t) == 0 && (t.c_lflag & ECHO);
    return std::string(ok ? "1" : "0") + (tty ? "1" : "0") + (echo ? "1" : "0") + "|" + secret;
  });
  ASSERT_TRUE(child.waitFor("Secret: "));
  child.type("p@ss w0rd\r\n");
  EXPECT_EQ(child.finish(), "111|p@ss w0rd");
  EXPECT_EQ(child.screen().find("p@ss"), std::string::npos) << child.screen();
  EXPECT_TRUE(child.echoOn());
}

TEST_F(TerminalDoorTest, ALineLongerThanTheBufferIsRefusedNotCut) {
  PtyChild child([] {
    std::string first = "untouched", second;
    const bool a = ReadSecret("A: ", first, nullptr);
    const bool b = ReadSecret("B: ", second, nullptr);
    return std::string(a ? "1" : "0") + (b ? "1" : "0") + "|" + first + "|" + second;
  });
  ASSERT_TRUE(child.waitFor("A: "));
  child.type(std::string(kMaxSecretLine, 'x') + "y\n");
  ASSERT_TRUE(child.waitFor("B: "));
  child.type(std::string(kMaxSecretLine, 'z') + "\n");  // exactly the longest line
  EXPECT_EQ(child.finish(), "01|untouched|" + std::string(kMaxSecretLine, 'z'));
  EXPECT_TRUE(child.echoOn());
}

TEST_F(TerminalDoorTest, EchoComesBackWhenASignalEndsThePrompt) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    PtyChild child([] {
      std::string secret;
      ReadSecret("Secret: ", secret, nullptr);
      return std::string("read");
    });
    ASSERT_TRUE(child.waitFor("Secret: "));
    ASSERT_FALSE(child.echoOn());
    child.signal(sig);
    EXPECT_TRUE(child.echoOn());
  }
}

TEST_F(TerminalDoorTest, TheRightPasswordOpensWithTheMasterKey) {
  PtyChild child(Confirm());
  ASSERT_TRUE(child.waitFor("Pellora entry password: "));
  child.type("right pass\n");
  EXPECT_EQ(child.finish(), "1|" + HexEncode(master_) + "|");
  EXPECT_EQ(child.screen().find("right pass"), std::string::npos);
}

TEST_F(TerminalDoorTest, ThreeWrongPasswordsGiveThreeMessages) {
  PtyChild child(Confirm());
  for (int i = 1; i <= 3; ++i) {
    // Each prompt shows only after the answer before it was judged.
    ASSERT_TRUE(child.waitForCount("Pellora entry password: ", i)) << i;
    child.type("wrong " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(child.finish(), "0||Wrong password.;Wrong password.;Wrong password.;");
  AppLock::Record r;
  bool damaged = true;
  ASSERT_TRUE(Lock().load(r, damaged));
  EXPECT_EQ(r.failed, 3);
  EXPECT_EQ(r.retryAt, 0);
}

TEST_F(TerminalDoorTest, TheFifthWrongPasswordInARowStartsTheWait) {
  SetFailures(4);  // four wrong answers in earlier runs
  PtyChild child(Confirm());
  ASSERT_TRUE(child.waitFor("Pellora entry password: "));
  child.type("wrong\n");
  EXPECT_EQ(child.finish(), "0||Wrong password. Too many wrong attempts. The next one in 30 s.;");

  // The next run shows the wait at once and asks nothing.
  PtyChild again(Confirm());
  const std::string report = again.finish();
  EXPECT_EQ(report.substr(0, 3), "0||");
  EXPECT_NE(report.find("Too many wrong attempts. The next one in "), std::string::npos) << report;
  EXPECT_EQ(again.screen().find("password"), std::string::npos) << again.screen();
}

TEST_F(TerminalDoorTest, EndOfInputEndsTheDialogueSilently) {
  PtyChild child(Confirm());
  ASSERT_TRUE(child.waitFor("Pellora entry password: "));
  child.type("\x04");  // ^D on an empty line
  EXPECT_EQ(child.finish(), "0||");
}

TEST_F(TerminalDoorTest, ADamagedLockFileSaysSo) {
  Write("applock.json", "{");
  PtyChild child(Confirm());
  EXPECT_EQ(child.finish(), "0||" + Tr().lockFileDamaged + ";");
}

TEST_F(TerminalDoorTest, WithoutATerminalAWrongPasswordEndsAtOnce) {
  // No controlling terminal: the prompt goes to standard error and the
  // answer comes from standard input.
  int in[2], report[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const auto body = Confirm();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(in[0], 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    const std::string text = body();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(report[1]);
  const std::string answers = "wrong\nright pass\n";
  ASSERT_EQ(::write(in[1], answers.data(), answers.size()), (ssize_t)answers.size());
  ::close(in[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(out, "0||Wrong password.;");
}

}  // namespace
}  // namespace pl::lxc
