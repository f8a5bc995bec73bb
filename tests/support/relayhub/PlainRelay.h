// A plain TCP relay on 127.0.0.1 of the same shape as the tunnel's hops (one
// thread per connection, the same non-blocking forwarding) but without any
// handshake or encryption: the baseline the tunnel is measured against.
// Owned by the benchmark or test; threads joined by stop() or the destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/TcpSocket.h"
#include "tests/support/relayhub/ConnectionServer.h"

namespace pl::test {

class PlainRelay {
 public:
  PlainRelay() = default;
  ~PlainRelay();
  PlainRelay(const PlainRelay&) = delete;
  PlainRelay& operator=(const PlainRelay&) = delete;

  // Forwards every connection to 127.0.0.1:targetPort.
  bool start(uint16_t targetPort, std::string& error);
  void stop();
  uint16_t port() const { return server_.port(); }

 private:
  void serve(pl::cloud::TcpSocket client);

  uint16_t targetPort_ = 0;
  ConnectionServer server_;  // last: its threads stop first
};

}  // namespace pl::test
