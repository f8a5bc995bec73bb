#include "lxc/TerminalDoor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/Common.h"
#include "foundation/Spawn.h"
#include "foundation/UniqueFd.h"
#include "lxc/Fido2Authenticator.h"
#include "lxc/GateFailure.h"
#include "lxc/MasterKey.h"
#include "lxc/Strings.h"

namespace pl::lxc {
namespace {

constexpr const char* kHandOverFlag = "--master-key-fd";
// How long the console program waits for the hand-over pipe to deliver.
// The parent writes it whole before the child exists, so this bounds only a
// descriptor that is not what it claims to be.
constexpr int kHandOverWaitMs = 5000;

// The signals that end a program from the terminal; while echo is off each
// restores the terminal first, then takes its earlier course.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP};
constexpr size_t kSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

volatile sig_atomic_t g_echoFd = -1;
struct termios g_echoSaved;
struct sigaction g_previous[kSignalCount];

void RestoreOnSignal(int sig) {
  const int saved = errno;
  if (g_echoFd >= 0) ::tcsetattr(g_echoFd, TCSANOW, &g_echoSaved);
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kEndingSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  errno = saved;
  ::raise(sig);
}

// Echo off on `fd` for the life of the object, restored on every way out.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    struct termios t;
    if (::tcgetattr(fd, &t) != 0) return;
    saved_ = t;
    g_echoSaved = t;
    g_echoFd = fd;
    struct sigaction sa {};
    sa.sa_handler = RestoreOnSignal;
    ::sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kEndingSignals[i], &sa, &g_previous[i]);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    changed_ = ::tcsetattr(fd, TCSAFLUSH, &t) == 0;
  }
  ~EchoOff() {
    if (g_echoFd < 0) return;
    if (changed_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    g_echoFd = -1;
    for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  struct termios saved_ {};
  bool changed_ = false;
};

enum class LineRead { kLine, kEnd, kTooLong };

// One line, byte by byte so that nothing after it is consumed.
LineRead ReadLine(int fd, pl::SecretString& line) {
  char buf[kMaxSecretLine + 1];
  size_t n = 0;
  bool tooLong = false;
  bool any = false;
  while (true) {
    char c;
    const ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    any = true;
    if (c == '\n') break;
    if (n < kMaxSecretLine) {
      buf[n++] = c;
    } else {
      tooLong = true;  // the rest of the line is read and dropped
    }
  }
  LineRead result = LineRead::kEnd;
  if (tooLong) {
    result = LineRead::kTooLong;
  } else if (any) {
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n')) --n;
    line.assign(std::string_view(buf, n));
    result = LineRead::kLine;
  }
  SecureZero(buf, sizeof buf);
  return result;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text.remove_prefix(static_cast<size_t>(w));
  }
}

LineRead PromptAndRead(const std::string& prompt, pl::SecretString& secret, bool* hadTerminal) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (hadTerminal) *hadTerminal = tty >= 0;
  const int out = tty >= 0 ? tty : STDERR_FILENO;
  const int in = tty >= 0 ? tty : STDIN_FILENO;
  LineRead result;
  {
    // Echo goes off before the prompt shows, so nothing typed after the
    // prompt can ever be echoed.
    EchoOff echo(in);
    WriteAll(out, prompt);
    result = ReadLine(in, secret);
  }
  WriteAll(out, "\n");
  if (tty >= 0) ::close(tty);
  return result;
}

std::string Format(const std::string& format, int value) {
  char text[256];
  std::snprintf(text, sizeof text, format.c_str(), value);
  return text;
}

// The terminal's authenticator: status texts and the PIN prompt only.
bool AskKey(const AppLock& lock, const SayFn& say) {
  const Strings& tr = Tr();
  Fido2Authenticator authenticator(
      [&](const std::string& text) { say(text == "touch your key" ? tr.touchKeyStatus : text); },
      [&](pl::SecretString& pin) { return ReadSecret(tr.keyPinPrompt + " ", pin, nullptr); },
      nullptr, nullptr);
  FidoError err;
  const bool ok = lock.unlockWithKey(authenticator, err, nullptr);
  if (!ok) say(DescribeFido(err));
  return ok;
}

bool AskPassword(AppLock& lock, std::vector<uint8_t>& masterKey, const SayFn& say) {
  const Strings& tr = Tr();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int pending = lock.waitSeconds();
    if (pending > 0) {
      say(Format(tr.tooManyAttempts, pending));
      return false;
    }
    pl::SecretString password;
    bool hadTerminal = false;
    const LineRead read = PromptAndRead(tr.entryPasswordPrompt + " ", password, &hadTerminal);
    if (read == LineRead::kEnd) return false;
    int wait = 0;
    int result = AppLock::kWrongPassword;
    // An over-long line is refused as a wrong answer without being tried:
    // it cannot be the password, and cutting it could make it one.
    if (read == LineRead::kLine) result = lock.checkPassword(password.view(), wait, &masterKey);
    password.clear();
    if (result == AppLock::kOpened) return true;
    if (result == AppLock::kMustWait) {
      say(Format(tr.tooManyAttempts, wait));
      return false;
    }
    if (result == AppLock::kNoPasswordLock) return false;
    say(wait == 0 ? tr.wrongPassword : tr.wrongPassword + " " + Format(tr.tooManyAttempts, wait));
    if (wait > 0 || !hadTerminal) return false;
  }
  return false;
}

