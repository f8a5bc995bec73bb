/*
 * Keeps the next expected number and a map of early fragments keyed by sequence. An in-order
 * arrival is delivered and then drains the consecutive run that follows it from the map. Both
 * acknowledgement forms read the map above next.
 */
#include "stream/control/ReliableReceiver.h"

#include <algorithm>
#include <cstring>

namespace pl::stream {

void ReliableReceiver::onMessage(uint32_t seq, const uint8_t* data, size_t size, const DeliverFn& deliver) {
  ackPending_ = true;  // a duplicate may mean our acknowledgement was lost
  if (seq < next_) return;
  if (seq > next_) {
    // try_emplace keeps the first copy when an early fragment arrives twice.
    if (buffered_.size() < kMaxBuffered) buffered_.try_emplace(seq, data, data + size);
    return;
  }
  deliver(data, size);
  ++next_;
  // The drain stops at the first gap. Example: with next 5 and 6, 7, 9 buffered, the arrival of 5
  // delivers 5, 6 and 7 and keeps 9.
  for (auto it = buffered_.begin(); it != buffered_.end() && it->first <= next_;) {
    if (it->first == next_) {
      deliver(it->second.data(), it->second.size());
      ++next_;
    }
    it = buffered_.erase(it);
  }
}

uint32_t ReliableReceiver::sackBits() const {
  uint32_t bits = 0;
  for (auto it = buffered_.upper_bound(next_); it != buffered_.end(); ++it) {
    const uint64_t bit = static_cast<uint64_t>(it->first) - next_ - 1;
    if (bit >= 32) break;
    bits |= 1u << bit;
  }
  return bits;
}

size_t ReliableReceiver::sackBitmap(uint8_t* buffer, size_t maxBits) const {
  if (buffered_.empty() || buffered_.rbegin()->first <= next_) return 0;
  // Example: next 10 and highest buffered 15 give n = 5, with bits 0..4 standing for 11..15.
  const size_t n = std::min<uint64_t>(maxBits, static_cast<uint64_t>(buffered_.rbegin()->first) - next_);
  std::memset(buffer, 0, (n + 7) / 8);
  for (auto it = buffered_.upper_bound(next_); it != buffered_.end(); ++it) {
    const uint64_t bit = static_cast<uint64_t>(it->first) - next_ - 1;
    if (bit >= n) break;
    buffer[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  }
  return n;
}

}  // namespace pl::stream
