/*
 * Turns each feedback report into a new target. It smooths the reported loss at weight 0.15, uses
 * queuing delay and trend to choose decrease, increase or hold, and passes each new rate through
 * limited to truncate and clamp it. Decreases are spaced by at least one smoothed RTT (100 ms
 * minimum). Increases wait twice that after a decrease and 200 ms after the last increase.
 * lastGoodBps, the receive rate at congestion, slows growth near it for 10 s.
 */
#include "stream/control/BitrateController.h"

#include <algorithm>
#include <cmath>

namespace pl::stream {

uint32_t BitrateController::limited(double bps) const {
  // Truncated, then kept inside the limits (a NaN or a huge value cannot wrap).
  const double truncated = std::trunc(bps);
  // Written as a negated comparison so that a NaN also yields minBps.
  if (!(truncated >= minBps)) return minBps;
  if (truncated >= maxBps) return maxBps;
  return static_cast<uint32_t>(truncated);
}

void BitrateController::configure(uint32_t min, uint32_t max, uint32_t start) {
  minBps = std::max(min, kFloorBps);
  maxBps = std::max(max, minBps);
  targetBps = std::clamp(start, minBps, maxBps);
  lossEwma = 0;
  queuingDelayUs = 0;
  lastGoodBps = 0;
  state = kIncrease;
}

void BitrateController::setLimits(uint32_t min, uint32_t max) {
  minBps = std::max(min, kFloorBps);
  maxBps = std::max(max, minBps);
  targetBps = std::clamp(targetBps, minBps, maxBps);
}

// A base RTT of 20 ms gives 12 ms, 100 ms gives 25 ms, and 300 ms gives 50 ms. The bands meet near
// 48 ms (48000 / 4 = 12000) and 200 ms.
int64_t BitrateController::OveruseThresholdUs(int64_t baseRttUs) {
  if (baseRttUs < 48000) return 12000;
  if (baseRttUs <= 200003) return baseRttUs / 4;
  return 50000;
}

void BitrateController::onFeedback(const FeedbackReport& report, int64_t nowUs, int64_t srttUs, int64_t minRttUs) {
  const int64_t threshold = OveruseThresholdUs(minRttUs >= 1 ? minRttUs : srttUs);
  const int64_t holdOff = std::max(srttUs, kMinHoldOffUs);

  if (report.expected != 0) {
    const double loss =
        std::clamp(1.0 - static_cast<double>(report.received) / static_cast<double>(report.expected), 0.0, 1.0);
    lossEwma += kLossWeight * (loss - lossEwma);
  }
  queuingDelayUs = static_cast<int32_t>(report.queuingDelayUs);
  receiveRateBps = report.receiveRateBps;
  const int64_t trend = report.delayTrendUs;

  // With a 25 ms threshold, overuse means queuing above 62.5 ms unless the delay is falling by
  // more than 2 ms, or any rising trend with queuing above 25 ms.
  const bool overuse =
      (queuingDelayUs > (5 * threshold) / 2 && trend >= kTrendToleranceUs) || (trend > 0 && queuingDelayUs > threshold);
  const bool lossy = lossEwma > std::max(lossTolerance, 0.08) && trend >= kTrendToleranceUs;

  if (overuse || lossy) {
    state = kDecrease;
    if (nowUs - lastDecreaseUs < holdOff) return;
    const double c = targetBps;
    double x = c;
    if (overuse) {
      const double r = receiveRateBps != 0 ? 0.9 * receiveRateBps : c;
      // A decrease lands between half and 85 % of the target. For example, target 10 Mbit/s and
      // receive 6 Mbit/s give r = 5.4 M and max(5 M, 5.4 M) = 5.4 M, which is below 8.5 M.
      x = std::min(std::max(0.5 * c, r), 0.85 * c);
    }
    if (lossy) x = std::min(x, (1.0 - 0.5 * lossEwma) * c);
    if (receiveRateBps != 0) {
      lastGoodBps = std::max(lastGoodBps / 2, receiveRateBps);
    } else if (lastGoodBps == 0) {
      lastGoodBps = targetBps;
    }
    lastGoodAtUs = nowUs;
    targetBps = limited(x);
    lastDecreaseUs = nowUs;
    return;
  }

  if (queuingDelayUs < threshold / 3 && lossEwma < std::max(0.6 * lossTolerance, 0.02)) {
    state = kIncrease;
    if (nowUs - lastDecreaseUs < 2 * holdOff || nowUs - lastIncreaseUs < kIncreaseIntervalUs) return;
    const double c = targetBps;
    double x;
    if (lastGoodBps != 0 && nowUs - lastGoodAtUs <= kGoodRateMemoryUs) {
      // With lastGood 8 M, a target of 7 M (above 6.8 M) grows by max(100 k, 140 k) to 7.14 M. A
      // target of 5 M grows to min(7.2 M, 5.6 M) = 5.6 M.
      x = c > 0.85 * lastGoodBps ? c + std::max(100000.0, 0.02 * c) : std::min(0.9 * lastGoodBps, kGrowth * c);
    } else {
      lastGoodBps = 0;
      x = kGrowth * c;
    }
    targetBps = limited(x);
    lastIncreaseUs = nowUs;
    return;
  }

  state = kHold;
}

void BitrateController::onFeedbackTimeout(int64_t nowUs) {
  if (nowUs - lastDecreaseUs < kTimeoutIntervalUs) return;
  state = kDecrease;
  // For example, 150 kbit/s halves to 75 k, which is clamped back up to a 100 k floor.
  targetBps = std::clamp(targetBps / 2, minBps, maxBps);
  lastDecreaseUs = nowUs;
}

}  // namespace pl::stream