// Reads up to 32 bytes from a pipe, waiting at most kHandOverWaitMs in all.
// True when the channel was read to its end or to 32 bytes without error.
bool ReadHandOver(int fd, std::vector<uint8_t>& key) {
  key.assign(MasterKey::kKeySize, 0);
  size_t got = 0;
  bool ok = true;
  int64_t waited = 0;
  while (got < key.size()) {
    struct pollfd p {fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      waited += 100;
      if (waited >= kHandOverWaitMs) {
        ok = false;
        break;
      }
      continue;
    }
    if (ready < 0) {
      ok = false;
      break;
    }
    const ssize_t r = ::read(fd, key.data() + got, key.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  if (got < key.size()) SecureClear(key);
  return ok;
}

}  // namespace

bool ReadSecret(const std::string& prompt, pl::SecretString& secret, bool* hadTerminal) {
  return PromptAndRead(prompt, secret, hadTerminal) == LineRead::kLine;
}

bool ConfirmLock(AppLock& lock, std::vector<uint8_t>& masterKey, const SayFn& say) {
  SecureClear(masterKey);
  const AppLock::Info info = lock.info();
  if (info.damaged) {
    say(Tr().lockFileDamaged);
    return false;
  }
  if (info.kind == AppLock::kNone) return true;
  if (info.kind == AppLock::kKey) {
    say(Tr().entryKeyPrompt);
    return AskKey(lock, say);
  }
  return AskPassword(lock, masterKey, say);
}

bool PassDoor(const SayFn& say) {
  AppLock lock = AppLock::forClient();
  std::vector<uint8_t> key;
  const bool ok = ConfirmLock(lock, key, say);
  if (ok && !key.empty()) {
    pl::MutexLock hold(AppLock::ChangeMutex());
    MasterKey::set(key);
    lock.resealSecrets({}, key, nullptr);
  }
  SecureClear(key);
  if (!ok) LogWrite(LogLevel::WARN, "entry lock: not opened");
  return ok;
}

int HandDoorOver() {
  const AppLock::Info info = AppLock::forClient().info();
  if (!info.damaged && info.kind == AppLock::kNone) return -1;
  int fds[2];
  // Close-on-exec from the start: no program started by another thread may
  // ever hold the key's pipe; only SpawnWithHandOver passes it on.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<uint8_t> key = MasterKey::get();
  if (!key.empty()) WriteAll(fds[1], std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  SecureClear(key);
  ::close(fds[1]);
  return fds[0];
}

pid_t SpawnWithHandOver(const std::vector<std::string>& argv, size_t flagAt, std::string& error) {
  if (argv.empty()) {
    error = "no program";
    return -1;
  }
  const UniqueFd readEnd(HandDoorOver());
  std::vector<std::string> args = argv;
  SpawnOptions options;
  if (readEnd.valid()) {
    const auto at = args.begin() + static_cast<long>(std::min(flagAt, args.size()));
    args.insert(at, {kHandOverFlag, std::to_string(kHandOverFd)});
    options.handOverFd = readEnd.get();
    options.handOverAt = kHandOverFd;
  }
  SpawnedChild child;
  if (!SpawnProgram(args, options, child, error)) {
    if (child.startError != 0) error = std::strerror(child.startError);
    return -1;
  }
  return child.pid;
}

bool ConsoleDoor(std::vector<std::string>& args, const SayFn& say) {
  bool channel = false;
  std::vector<uint8_t> key;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != kHandOverFlag) continue;
    if (i + 1 == args.size()) {
      args.erase(args.begin() + static_cast<long>(i));
      break;
    }
    const int fd = std::atoi(args[i + 1].c_str());
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    // Standard input, output and error are never the hand-over's.
    if (fd < 3) break;
    struct stat st {};
    // Only a pipe carries a hand-over: any other readable descriptor at its
    // end (a file, /dev/null) would otherwise open a key lock unasked.
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) channel = ReadHandOver(fd, key);
    ::close(fd);
    break;
  }
  AppLock lock = AppLock::forClient();
  const AppLock::Info info = lock.info();
  if (!info.damaged) {
    if (info.kind == AppLock::kNone) {
      SecureClear(key);
      return true;
    }
    if (channel && info.kind == AppLock::kKey) {
      SecureClear(key);
      return true;
    }
    if (channel && info.kind == AppLock::kPassword && lock.keyMatches(key)) {
      MasterKey::set(key);
      SecureClear(key);
      return true;
    }
  }
  SecureClear(key);
  return PassDoor(say);
}

}  // namespace pl::lxc
