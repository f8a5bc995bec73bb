// The anti-replay window of one receiving direction: the highest sequence
// number seen and which of the 1023 numbers below it were seen.
// A plain value (value-initialised = empty), owned by the receiving thread;
// no lock. Record a number only after its unit opened successfully.
#pragma once

#include <cstdint>

namespace pl::stream {

struct ReplayWindow {
  static constexpr uint64_t kSize = 1024;

  uint64_t highest = 0;
  bool started = false;
  // Bit d (word d / 64, bit d % 64) is set when highest - d was recorded.
  uint64_t bits[16] = {};

  // True when nothing was recorded yet, when `sequence` is above the highest,
  // or when it is at most 1023 below it and not yet recorded.
  bool fresh(uint64_t sequence) const;
  // Marks `sequence` as received; a new highest slides the window forward.
  void record(uint64_t sequence);
};

}  // namespace pl::stream
