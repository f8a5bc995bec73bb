// What a test can see of the IPv4 TCP sockets on 127.0.0.1 through
// /proc/net/tcp, for steps that show nowhere else: a listener another thread
// closed, a connect that waits for an answer. Test-only; header-only so any
// test program may include it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/WaitUntil.h"

namespace pl::test {

// True when a socket in TCP state `state` (the kernel's number: 0x02
// SYN_SENT, 0x0A LISTEN) has 127.0.0.1:`port` as its local end (or its
// remote end when `remote`).
inline bool LoopbackTcpSocketIn(int state, uint16_t port, bool remote) {
  std::ifstream in("/proc/net/tcp");
  // Addresses are printed as the 32-bit value in host order: 127.0.0.1 reads
  // 0100007F on this (little-endian) machine.
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  char wantState[4];
  std::snprintf(wantState, sizeof wantState, "%02X", state);
  std::string line, slot, local, peer, st;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    fields >> slot >> local >> peer >> st;
    if ((remote ? peer : local) == want && st == wantState) return true;
  }
  return false;
}

// True while something listens on 127.0.0.1:`port`. Unlike a probe connect,
// this cannot be taken for a connection by whoever listens.
inline bool LoopbackListening(uint16_t port) { return LoopbackTcpSocketIn(0x0A, port, false); }

// Waits until a connect to 127.0.0.1:`port` waits for the answer to its SYN;
// false when none has within `boundMs`.
inline bool WaitUntilConnecting(uint16_t port, int boundMs = 30000) {
  return WaitUntil([port] { return LoopbackTcpSocketIn(0x02, port, true); }, boundMs);
}

}  // namespace pl::test
