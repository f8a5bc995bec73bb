// A target server on 127.0.0.1 for tunnel tests and benchmarks:
//   Echo     - sends back whatever arrives;
//   Exchange - sends `reply` while storing what arrives, both at once;
//   Sink     - reads and counts (and with keep, stores) what arrives;
//   Source   - sends `reply` over and over until the peer goes away.
// Owned by the test; one accepting thread and one thread per connection,
// all joined by stop() or the destructor. The getters are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/TcpSocket.h"
#include "tests/support/relayhub/ConnectionServer.h"

namespace pl::test {

class LoopbackServer {
 public:
  enum class Mode { Echo, Exchange, Sink, Source };

  LoopbackServer() = default;
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Exchange and Source: the bytes each connection is sent. Sink: keep
  // stores what arrives.
  bool start(Mode mode, std::string& error, std::vector<uint8_t> reply = {}, bool keep = false);
  void stop();
  uint16_t port() const { return server_.port(); }

  size_t connections() const { return connections_.load(); }
  uint64_t bytesReceived() const { return bytesReceived_.load(); }
  // Connections whose peer has closed and whose thread is done.
  size_t finished() const { return finished_.load(); }
  // What each finished connection received (Exchange, or Sink with keep),
  // in the order the connections finished.
  std::vector<std::vector<uint8_t>> received() const;

 private:
  void serve(pl::cloud::TcpSocket socket);

  Mode mode_ = Mode::Echo;
  std::vector<uint8_t> reply_;
  bool keep_ = false;
  std::atomic<size_t> connections_{0};
  std::atomic<size_t> finished_{0};
  std::atomic<uint64_t> bytesReceived_{0};
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> received_;
  ConnectionServer server_;  // last: its threads stop first
};

}  // namespace pl::test
