/*
 * Implements the start-up record helpers. OpenFds lists /proc/self/fd; OpenFdList joins that list
 * with commas, and OpenFdTargets adds each descriptor's readlink target. ReadToEnd drains a
 * descriptor, and WriteRecord publishes text by renaming a temporary file.
 */
#include "tests/support/ProgramRecord.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace pl::test {

namespace {

// Open descriptors in ascending order, the listing's own left out; false
// when /proc cannot be read.
bool OpenFds(std::vector<int>& fds) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return false;
  // The open directory stream holds a descriptor that shows up in its own listing, so it is
  // dropped here.
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  // readdir follows no set order, so the list is sorted to make "0,1,2" the same on every run.
  std::sort(fds.begin(), fds.end());
  return true;
}

}  // namespace

std::string OpenFdList() {
  std::vector<int> fds;
  if (!OpenFds(fds)) return "?";
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

std::string OpenFdTargets() {
  std::vector<int> fds;
  if (!OpenFds(fds)) return "?";
  std::string out;
  for (int fd : fds) {
    char target[256];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating NUL and stops at 256 bytes, so n alone bounds the text taken
    // from target.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    out += std::to_string(fd) + "->" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
  }
  return out;
}

std::string ReadToEnd(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      text.append(buf, static_cast<size_t>(r));
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      // A return of 0 (end of file) or any error other than EINTR ends the read with what has
      // arrived so far.
      return text;
    }
  }
}

void WriteRecord(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::trunc) << text;
  // tmp lies beside path, on the same filesystem, so rename swaps the whole file in at once.
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace pl::test
