// posix_spawn (vfork-style: no copy of a large GUI process's page tables,
// and exec failures come back as the call's result), then pidfd_open on the
// unreaped child, so its id cannot have been reused yet.
#include "help/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Process.h"

extern char** environ;

namespace pl::tessant {

namespace {

// Writing a small launch text into a fresh pipe never waits; the bound only
// keeps a child that stops reading from holding the caller.
constexpr int kInputTimeoutMs = 5000;

}  // namespace

ChildProcess::~ChildProcess() = default;

void ChildProcess::terminate() { ::pidfd_send_signal(pidfd_.get(), SIGTERM, nullptr, 0); }

int ChildProcess::wait() {
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0) break;
    if (errno != EINTR) return -1;
  }
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

std::shared_ptr<ChildProcess> SpawnWithInput(const std::vector<std::string>& argv, std::string_view input,
                                             std::string& error) {
  if (argv.empty() || argv[0].empty()) {
    error = "no program";
    return nullptr;
  }
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return nullptr;
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on standard input only; a read end that sits
  // on 0 already is moved first by the dup2 of a copy.
  if (readEnd.get() == STDIN_FILENO) readEnd.reset(::fcntl(ends[0], F_DUPFD_CLOEXEC, 3));
  posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipeOnly;
  ::sigemptyset(&none);
  ::sigemptyset(&pipeOnly);
  ::sigaddset(&pipeOnly, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipeOnly);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  cargs.reserve(args.size() + 1);
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargs[0], &actions, &attr, cargs.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  readEnd.reset();
  if (rc != 0) {
    error = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return nullptr;
  }
  UniqueFd pidfd(static_cast<int>(::pidfd_open(pid, 0)));
  if (!pidfd.valid()) {
    // Without a descriptor the child could be neither watched nor ended
    // safely: end it now, while its id is still ours.
    const int saved = errno;
    ::kill(pid, SIGKILL);
    lx::WaitExit(pid);
    error = std::string("cannot watch ") + argv[0] + ": " + std::strerror(saved);
    return nullptr;
  }
  // A child that dies early only shortens the write.
  if (!input.empty()) lx::WriteAllBounded(writeEnd.get(), input.data(), input.size(), kInputTimeoutMs);
  return std::make_shared<ChildProcess>(pid, std::move(pidfd));
}

}  // namespace pl::tessant
