// A gate and a relay hub in a process of their own, for a script that runs
// the client program against them ("gatepeer silent|grant <description>"):
//   silent  a port on 127.0.0.1 that takes every connection and never says
//           a word (a gate that has stopped answering)
//   grant   the test gate with the gate simulation and one key enrolled
//           through the FIDO2 library named by PELLORA_LIBFIDO2: the
//           software one with SOFTFIDO2_STATE, so that the client's process,
//           given the same two, signs with the same credential. Every grant
//           carries a tunnel ticket to a relay hub that reads the tunnel's
//           ClientHello and never answers it.
// Once it listens it writes the description (whole, then renamed), one JSON
// object: "mode", "gatePort", "thumbprint" (the pin a saved session needs)
// and in grant mode "hubPort". Then it prints "gate connections <n>" and
// "hub connections <n>" each time a count grows, and ends with status 0 on
// SIGTERM or SIGINT, or when the process that started it ends.
// Single-threaded apart from the gate's and the hub's own threads, which
// start with both signals blocked, so only the main loop takes them.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Common.h"
#include "foundation/Json.h"
#include "foundation/UniqueFd.h"
#include "lxc/Fido2Authenticator.h"
#include "lxc/GateEnrollment.h"
#include "tests/support/Hex.h"
#include "tests/support/ProgramRecord.h"
#include "tests/support/gatesim/GateSim.h"
#include "tests/support/relayhub/RelayHub.h"
#include "tests/support/testgate/TestGate.h"

namespace {

using pl::json::Value;

// How often the grant mode reads the gate's and the hub's counts, which
// they keep without telling anyone.
constexpr int kCountEveryMs = 20;

// A listener on 127.0.0.1 that accepts every connection and keeps it open
// without a word until the peer ends.
class SilentPort {
 public:
  bool start(std::string& error) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
      return false;
    }
    port_ = ntohs(a.sin_port);
    return true;
  }
  int fd() const { return listener_.get(); }
  uint16_t port() const { return port_; }
  size_t held() const { return held_.size(); }
  void accept() {
    pl::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.valid()) held_.push_back(std::move(client));
  }

 private:
  pl::UniqueFd listener_;
  uint16_t port_ = 0;
  std::vector<pl::UniqueFd> held_;
};

// The gate that grants, with its simulation, a key enrolled at it and the
// silent hub its tickets name.
struct Granting {
  pl::testgate::TestGate gate;
  pl::gatesim::GateSim sim{gate};
  pl::test::RelayHub hub;

  bool start(std::string& error) {
    if (!gate.started()) {
      error = "gate: " + gate.startError();
      return false;
    }
    const std::vector<uint8_t> id(16, 0x11), secret(32, 0xA5);
    pl::test::RelayHub::Options options;
    options.id = id;
    options.secret = secret;
    options.mode = pl::test::RelayHub::Mode::Silent;
    if (!hub.start(options, error)) {
      error = "hub: " + error;
      return false;
    }
    Value ticket = Value::Object();
    ticket.set("id", pl::test::ToHex(id.data(), id.size()));
    ticket.set("secret", pl::test::ToHex(secret.data(), secret.size()));
    ticket.set("host", "127.0.0.1");
    ticket.set("port", static_cast<int>(hub.port()));
    ticket.set("expiresAt", pl::UnixNow() + 24 * 3600);
    Value extras = Value::Object();
    extras.set("tunnel", ticket);
    sim.setGrantExtras(extras);

    const pl::lxc::Endpoint endpoint{"127.0.0.1", gate.port(), gate.thumbprint(0)};
    pl::lxc::Fido2Authenticator key(nullptr, nullptr, nullptr, nullptr);
    pl::lxc::EnrollResult enrolled;
    pl::lxc::FlowError flow;
    if (!pl::lxc::EnrollKey(endpoint, key, sim.issueEnrollmentCode(), "gatepeer key", enrolled, flow)) {
      error = "enrolment: " + flow.detail;
      return false;
    }
    return true;
  }
};

// Prints "<what> connections <n>" when `now` is above `*shown`.
void Report(const char* what, size_t now, size_t* shown) {
  if (now <= *shown) return;
  *shown = now;
  std::printf("%s connections %zu\n", what, now);
  std::fflush(stdout);
}

int Fail(const std::string& error) {
  std::fprintf(stderr, "gatepeer: %s\n", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "silent" && mode != "grant") {
    std::fprintf(stderr, "usage: gatepeer silent|grant <description.json>\n");
    return 2;
  }
  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals wait in the descriptor for the main loop. The peer ends with
  // the script that started it, however that ends.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  const pid_t parent = ::getppid();
  if (::sigprocmask(SIG_BLOCK, &ending, nullptr) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
    return Fail("cannot take the ending signals");
  if (::getppid() != parent) return 0;
  const pl::UniqueFd signals(::signalfd(-1, &ending, SFD_CLOEXEC));
  if (!signals.valid()) return Fail("signalfd failed");

  std::string error;
  Value description = Value::Object();
  description.set("mode", mode);
  SilentPort silent;
  std::unique_ptr<Granting> granting;
  if (mode == "silent") {
    if (!silent.start(error)) return Fail(error);
    description.set("gatePort", static_cast<int>(silent.port()));
    // Never checked: nothing is said on the port.
    description.set("thumbprint", std::string(64, 'A'));
  } else {
    granting = std::make_unique<Granting>();
    if (!granting->start(error)) return Fail(error);
    description.set("gatePort", static_cast<int>(granting->gate.port()));
    description.set("thumbprint", granting->gate.thumbprint(0));
    description.set("hubPort", static_cast<int>(granting->hub.port()));
  }
  pl::test::WriteRecord(argv[2], description.dump(-1) + "\n");

  size_t gateShown = 0;
  size_t hubShown = 0;
  for (;;) {
    pollfd p[2] = {{signals.get(), POLLIN, 0}, {silent.fd(), POLLIN, 0}};
    const int n = ::poll(p, granting ? 1 : 2, granting ? kCountEveryMs : -1);
    if (n < 0 && errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
    if (n > 0 && p[0].revents != 0) break;
    if (granting) {
      Report("gate", granting->gate.connectionCount(), &gateShown);
      Report("hub", granting->hub.accepted(), &hubShown);
    } else if (n > 0 && p[1].revents != 0) {
      silent.accept();
      Report("gate", silent.held(), &gateShown);
    }
  }
  return 0;
}
