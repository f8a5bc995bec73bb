// Smooths round-trip samples (RFC 6298 weights, integer arithmetic) and
// gives the retransmission time-out of the reliable channels.
// A plain value owned by its stream session; no lock (the session uses it
// on its network thread).
#pragma once

#include <cstdint>
#include <limits>

namespace pl::stream {

struct RttEstimator {
  static constexpr int64_t kMinSampleUs = 50;
  static constexpr int64_t kInitialRtoUs = 200000;
  static constexpr int64_t kMinRtoUs = 15000;
  static constexpr int64_t kMaxRtoUs = 500000;

  bool hasSample = false;
  int64_t srttUs = 0;
  int64_t rttvarUs = 0;
  int64_t minRttUs = std::numeric_limits<int64_t>::max();

  // A negative sample is ignored; one below 50 us counts as 50.
  void sample(int64_t rttUs);
  // 200 ms before the first sample, else srtt + 4 rttvar within 15..500 ms.
  int64_t rtoUs() const;
};

}  // namespace pl::stream
