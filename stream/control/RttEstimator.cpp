/*
 * Smooths round-trip samples with 1/8 and 1/4 integer weights, seeding them from the first sample,
 * and derives a clamped retransmission time-out.
 */
#include "stream/control/RttEstimator.h"

#include <algorithm>

namespace pl::stream {

void RttEstimator::sample(int64_t rttUs) {
  if (rttUs < 0) return;
  const int64_t v = std::max(rttUs, kMinSampleUs);
  minRttUs = std::min(minRttUs, v);
  if (!hasSample) {
    srttUs = v;
    rttvarUs = v / 2;
    hasSample = true;
    return;
  }
  const int64_t deviation = srttUs > v ? srttUs - v : v - srttUs;
  rttvarUs = (deviation + 3 * rttvarUs) / 4;
  srttUs = (7 * srttUs + v) / 8;
}

int64_t RttEstimator::rtoUs() const {
  if (!hasSample) return kInitialRtoUs;
  // For example, srtt 2,000 and rttvar 1,000 give 6,000, which the clamp raises to 15,000.
  return std::clamp(srttUs + 4 * rttvarUs, kMinRtoUs, kMaxRtoUs);
}

}  // namespace pl::stream
