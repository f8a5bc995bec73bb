// A stand-in for the console program in the client's console tests: writes
// to the file named by PL_TEST_CONSOLE_REPORT its arguments, the bytes it
// read from the descriptor after "--master-key-fd" (hex, and whether that
// descriptor is a pipe), its open descriptors, then "done".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/Hex.h"
#include "tests/support/ProgramRecord.h"

int main(int argc, char** argv) {
  const char* report = std::getenv("PL_TEST_CONSOLE_REPORT");
  if (!report) return 2;
  std::string text;
  int keyFd = -1;
  for (int i = 1; i < argc; ++i) {
    text += std::string("arg=") + argv[i] + "\n";
    if (std::string(argv[i]) == "--master-key-fd" && i + 1 < argc) keyFd = std::atoi(argv[i + 1]);
  }
  text += "fds=" + pl::test::OpenFdList() + "\n";
  if (keyFd >= 0) {
    struct stat st {};
    text += std::string("fifo=") + (::fstat(keyFd, &st) == 0 && S_ISFIFO(st.st_mode) ? "1" : "0") + "\n";
    std::string key;
    char buf[256];
    ssize_t n = 0;
    while ((n = ::read(keyFd, buf, sizeof buf)) > 0) key.append(buf, static_cast<size_t>(n));
    text += "key=" + pl::test::ToHex(reinterpret_cast<const uint8_t*>(key.data()), key.size()) + "\n";
  }
  text += "done\n";
  const std::string tmp = std::string(report) + ".tmp";
  std::ofstream(tmp) << text;
  ::rename(tmp.c_str(), report);
  return 0;
}
