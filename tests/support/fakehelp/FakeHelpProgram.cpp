// A stand-in for the programs the remote-help window starts, built twice:
// as "pellora-viewer" ("session -", launch parameters on standard input) and
// as "pellora-console" ("--tessant <hand-off file>"). It records what it got
// as one JSON object in $PELLORA_FAKE_RECORD_DIR/<program>-<pid>.json:
// "args", "stdin", "fds" (open descriptors), "pid", and for the console
// "file" (the hand-off file's text), "mode" (its permission bits) and, with
// a peer, "received" and "sent".
// Set by the environment:
//   PELLORA_FAKE_HOLD=1   after recording, wait for SIGTERM, then write
//                         <record>.term and exit 0 (else exit at once;
//                         after 120 s it ends by itself)
//   PELLORA_FAKE_EXIT=n   exit status when not holding (default 0)
//   PELLORA_FAKE_PEER=port  the console runs the terminal channel as side 1
//                         against 127.0.0.1:port (records as u32 BE length
//                         + record): sends "hello from the console" (kind
//                         1), then records the first record it receives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Json.h"
#include "help/term/Channel.h"
#include "help/term/Launch.h"
#include "tests/support/ProgramRecord.h"

namespace {

volatile sig_atomic_t g_terminated = 0;

void OnTerm(int) { g_terminated = 1; }

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool ReadExact(int fd, std::string& out, size_t n) {
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = read(fd, out.data() + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// One exchange over the terminal channel as the console's side.
void RunChannel(const std::string& fileText, int port, pl::json::Value& out) {
  pl::tessant::term::Launch launch;
  if (!pl::tessant::term::LaunchFromJson(fileText, launch)) {
    out.set("channelError", "the hand-off file does not parse");
    return;
  }
  pl::tessant::term::Channel channel;
  std::string error;
  if (!channel.init(launch.keys, launch.connId, pl::tessant::term::Channel::Side::kViewer, error)) {
    out.set("channelError", error);
    return;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out.set("channelError", "cannot connect");
    return;
  }
  const std::string sealed = channel.seal(1, "hello from the console");
  const uint32_t length = htonl(static_cast<uint32_t>(sealed.size()));
  std::string frame(reinterpret_cast<const char*>(&length), 4);
  frame += sealed;
  out.set("sent", WriteAll(fd, frame));
  std::string head, record;
  if (ReadExact(fd, head, 4)) {
    uint32_t n = 0;
    std::memcpy(&n, head.data(), 4);
    n = ntohl(n);
    pl::tessant::term::Kind kind = 0;
    std::string body;
    if (n <= pl::tessant::term::kRecordOverhead + pl::tessant::term::kMaxBody && ReadExact(fd, record, n) &&
        channel.open(record, kind, body)) {
      out.set("received", body);
      out.set("receivedKind", static_cast<int>(kind));
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const std::string program = self.substr(self.rfind('/') + 1);
  const char* dir = std::getenv("PELLORA_FAKE_RECORD_DIR");
  const bool hold = std::getenv("PELLORA_FAKE_HOLD") != nullptr;
  const int exitCode = std::getenv("PELLORA_FAKE_EXIT") ? std::atoi(std::getenv("PELLORA_FAKE_EXIT")) : 0;
  // SIGTERM stays blocked except inside sigsuspend, so one that comes
  // before the wait is not lost. A stand-in left behind by a failed test
  // ends by itself.
  sigset_t term, waiting;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (hold) {
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
    sigprocmask(SIG_BLOCK, &term, &waiting);
    sigdelset(&waiting, SIGTERM);
    alarm(120);
  }

  pl::json::Value out = pl::json::Value::Object();
  pl::json::Value args = pl::json::Value::Array();
  for (int i = 0; i < argc; ++i) args.push(argv[i]);
  out.set("args", args);
  out.set("fds", pl::test::OpenFdList());
  out.set("pid", static_cast<int>(getpid()));
  out.set("stdin", pl::test::ReadToEnd(0));
  if (argc == 3 && std::strcmp(argv[1], "--tessant") == 0) {
    std::ifstream file(argv[2], std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    out.set("file", text.str());
    struct stat st {};
    out.set("mode", stat(argv[2], &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1);
    if (const char* peer = std::getenv("PELLORA_FAKE_PEER")) RunChannel(text.str(), std::atoi(peer), out);
  }
  const std::string record = dir ? std::string(dir) + "/" + program + "-" + std::to_string(getpid()) + ".json" : "";
  if (!record.empty()) pl::test::WriteRecord(record, out.dump(-1));
  if (!hold) return exitCode;
  while (!g_terminated) sigsuspend(&waiting);
  if (!record.empty()) std::ofstream(record + ".term") << "terminated";
  return 0;
}
