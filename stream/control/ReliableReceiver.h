// The receiving half of one reliable channel: delivers fragments strictly
// in sequence order, holds up to 1024 early arrivals, and describes what it
// holds as a cumulative point (`next`) plus selective bits for the
// acknowledgements its session sends.
//
// Owned by its stream session for the session's life. Not thread-safe: the
// session calls it under its reliable lock, and the delivery callback runs
// while that lock is held, so it must not call back into this object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace pl::stream {

class ReliableReceiver {
 public:
  static constexpr size_t kMaxBuffered = 1024;

  using DeliverFn = std::function<void(const uint8_t* data, size_t size)>;

  ReliableReceiver() = default;
  ReliableReceiver(const ReliableReceiver&) = delete;
  ReliableReceiver& operator=(const ReliableReceiver&) = delete;

  // Takes one fragment and delivers, through `deliver`, every fragment now
  // in sequence. Duplicates and fragments already delivered are dropped (but
  // still ask for an acknowledgement); an early fragment beyond the
  // buffer's room is dropped for the peer to send again.
  void onMessage(uint32_t seq, const uint8_t* data, size_t size, const DeliverFn& deliver);

  // Bit (seq - next - 1) for each buffered seq within 32 numbers above `next`.
  uint32_t sackBits() const;
  // Writes the selective bitmap of every buffered seq below next + 1 + n,
  // n = min(maxBits, highest buffered - next), clearing ceil(n / 8) bytes
  // of `buffer` first; returns n (0 when nothing is buffered).
  size_t sackBitmap(uint8_t* buffer, size_t maxBits) const;

  uint32_t next() const { return next_; }
  size_t bufferedCount() const { return buffered_.size(); }
  // Set by every arriving fragment; the owner clears it once it acknowledged.
  bool ackPending() const { return ackPending_; }
  void clearAckPending() { ackPending_ = false; }

 private:
  uint32_t next_ = 0;
  std::map<uint32_t, std::vector<uint8_t>> buffered_;
  bool ackPending_ = false;
};

}  // namespace pl::stream
