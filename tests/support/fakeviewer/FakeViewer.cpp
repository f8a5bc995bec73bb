// A stand-in for the stream viewer: "pellora-viewer session - [options]"
// reads its launch parameters from standard input, parses them as the real
// viewer does, and records what it got as one JSON object. Options:
//   --record <path>   where the record goes (written whole, then renamed)
//   --exit <n>        exit status (default 0)
//   --hold            after recording, wait for a signal instead of exiting
// The record: "args" (every argument), "parsed" (whether the parameters
// parsed), "error", "params" (the parsed parameters written back as JSON)
// "fds" (the open descriptors) and "pid".
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/Json.h"
#include "stream/LaunchParams.h"

namespace {

std::string OpenFds() {
  std::string out;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return "?";
  const int own = dirfd(d);
  std::vector<int> fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string record;
  int exitCode = 0;
  bool hold = false;
  pl::json::Value args = pl::json::Value::Array();
  for (int i = 0; i < argc; ++i) {
    args.push(argv[i]);
    if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) record = argv[i + 1];
    if (std::strcmp(argv[i], "--exit") == 0 && i + 1 < argc) exitCode = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--hold") == 0) hold = true;
  }
  std::string input;
  char buf[4096];
  for (;;) {
    const ssize_t r = read(0, buf, sizeof buf);
    if (r > 0) {
      input.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  pl::stream::LaunchParams params;
  std::string error;
  const bool parsed = pl::stream::LaunchParams::fromJson(input, params, error);

  pl::json::Value out = pl::json::Value::Object();
  out.set("args", args);
  out.set("parsed", parsed);
  out.set("error", error);
  out.set("params", parsed ? params.toJson() : std::string());
  out.set("fds", OpenFds());
  out.set("pid", static_cast<int>(getpid()));
  if (!record.empty()) {
    const std::string tmp = record + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << out.dump(-1);
    std::rename(tmp.c_str(), record.c_str());
  }
  if (hold) {
    for (;;) pause();
  }
  return exitCode;
}
