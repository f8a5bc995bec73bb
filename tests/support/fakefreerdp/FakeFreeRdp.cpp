// A stand-in for the FreeRDP client. It reads its settings from the file
// named after itself plus ".conf" (so a symbolic link with its own settings
// file can play any candidate), one "key=value" per line:
//   version=<word> | none   what "/version" prints ("none": no "version ")
//   out=<path>              where a launch records what it saw
//   exit=<n>                the exit status of a launch (default 0)
//   echo=1                  connect to the "/v:" target, send a line, expect it back
//   hold=1                  after recording, wait for a signal instead of exiting
//   release=<path>          after recording, exit only once this file exists
//                           (or its folder is removed, or the program that
//                           started this one has ended: the test is over)
// The arguments "/pellora-test-out:<path>" and "/pellora-test-exit:<n>"
// override "out" and "exit" for one launch.
// A launch records, one item per line: every argument ("arg="), every
// environment entry ("env="), the SHA-256 of everything on standard input
// ("stdin-sha256="), its process and group ids, its open descriptors
// ("fds="), the echo outcome, then "done".
#include <netdb.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Hex.h"
#include "tests/support/ProgramRecord.h"

extern char** environ;

namespace {

std::map<std::string, std::string> ReadConf(const std::string& path) {
  std::map<std::string, std::string> conf;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return conf;
}

// Sends a line to host:port of a "/v:" argument and reads it back.
std::string Echo(const std::string& target) {
  std::string host = target;
  std::string port;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos || close + 1 >= host.size() || host[close + 1] != ':') return "bad target";
    port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else {
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos) return "bad target";
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return "no address";
  const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  freeaddrinfo(res);
  if (!connected) return "connect failed";
  const std::string message = "echo through the tunnel\n";
  if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) return "send failed";
  std::string back;
  char buf[256];
  while (back.size() < message.size()) {
    const ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    back.append(buf, static_cast<size_t>(r));
  }
  close(fd);
  return back == message ? "ok" : "wrong echo: " + back;
}

// Waits for the test's release: the file at `path` appearing. Woken by the
// folder's changes; it looks at its parent once a second only to end with
// an abandoned test.
void AwaitRelease(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const pid_t parent = getppid();
  const int fd = inotify_init1(IN_CLOEXEC);
  const bool watched =
      fd >= 0 && inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) >= 0;
  while (access(path.c_str(), F_OK) != 0 && access(dir.c_str(), F_OK) == 0 && getppid() == parent) {
    if (!watched) {
      usleep(10000);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0) {
      char events[4096];
      if (read(fd, events, sizeof events) < 0 && errno != EINTR) break;
    }
  }
  if (fd >= 0) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const auto conf = ReadConf(std::string(argv[0]) + ".conf");
  auto get = [&](const char* key) {
    auto it = conf.find(key);
    return it == conf.end() ? std::string() : it->second;
  };
  if (argc == 2 && std::strcmp(argv[1], "/version") == 0) {
    const std::string version = get("version");
    if (version == "none") {
      std::printf("FreeRDP test build, no number\n");
    } else {
      std::printf("This is FreeRDP version %s (test stand-in)\n", version.c_str());
    }
    return 0;
  }

  std::fprintf(stdout, "stand-in FreeRDP starting\n");
  std::fprintf(stderr, "stand-in FreeRDP diagnostics\n");
  std::fflush(stdout);

  std::ostringstream rec;
  std::string target;
  std::string out = get("out");
  std::string exitText = get("exit");
  for (int i = 0; i < argc; ++i) {
    rec << "arg=" << argv[i] << "\n";
    if (std::strncmp(argv[i], "/v:", 3) == 0) target = argv[i] + 3;
    if (std::strncmp(argv[i], "/pellora-test-out:", 18) == 0) out = argv[i] + 18;
    if (std::strncmp(argv[i], "/pellora-test-exit:", 19) == 0) exitText = argv[i] + 19;
  }
  for (char** e = environ; *e; ++e) rec << "env=" << *e << "\n";
  const std::string input = pl::test::ReadToEnd(0);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  EVP_Digest(input.data(), input.size(), digest, &digestLen, EVP_sha256(), nullptr);
  rec << "stdin-sha256=" << pl::test::ToHex(digest, digestLen) << "\n";
  rec << "pid=" << getpid() << "\n";
  rec << "pgid=" << getpgid(0) << "\n";
  rec << "fds=" << pl::test::OpenFdList() << "\n";
  if (get("echo") == "1") rec << "echo=" << Echo(target) << "\n";
  rec << "done\n";
  if (!out.empty()) pl::test::WriteRecord(out, rec.str());
  const std::string release = get("release");
  if (!release.empty()) AwaitRelease(release);
  if (get("hold") == "1") {
    for (;;) pause();
  }
  return std::atoi(exitText.c_str());
}
