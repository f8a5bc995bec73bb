#include "foundation/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace pl {

namespace {

// The spawn's file actions and attributes, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

std::string Failure(const char* what, const std::string& program, int err) {
  return std::string(what) + " " + program + ": " + std::strerror(err);
}

}  // namespace

bool SpawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options, SpawnedChild& child,
                  std::string& error) {
  if (argv.empty() || argv[0].empty()) {
    error = "no program";
    return false;
  }
  if (options.handOverFd >= 0 && options.handOverAt <= STDERR_FILENO) {
    error = "hand-over descriptor on a standard number";
    return false;
  }
  UniqueFd inputRead, inputWrite;
  if (options.stdinPipe) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      error = Failure("no input pipe for", argv[0], errno);
      return false;
    }
    inputRead.reset(ends[0]);
    inputWrite.reset(ends[1]);
  }
  const int stdinFd = options.stdinPipe ? inputRead.get() : options.stdinFd;
  const int handOverAt = options.handOverFd >= 0 ? options.handOverAt : STDERR_FILENO;

  // Each descriptor is first copied above every number it goes to, so that
  // placing one can never overwrite another that is still to be placed, and
  // no dup2 goes onto its own number (which would keep close-on-exec). The
  // copies themselves are closed with everything else in the child.
  const int above = handOverAt + 1;
  auto copy = [&](int fd, UniqueFd& into) {
    if (fd < 0) return true;
    into.reset(::fcntl(fd, F_DUPFD_CLOEXEC, above));
    return into.valid();
  };
  UniqueFd in, out, handOver;
  if (!copy(stdinFd, in) || !copy(options.outFd, out) || !copy(options.handOverFd, handOver)) {
    error = Failure("no descriptor for", argv[0], errno);
    return false;
  }

  SpawnSetup setup;
  if (in.valid()) posix_spawn_file_actions_adddup2(&setup.actions, in.get(), STDIN_FILENO);
  if (out.valid()) {
    posix_spawn_file_actions_adddup2(&setup.actions, out.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, out.get(), STDERR_FILENO);
  }
  // Nothing else of ours reaches the program, not even descriptors that some
  // library opened without close-on-exec: neither those between the standard
  // ones and the hand-over nor any above it.
  for (int fd = STDERR_FILENO + 1; fd < handOverAt; ++fd) posix_spawn_file_actions_addclose(&setup.actions, fd);
  if (handOver.valid()) posix_spawn_file_actions_adddup2(&setup.actions, handOver.get(), handOverAt);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, above);

  sigset_t none, pipeOnly;
  ::sigemptyset(&none);
  ::sigemptyset(&pipeOnly);
  ::sigaddset(&pipeOnly, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &pipeOnly);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newGroup) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  cargs.reserve(args.size() + 1);
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargs[0], &setup.actions, &setup.attr, cargs.data(),
                               options.envp ? options.envp : environ);
  if (rc != 0) {
    child.startError = rc;
    error = Failure("cannot start", argv[0], rc);
    return false;
  }
  UniqueFd pidfd(static_cast<int>(::pidfd_open(pid, 0)));
  if (!pidfd.valid()) {
    // Without a descriptor the child could be neither watched nor ended
    // safely: end it now, while its id is still ours.
    const int saved = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    error = Failure("cannot watch", argv[0], saved);
    return false;
  }
  child.pid = pid;
  child.pidfd = std::move(pidfd);
  child.input = std::move(inputWrite);
  return true;
}

}  // namespace pl
