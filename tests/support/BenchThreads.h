// What the session benchmarks share: the length of a run from the
// environment, and the threads of this process with their CPU time (read
// from /proc/self/task), to report each session thread's share.
// Free functions; any thread may call them.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace pl::test {

// Seconds from the variable `name`; `fallback` when it is unset or not a
// positive number.
inline double BenchSeconds(const char* name, double fallback) {
  const char* text = std::getenv(name);
  const double s = text ? std::atof(text) : fallback;
  return s > 0 ? s : fallback;
}

// The ids of this process's threads now.
inline std::set<int> ThreadIds() {
  std::set<int> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
    }
    closedir(dir);
  }
  return ids;
}

// The ids of the threads that are not in `before`, lowest (oldest) first.
inline std::vector<int> NewThreadIds(const std::set<int>& before) {
  std::vector<int> out;
  for (int id : ThreadIds()) {
    if (!before.count(id)) out.push_back(id);
  }
  return out;
}

// User plus system CPU seconds of one thread of this process; 0 when it
// cannot be read.
inline double ThreadCpuSeconds(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atoll(field.c_str());  // utime, stime
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace pl::test
