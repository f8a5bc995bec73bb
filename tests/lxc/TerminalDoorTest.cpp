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
#include "lxc/Fido2Authenticator.h"
#include "lxc/GateFailure.h"
#include "lxc/Keyring.h"
#include "lxc/MasterKey.h"
#include "lxc/Strings.h"
#include "tests/lxc/SecretsHarness.h"
#include "tests/lxc/SoftFido2Harness.h"
#include "tests/support/FreedMemoryWatch.h"

namespace pl::lxc {
namespace {

using test::Bytes;

constexpr int kWaitMs = 30000;  // generous: sanitizer builds derive keys slowly

// A child process running `body` on a fresh pseudo-terminal (a fork: it
// shares the test's keyring, lock directory and software keys); its report text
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
    pl::SecretString secret;
    bool tty = false;
    const bool ok = ReadSecret("Secret: ", secret, &tty);
    struct termios t;
    const bool echo = ::tcgetattr(0, &t) == 0 && (t.c_lflag & ECHO);
    return std::string(ok ? "1" : "0") + (tty ? "1" : "0") + (echo ? "1" : "0") + "|" + std::string(secret.view());
  });
  ASSERT_TRUE(child.waitFor("Secret: "));
  child.type("p@ss w0rd\r\n");
  EXPECT_EQ(child.finish(), "111|p@ss w0rd");
  EXPECT_EQ(child.screen().find("p@ss"), std::string::npos) << child.screen();
  EXPECT_TRUE(child.echoOn());
}

TEST_F(TerminalDoorTest, ALineLongerThanTheBufferIsRefusedNotCut) {
  PtyChild child([] {
    pl::SecretString first("untouched"), second;
    const bool a = ReadSecret("A: ", first, nullptr);
    const bool b = ReadSecret("B: ", second, nullptr);
    return std::string(a ? "1" : "0") + (b ? "1" : "0") + "|" + std::string(first.view()) + "|" +
           std::string(second.view());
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
      pl::SecretString secret;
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

// The whole terminal entry: the right password installs the master key and
// seals the secrets saved plain while it was away.
TEST_F(TerminalDoorTest, PassDoorInstallsTheKeyAndSealsPlainSecrets) {
  SaveThreeSessions();
  PtyChild child([] {
    const bool ok = PassDoor([](const std::string&) {});
    std::string report = std::string(ok ? "1" : "0") + "|" + HexEncode(MasterKey::get());
    for (const char* id : {"s1", "s2", "s3"}) {
      std::string stored;
      keyring::raw::Lookup(id, stored);
      report += std::string("|") + (MasterKey::isSealed(stored) ? "sealed" : "plain");
    }
    pl::SecretString secret;
    report += keyring::Lookup("s2", secret) ? "|" + std::string(secret.view()) : "|locked";
    return report;
  });
  ASSERT_TRUE(child.waitFor("Pellora entry password: "));
  child.type("right pass\n");
  EXPECT_EQ(child.finish(), "1|" + HexEncode(master_) + "|sealed|sealed|sealed|pw-s2");
}

// A password typed at the prompt, wrong once and then right, leaves no copy
// in any block freed on the way: the line read, the checks, the key
// installed and the plain secrets sealed.
TEST_F(TerminalDoorTest, ATypedPasswordLeavesNoCopyInFreedMemory) {
  const std::string password = "Marker-pw-7Q on the terminal";
  ASSERT_TRUE(Lock().save(test::PasswordRecord(password, master_)));
  SaveThreeSessions();
  PtyChild child([&password] {
    int copies = -1;
    bool ok = false;
    copies = pl::test::FreedCopiesOf(password, [&] { ok = PassDoor([](const std::string&) {}); });
    return std::string(ok ? "1" : "0") + "|" + std::to_string(copies);
  });
  ASSERT_TRUE(child.waitFor("Pellora entry password: "));
  child.type(password + "x\n");
  ASSERT_TRUE(child.waitForCount("Pellora entry password: ", 2));
  child.type(password + "\n");
  EXPECT_EQ(child.finish(), "1|0") << "the second number counts freed blocks that held the password";
}

// A bound key opened from the terminal: the PIN is asked there without
// echo, and every refusal is told with its key failure's text.
TEST_F(TerminalDoorTest, AKeyLockOpensWithTheBoundKeyAndItsPin) {
  softfido2::Env fido;
  fido.write("device = key0\npin = 1234\n");
  {
    Fido2Authenticator binder(nullptr, [](pl::SecretString& pin) {
      pin.assign("1234");
      return true;
    }, nullptr, nullptr);
    FidoError err;
    std::string error;
    ASSERT_TRUE(Lock().bindKey(binder, "blue key", master_, err, &error)) << error;
  }
  struct Row {
    const char* name;
    const char* device;
    std::string pin;  // typed with a line end; empty: end of input
    int failure;      // FidoError kind; None: opened
  } rows[] = {
      {"right PIN", "key0", "1234", FidoError::None},
      {"wrong PIN", "key0", "0000", FidoError::PinInvalid},
      {"another key", "key1", "1234", FidoError::NoCredential},
      {"end of input", "key0", "", FidoError::Cancelled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fido.write(std::string("device = ") + row.device + "\npin = 1234\n");
    PtyChild child(Confirm());
    ASSERT_TRUE(child.waitFor(Tr().keyPinPrompt + " "));
    child.type(row.pin.empty() ? "\x04" : row.pin + "\n");
    const std::string report = child.finish();
    if (!row.pin.empty()) EXPECT_EQ(child.screen().find(row.pin), std::string::npos) << child.screen();
    // No master key with a key lock, whatever the outcome.
    const bool opened = row.failure == FidoError::None;
    EXPECT_EQ(report.substr(0, 3), opened ? "1||" : "0||") << report;
    const std::string said = report.substr(3);
    EXPECT_EQ(said.rfind(Tr().entryKeyPrompt + ";", 0), 0u) << said;
    if (!opened) {
      FidoError err;
      err.kind = row.failure;
      const std::string told = DescribeFido(err) + ";";
      ASSERT_GE(said.size(), told.size());
      EXPECT_EQ(said.substr(said.size() - told.size()), told) << said;
    }
  }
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
