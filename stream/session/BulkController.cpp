/*
 * Runs the bulk channel's rate controller: the session feeds round-trip samples through onSample,
 * asks due() each tick, and when it returns true passes that interval's counters to next(), which
 * reads and clears the smallest sample. The returned rate is meant to be handed back as `rate` on
 * the following call.
 */
#include "stream/session/BulkController.h"

#include <algorithm>

#include "stream/control/BitrateController.h"

namespace pl::stream {

void BulkController::reset() {
  started_ = false;
  lastActionUs_ = lastActiveUs_ = 0;
  lastRetransmissions_ = 0;
  // The maximum marks "no sample this interval", so next() can tell a measured zero-delay interval
  // from a silent one.
  smallestSampleUs_ = std::numeric_limits<int64_t>::max();
  queueDelayUs_ = 0;
}

void BulkController::onSample(int64_t rttUs) { smallestSampleUs_ = std::min(smallestSampleUs_, rttUs); }

bool BulkController::due(int64_t now, int64_t& elapsedUs) {
  if (!started_) {
    started_ = true;
    lastActionUs_ = now;
    return false;
  }
  // On false, `elapsedUs` is left untouched.
  if (now - lastActionUs_ < kIntervalUs) return false;
  elapsedUs = now - lastActionUs_;
  lastActionUs_ = now;
  return true;
}

uint32_t BulkController::next(int64_t now, const Interval& in, uint32_t rate, uint32_t cap) {
  // The running count is turned into this interval's count; a count that fell below the last one
  // gives 0 instead of wrapping.
  const uint64_t retransmitted = in.retransmissions - std::min(in.retransmissions, lastRetransmissions_);
  lastRetransmissions_ = in.retransmissions;
  const bool measured = smallestSampleUs_ != std::numeric_limits<int64_t>::max();
  if (measured) {
    queueDelayUs_ = std::max<int64_t>(0, smallestSampleUs_ - in.baseDelayUs);
    // With no sample, `measured` stays false and the delay branches are skipped, though
    // queueDelayUs() keeps the older value.
    smallestSampleUs_ = std::numeric_limits<int64_t>::max();
  }
  const int64_t threshold = BitrateController::OveruseThresholdUs(in.baseDelayUs);

  double next = rate;
  if (in.bytes > 0) {
    lastActiveUs_ = now;
    // The bytes the rate allowed in the interval, e.g. 100000 µs at 1000000 bit/s gives 12500;
    // growth needs at least half that sent.
    const double allowed = static_cast<double>(in.elapsedUs) * (rate / 8.0) / 1e6;
    if (retransmitted >= 3 && in.datagrams > 0 &&
        static_cast<double>(retransmitted) / static_cast<double>(in.datagrams) > 0.04) {
      next = rate * 0.7;
    } else if (in.videoCongested || (measured && queueDelayUs_ > threshold / 2)) {
      next = rate * 0.6;
    } else if (measured && queueDelayUs_ < threshold / 4 && 2.0 * static_cast<double>(in.bytes) >= allowed) {
      // At 1000000 bit/s the step is max(250000, 250000), giving 1250000.
      next = static_cast<double>(rate) + std::max<double>(rate / 4, 250000);
    }
  } else if (lastActiveUs_ != 0 && now - lastActiveUs_ > kIdleUs && rate > kIdleBps) {
    next = std::min(cap, kIdleBps);
  }
  // The floor is applied before the cap, so a cap below 256000 still wins.
  next = std::max<double>(next, kFloorBps);
  return static_cast<uint32_t>(std::min<double>(next, cap));
}

}  // namespace pl::stream
