// A program the remote-help window hands a session to (the viewer or the
// console): started with its standard input fed from a text, watched until
// it ends, and ended on request, all through a process descriptor (pidfd),
// so that neither the wait nor the signal can ever reach another process
// that reused the id after the child was reaped.
//
// Shared (std::shared_ptr) between the window that may end the child and
// the one thread that waits for it; terminate and wait may run on different
// threads at the same time. The descriptor stays open until the last owner
// goes, so a signal after the reap finds the dead child, not a stranger.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/UniqueFd.h"

namespace pl::tessant {

class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends SIGTERM; nothing once the child has been reaped.
  void terminate();
  // Blocks until the child ends, reaps it and returns its exit status (128 +
  // the signal number after a signal; -1 when the wait failed). Call once.
  int wait();

 private:
  const pid_t pid_;
  const UniqueFd pidfd_;
};

// Starts argv[0] (a path; no search of PATH) with argv and the inherited
// environment. The child gets a pipe as standard input, holding `input` and
// then closed, standard output and error inherited, SIGPIPE at its default,
// no blocked signals and no other descriptor of ours. A program that cannot
// be executed is a failure here (SpawnProgram reports it), never a
// child that exits at once. Null with `error` set on failure.
std::shared_ptr<ChildProcess> SpawnWithInput(const std::vector<std::string>& argv, std::string_view input,
                                             std::string& error);

}  // namespace pl::tessant
