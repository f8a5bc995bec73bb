// Starting another program as a child of this process, the one way the
// client does it: posix_spawn (vfork-style, so a large GUI process's page
// tables are not copied, and a program that cannot be executed comes back as
// the call's failure), then a process descriptor (pidfd) opened on the still
// unreaped child, so its id cannot have been reused yet.
// Stateless; any thread may call, several spawns may go on at once.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/UniqueFd.h"

namespace pl {

struct SpawnOptions {
  // Standard input: a fresh pipe whose write end comes back in
  // SpawnedChild::input (close it to end the child's input), else `stdinFd`,
  // else (negative) inherited.
  bool stdinPipe = false;
  int stdinFd = -1;
  // Standard output and standard error both; inherited when negative.
  int outFd = -1;
  // A descriptor handed to the program on number `handOverAt` (3 or above);
  // none when negative.
  int handOverFd = -1;
  int handOverAt = 3;
  // The child's environment; this process's own when null.
  char* const* envp = nullptr;
  // The child leads a process group of its own.
  bool newGroup = false;
};

struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd pidfd;  // close-on-exec
  UniqueFd input;  // the write end of the input pipe (close-on-exec), if asked for
  int startError = 0;  // posix_spawn's error number when the start itself failed
};

// Starts argv[0] (a path; no search of PATH) with argv. The child gets the
// descriptors `options` names on their numbers and no other descriptor of
// this process, close-on-exec or not; SIGPIPE at its default even where this
// process ignores it, and no blocked signals. False with `error` set when
// there is no program, it cannot be executed, or no process descriptor can be
// opened for it (the child is then killed and reaped). The caller reaps the
// child (waitpid on the pid, or waitid on the descriptor).
bool SpawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options, SpawnedChild& child,
                  std::string& error);

}  // namespace pl
