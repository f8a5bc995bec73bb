// A private network namespace for one test: a thread of its own enters a
// fresh namespace (which only that thread and the threads and processes it
// starts see), brings loopback up with the asked MTU, optionally shapes it
// with a token-bucket filter, and runs the test's body there.
// Called from the test's thread; blocks until the body has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pl::test {

struct NetNamespaceOptions {
  int mtu = 65536;
  // A tbf qdisc on loopback at this rate when not 0, with this queue limit.
  uint64_t rateBps = 0;
  int latencyMs = 50;
};

// False, with the reason, when the namespace or its loopback cannot be set
// up here (no privilege, or no "tc" for shaping); `body` then never runs.
bool RunInNetNamespace(const NetNamespaceOptions& options, const std::function<void()>& body, std::string& reason);

}  // namespace pl::test
