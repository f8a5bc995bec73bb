// Running other programs and waiting for their answer: FindProgram looks a
// name up in a fixed list of system directories, Run starts it with a fixed
// three-entry environment, feeds it standard input, collects standard output
// and standard error together and enforces a time limit and an end signal.
// Stateless; any thread may call, several runs may go on at once. Each run
// owns its pipes and child and always reaps the child.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/EndSignal.h"

namespace pl::lx {

struct RunResult {
  bool started = false;   // the child process was created
  bool timedOut = false;  // the time limit ran out and the child was killed
  // The end signal fired before the child ended: it was killed, or never
  // started when the signal had fired before the run.
  bool cancelled = false;
  // Exit status; 128 + signal number after a signal; 127 when executing the
  // program failed; -1 without a status (not started, timed out, cancelled,
  // wait failed).
  int exitCode = -1;
  // Standard output and standard error as written (capped near 4 MiB), or
  // the program name followed by ": not found".
  std::string output;
};

// A name with '/' must be an executable regular file itself; a bare name is
// looked up in /usr/sbin, /sbin, /usr/bin, /bin, /usr/local/sbin and
// /usr/local/bin only. Empty text when nothing fits.
std::string FindProgram(const std::string& name);

// Runs argv (program name first) with exactly PATH=/usr/sbin:/sbin:/usr/bin:/bin,
// LANG=C and LC_ALL=C. `input` is written to standard input under the same
// deadline as the reading; a child still running at the deadline is killed.
// Once `end` (null: none) fires the child is killed and reaped at once; by
// default that is the calling thread's signal, so a worker's run stops when
// its owner ends. Blocks the calling thread until the child has ended or
// been killed.
RunResult Run(const std::vector<std::string>& argv, std::string_view input, int timeoutMs,
              const pl::EndSignal* end = pl::EndSignal::Current());

// Starts argv[0] (a path; no search) with argv and the inherited
// environment and returns at once. The child gets exactly standard input
// from `stdinFd`, standard output and error from `outFd` (inherited when
// `outFd` is negative), SIGPIPE at its default and no blocked signals; with
// `newGroup` it leads a process group of its own. Everything is prepared
// before the fork. The pid, or -1 with errno set when the fork failed. A
// program that cannot be executed exits with 127. The caller reaps the child.
pid_t Spawn(const std::vector<std::string>& argv, int stdinFd, int outFd, bool newGroup);

// Waits for the child (retrying when a signal interrupts the wait) and
// returns its exit status, 128 + the signal number after a signal, or -1
// when the wait failed.
int WaitExit(pid_t pid);

// Writes every byte to a pipe or socket within `timeoutMs`, switching the
// descriptor to non-blocking. A reader that has gone raises no SIGPIPE (it
// is held back on this thread only). False when the reader went away, the
// time ran out or the write failed.
bool WriteAllBounded(int fd, const void* data, size_t size, int timeoutMs);

}  // namespace pl::lx
