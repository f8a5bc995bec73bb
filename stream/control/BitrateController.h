// The host's video bitrate controller: turns each FeedbackReport into a new
// encoder target. Delay-based (queuing delay against a threshold scaled by
// the base RTT, plus its trend) and loss-based, with multiplicative
// decrease, a hold-off of one RTT between decreases, and careful increase:
// 12 % per 200 ms, or small additive steps near the rate remembered at the
// last congestion.
//
// Owned by the host's stream session. Not thread-safe: the session calls it
// under its control lock. The NACK service reads `state` (kDecrease) and
// `queuingDelayUs` under the same lock.
#pragma once

#include <cstdint>

#include "stream/control/FeedbackReport.h"

namespace pl::stream {

struct BitrateController {
  static constexpr uint32_t kIncrease = 0;
  static constexpr uint32_t kHold = 1;
  static constexpr uint32_t kDecrease = 2;

  static constexpr uint32_t kFloorBps = 100000;
  static constexpr int64_t kMinHoldOffUs = 100000;
  static constexpr int64_t kIncreaseIntervalUs = 200000;
  static constexpr int64_t kGoodRateMemoryUs = 10000000;
  static constexpr int64_t kTimeoutIntervalUs = 250000;
  static constexpr int64_t kTrendToleranceUs = -2000;
  static constexpr double kLossWeight = 0.15;
  static constexpr double kGrowth = 1.12;

  uint32_t minBps = 0;
  uint32_t maxBps = 0;
  uint32_t targetBps = 0;
  double lossEwma = 0;
  double lossTolerance = 0;  // set by the owner; only read here
  int64_t queuingDelayUs = 0;
  uint32_t receiveRateBps = 0;
  int64_t lastDecreaseUs = 0;
  int64_t lastIncreaseUs = 0;
  uint32_t lastGoodBps = 0;
  int64_t lastGoodAtUs = 0;
  uint32_t state = kIncrease;

  // Limits (the lower at least 100 kbit/s) and a start inside them; clears
  // the loss estimate, the delay, the remembered good rate and the state.
  void configure(uint32_t min, uint32_t max, uint32_t start);
  // New limits; the target is moved inside them.
  void setLimits(uint32_t min, uint32_t max);
  // `srttUs` and `minRttUs` are the session's RTT estimates (100 ms each
  // while it has none).
  void onFeedback(const FeedbackReport& report, int64_t nowUs, int64_t srttUs, int64_t minRttUs);
  // No feedback for a while: halve the target, at most every 250 ms.
  void onFeedbackTimeout(int64_t nowUs);

  // The queuing delay that counts as overuse for a base RTT.
  static int64_t OveruseThresholdUs(int64_t baseRttUs);

 private:
  uint32_t limited(double bps) const;
};

}  // namespace pl::stream
