// What a test can see of a child process from outside through /proc: its
// open descriptors and its signal masks, read once the child has finished
// starting, and where a child or a thread of the test waits. Test-only;
// header-only so any test program may include it.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>

namespace pl::test {

// Waits until the task `tid` (a process, or a thread of this one: /proc
// takes either id) is blocked in one of the system calls `numbers`; false
// when that has not happened within `boundMs`.
inline bool WaitUntilInSyscall(pid_t tid, std::initializer_list<long> numbers, int boundMs = 30000) {
  const std::string path = "/proc/" + std::to_string(tid) + "/syscall";
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  do {
    std::ifstream f(path);
    long number = -1;
    // A running task reads "running", which leaves `number` at -1.
    if (f >> number && std::find(numbers.begin(), numbers.end(), number) != numbers.end()) return true;
    const struct timespec pause {0, 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// Waits until `pid` is blocked in a sleep (nanosleep or clock_nanosleep);
// false when that has not happened within `boundMs`. A program that has just
// been executed is still starting when the spawn call returns: the dynamic
// loader opens its libraries on the lowest free descriptor (3) and closes
// them again. Only once a stand-in such as /bin/sleep sleeps does its
// descriptor table show exactly what it inherited.
inline bool WaitUntilAsleep(pid_t pid, int boundMs = 30000) {
#ifdef SYS_nanosleep
  return WaitUntilInSyscall(pid, {SYS_clock_nanosleep, SYS_nanosleep}, boundMs);
#else
  return WaitUntilInSyscall(pid, {SYS_clock_nanosleep}, boundMs);
#endif
}

// The numbers of the descriptors `pid` holds open.
inline std::set<int> OpenDescriptors(pid_t pid) {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// One hexadecimal signal mask of /proc/<pid>/status ("SigIgn", "SigBlk"
// ...); all bits set when the line cannot be read.
inline unsigned long long SignalMask(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  const std::string status((std::istreambuf_iterator<char>(f)), {});
  const size_t at = status.find("\n" + name + ":");
  return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + name.size() + 2), nullptr, 16);
}

}  // namespace pl::test
