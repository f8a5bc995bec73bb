/*
 * Runs test code inside a fresh network namespace whose loopback is brought up with a chosen MTU.
 * When a rate is given, loopback is also shaped by a tc token-bucket filter. RunInNetNamespace
 * moves one new thread into the namespace, configures loopback there, then runs the body on that
 * same thread and joins it. Any setup failure leaves its cause in reason and the body is not run.
 */
#include "tests/support/streamsession/NetNamespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "foundation/Process.h"
#include "foundation/UniqueFd.h"

namespace pl::test {

namespace {

// Works through ioctls on a throwaway datagram socket: it reads the loopback flags, adds IFF_UP,
// writes them back, then sets the MTU. Each failure stops at that step and names it in reason.
bool SetUpLoopback(int mtu, std::string& reason) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    reason = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  // Copying at most IFNAMSIZ-1 bytes into the zero-initialised request keeps the name terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) {
    reason = std::string("reading the loopback flags: ") + std::strerror(errno);
    return false;
  }
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) {
    reason = std::string("bringing loopback up: ") + std::strerror(errno);
    return false;
  }
  request.ifr_mtu = mtu;
  if (::ioctl(fd.get(), SIOCSIFMTU, &request) != 0) {
    reason = "setting the loopback mtu to " + std::to_string(mtu) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool Shape(const NetNamespaceOptions& options, std::string& reason) {
  const std::string tc = lx::FindProgram("tc");
  if (tc.empty()) {
    reason = "no tc program to shape loopback (iproute2)";
    return false;
  }
  // A burst of at least one timer tick's worth at the rate keeps tbf from
  // throttling below it on coarse timers.
  const uint64_t burst = std::max<uint64_t>(options.rateBps / 8 / 250, 16000);
  const lx::RunResult result =
      lx::Run({tc, "qdisc", "add", "dev", "lo", "root", "tbf", "rate", std::to_string(options.rateBps) + "bit",
               "burst", std::to_string(burst), "latency", std::to_string(options.latencyMs) + "ms"},
              "", 10000);
  if (result.exitCode != 0) {
    reason = "tc failed: " + result.output;
    return false;
  }
  return true;
}

}  // namespace

bool RunInNetNamespace(const NetNamespaceOptions& options, const std::function<void()>& body, std::string& reason) {
  // ran becomes true only after all setup succeeds, so a false return always comes with reason
  // filled in.
  bool ran = false;
  std::thread inside([&] {
    // Only this thread moves; what it starts (sessions, proxies, tc) follows it.
    if (::unshare(CLONE_NEWNET) != 0) {
      reason = std::string("cannot make a network namespace here: ") + std::strerror(errno);
      return;
    }
    if (!SetUpLoopback(options.mtu, reason)) return;
    if (options.rateBps > 0 && !Shape(options, reason)) return;
    ran = true;
    body();
  });
  // Joining before returning keeps the captured references to options, body, reason and ran valid
  // for the thread's whole life.
  inside.join();
  return ran;
}

}  // namespace pl::test
