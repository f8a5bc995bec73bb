// A token bucket in bytes that spreads datagrams over time: a send may take
// the bucket below zero, and later refills repay the debt.
// A plain value owned by its stream session; no lock (the session keeps its
// pacers under its send lock).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pl::stream {

struct Pacer {
  static constexpr double kMinBurstBytes = 1500;

  double tokens = 0;      // bytes; may be negative
  double bytesPerUs = 0;
  double burstBytes = 0;
  int64_t lastUs = 0;     // 0 = never refilled

  // The burst is at least 1,500 bytes; tokens above it are cut.
  void setRate(uint32_t bitsPerSecond, size_t burst);
  // The first refill fills the bucket; a clock that did not advance changes nothing.
  void refill(int64_t nowUs);
  // Microseconds until `bytes` may go (0 when they may go now or no rate is set).
  int64_t delayFor(size_t bytes, int64_t nowUs);
  void consume(size_t bytes, int64_t nowUs);
};

}  // namespace pl::stream
