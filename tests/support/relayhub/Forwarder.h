// Moves bytes between two connected sockets in both directions at once, with
// non-blocking sends and bounded queues, so neither direction can stall the
// other. What is read from one side passes through a transform (copy, seal,
// open) into the queue of the other side.
// Used by one thread per connection of the test hub and the plain relay;
// the stop flag is looked at every 250 ms at most.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cloud/TcpSocket.h"

namespace pl::test {

class Forwarder {
 public:
  enum class Step { Go, Fail, EndAfterFlush };
  // Appends what `data` becomes for the other side to `out` (it may work on
  // `data` in place); may set `error`.
  using Transform = std::function<Step(uint8_t* data, size_t size, std::vector<uint8_t>& out, std::string& error)>;

  Forwarder(pl::cloud::TcpSocket& a, pl::cloud::TcpSocket& b, Transform aToB, Transform bToA);

  // Bytes to send to a / b before anything read.
  std::vector<uint8_t> toA;
  std::vector<uint8_t> toB;

  // Runs until a side closes (after what it sent has been passed on), a
  // transform fails or asks to end, a send fails or `stop` is set. Returns
  // the failure text, empty for an orderly end.
  std::string run(const std::atomic<bool>& stop);

 private:
  pl::cloud::TcpSocket& a_;
  pl::cloud::TcpSocket& b_;
  Transform aToB_;
  Transform bToA_;
};

}  // namespace pl::test
