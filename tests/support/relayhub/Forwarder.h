// Moves bytes between two connected sockets in both directions at once, with
// non-blocking sends and bounded queues, so neither direction can stall the
// other. What is read from one side passes through a transform (copy, seal,
// open) into the output of the other side.
// Used by one thread per connection of the test hub and the plain relay;
// the stop flag is looked at every 250 ms at most.
#pragma once

#include <sys/uio.h>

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

  // What waits for one side: queued bytes, then views into the buffer just
  // read, which are sent from there in one gathered send; whatever the
  // socket does not take is copied into the queue before the next read.
  class Output {
   public:
    // Copies bytes behind everything given so far.
    void append(const uint8_t* data, size_t size);
    // The queue itself, for encoders that append to a vector.
    std::vector<uint8_t>& bytes();
    // Bytes inside the transform's `data`, sent from there when possible.
    void view(const uint8_t* data, size_t size);

    size_t pending() const { return bytes_.size() - sent_; }
    // Sends what the socket takes without waiting; the views are settled
    // afterwards. False when the socket cannot be written to any more.
    bool flush(pl::cloud::TcpSocket& socket);
    // Copies the views into the queue.
    void settle();

   private:
    friend class Forwarder;
    void consume(size_t size);

    std::vector<uint8_t> bytes_;
    size_t sent_ = 0;
    iovec views_[16];
    int viewCount_ = 0;
  };

  // Gives what `data` becomes for the other side to `out` (it may work on
  // `data` in place and hand out views into it); may set `error`.
  using Transform = std::function<Step(uint8_t* data, size_t size, Output& out, std::string& error)>;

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
