// The process runner: fork and execve with a fixed environment, one poll loop
// for standard input and the combined output, one deadline for everything,
// and the end signal beside them.
#include "foundation/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "foundation/Clock.h"
#include "foundation/Common.h"
#include "foundation/Secret.h"
#include "foundation/UniqueFd.h"

namespace pl::lx {

namespace {

constexpr const char* kSearchDirs[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/local/sbin", "/usr/local/bin"};
constexpr size_t kOutputCap = 4194303;  // keep appending while at most this much is held
constexpr size_t kChunk = 4096;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A close-on-exec pipe, each end in its owner.
bool OpenPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  readEnd.reset(ends[0]);
  writeEnd.reset(ends[1]);
  return true;
}

// Only async-signal-safe calls between fork and exec. outWrite < 0 keeps
// the inherited standard output and error; envp null keeps the environment.
[[noreturn]] void ExecChild(int inRead, int outWrite, const char* path, char* const* argv, char* const* envp,
                            bool newGroup = false) {
  // Move both ends above 2 first, so setting up 0, 1 and 2 cannot clobber
  // them; dup2 then clears close-on-exec on exactly these three.
  const int in = ::fcntl(inRead, F_DUPFD_CLOEXEC, 3);
  const int out = outWrite >= 0 ? ::fcntl(outWrite, F_DUPFD_CLOEXEC, 3) : -1;
  if (in < 0 || (outWrite >= 0 && out < 0)) ::_exit(127);
  if (::dup2(in, 0) < 0) ::_exit(127);
  if (out >= 0 && (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)) ::_exit(127);
  if (newGroup && ::setpgid(0, 0) != 0) ::_exit(127);
  // Nothing else of ours reaches the program, not even descriptors that some
  // library opened without close-on-exec.
  if (::close_range(3, ~0u, 0) != 0) {
    struct rlimit rl {};
    rlim_t limit = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < limit) {
      limit = rl.rlim_cur;
    }
    for (rlim_t fd = 3; fd < limit; ++fd) ::close(static_cast<int>(fd));
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (envp) {
    ::execve(path, argv, envp);
  } else {
    ::execv(path, argv);
  }
  ::_exit(127);
}

int StatusToCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Keeps a write to a pipe whose reader has gone from raising SIGPIPE against
// the process: the signal is blocked in this thread only, and one that this
// run caused is taken off the thread's pending set before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    ::sigemptyset(&pipe);
    ::sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    sigset_t pending;
    ::sigpending(&pending);
    wasPending_ = ::sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      ::sigpending(&pending);
      if (::sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe;
        ::sigemptyset(&pipe);
        ::sigaddset(&pipe, SIGPIPE);
        const struct timespec zero {};
        while (::sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool wasPending_ = false;
};

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : std::string();
  for (const char* dir : kSearchDirs) {
    std::string candidate = std::string(dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

RunResult Run(const std::vector<std::string>& argv, std::string_view input, int timeoutMs,
              const pl::EndSignal* end) {
  RunResult result;
  if (argv.empty()) return result;
  // After the end nothing new starts: such a child would only be killed.
  if (end != nullptr && end->fired()) {
    result.cancelled = true;
    return result;
  }
  const std::string path = FindProgram(argv[0]);
  if (path.empty()) {
    result.output = argv[0] + ": not found";
    return result;
  }

  // Everything the child needs is built before fork: no allocation after it.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  args.push_back(const_cast<char*>(path.c_str()));
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
  args.push_back(nullptr);
  static const char* const kEnv[] = {"PATH=/usr/sbin:/sbin:/usr/bin:/bin", "LANG=C", "LC_ALL=C", nullptr};

  UniqueFd inRead, inFd, outFd, outWrite;  // inFd and outFd stay with the parent
  if (!OpenPipe(inRead, inFd) || !OpenPipe(outFd, outWrite)) return result;

  SigpipeGuard sigpipe;
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) ExecChild(inRead.get(), outWrite.get(), path.c_str(), args.data(), const_cast<char* const*>(kEnv));

  inRead.reset();
  outWrite.reset();
  result.started = true;
  // A child that does not read must not stall the writer past the deadline.
  ::fcntl(inFd.get(), F_SETFL, ::fcntl(inFd.get(), F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  if (input.empty()) inFd.reset();

  // Input and output may carry secrets (a body and a token fed to curl, its
  // answer): the output grows without outgrown copies and ends in one exact
  // copy for the caller, and the read buffer is wiped.
  pl::SecretString output;
  const int64_t deadline = NowMs() + timeoutMs;
  if (timeoutMs <= 0) {
    result.timedOut = true;
  } else {
    char chunk[kChunk];
    while (outFd.valid() || inFd.valid()) {
      const int64_t remaining = deadline - NowMs();
      if (remaining <= 0) {
        result.timedOut = true;
        break;
      }
      struct pollfd fds[2];
      nfds_t n = 0;
      int outIdx = -1;
      int inIdx = -1;
      if (outFd.valid()) {
        outIdx = static_cast<int>(n);
        fds[n++] = {outFd.get(), POLLIN, 0};
      }
      if (inFd.valid()) {
        inIdx = static_cast<int>(n);
        fds[n++] = {inFd.get(), POLLOUT, 0};
      }
      const int ready =
          PollUnlessEnded(fds, n, static_cast<int>(remaining > INT32_MAX ? INT32_MAX : remaining), end);
      if (ready < 0 && errno == ECANCELED) {
        result.cancelled = true;
        break;
      }
      if (ready > 0) {
        if (inIdx >= 0 && fds[inIdx].revents != 0) {
          const ssize_t w = ::write(inFd.get(), input.data() + written, input.size() - written);
          if (w > 0) {
            written += static_cast<size_t>(w);
            if (written == input.size()) inFd.reset();  // the child sees end of input
          } else if (w == 0 || (errno != EINTR && errno != EAGAIN)) {
            inFd.reset();  // EPIPE: the child stopped reading; the rest is dropped
          }
        }
        if (outIdx >= 0 && fds[outIdx].revents != 0) {
          const ssize_t r = ::read(outFd.get(), chunk, sizeof chunk);
          if (r > 0) {
            if (output.size() <= kOutputCap) output.append(std::string_view(chunk, static_cast<size_t>(r)));
          } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
            outFd.reset();
          }
        }
      }
      if (deadline - NowMs() <= 0 && (outFd.valid() || inFd.valid())) {
        result.timedOut = true;
        break;
      }
    }
    SecureZero(chunk, sizeof chunk);
  }
  inFd.reset();
  outFd.reset();
  result.output.assign(output.view());

  if (result.timedOut || result.cancelled) {
    KillAndReap(pid);
    return result;
  }
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      result.exitCode = StatusToCode(status);
      break;
    }
    if (w < 0) {
      if (errno == EINTR) continue;
      result.exitCode = -1;
      break;
    }
    if (NowMs() >= deadline) {
      KillAndReap(pid);
      result.timedOut = true;
      break;
    }
    // A child that closed its output may still run: look again in 2 ms, or
    // at once when the end fires.
    if (PollUnlessEnded(nullptr, 0, 2, end) < 0 && errno == ECANCELED) {
      KillAndReap(pid);
      result.cancelled = true;
      break;
    }
  }
  return result;
}

pid_t Spawn(const std::vector<std::string>& argv, int stdinFd, int outFd, bool newGroup) {
  if (argv.empty() || argv[0].empty() || stdinFd < 0) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(stdinFd, outFd, args[0], args.data(), nullptr, newGroup);
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return StatusToCode(status);
    if (errno != EINTR) return -1;
  }
}

bool WriteAllBounded(int fd, const void* data, size_t size, int timeoutMs) {
  SigpipeGuard sigpipe;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t written = 0;
  const int64_t deadline = NowMs() + timeoutMs;
  while (written < size) {
    const ssize_t w = ::write(fd, p + written, size - written);
    if (w > 0) {
      written += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w == 0 || errno != EAGAIN) return false;
    const int64_t remaining = deadline - NowMs();
    if (remaining <= 0) return false;
    struct pollfd pfd {fd, POLLOUT, 0};
    if (::poll(&pfd, 1, static_cast<int>(remaining)) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace pl::lx
