#include "stream/session/BulkController.h"

#include <algorithm>

#include "stream/control/BitrateController.h"

namespace pl::stream {

void BulkController::reset() {
  started_ = false;
  lastActionUs_ = lastActiveUs_ = 0;
  lastRetransmissions_ = 0;
  smallestSampleUs_ = recentSmallestUs_ = std::numeric_limits<int64_t>::max();
  queueDelayUs_ = 0;
  recovering_ = false;
  recoverEnd_ = 0;
  lastCutUs_ = 0;
  cuts_ = recoveryHolds_ = 0;
}

void BulkController::onSample(int64_t rttUs, int64_t now) {
  if (recovering_ && now - rttUs < lastCutUs_) return;  // sent at the old rate
  smallestSampleUs_ = std::min(smallestSampleUs_, rttUs);
  if (now - lastActionUs_ >= kIntervalUs - kRecentUs) recentSmallestUs_ = std::min(recentSmallestUs_, rttUs);
}

bool BulkController::due(int64_t now, int64_t& elapsedUs) {
  if (!started_) {
    started_ = true;
    lastActionUs_ = now;
    return false;
  }
  if (now - lastActionUs_ < kIntervalUs) return false;
  elapsedUs = now - lastActionUs_;
  lastActionUs_ = now;
  return true;
}

uint32_t BulkController::next(int64_t now, const Interval& in, uint32_t rate, uint32_t cap) {
  const uint64_t retransmitted = in.retransmissions - std::min(in.retransmissions, lastRetransmissions_);
  lastRetransmissions_ = in.retransmissions;
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  const bool measured = smallestSampleUs_ != kNone;
  if (measured) {
    const int64_t sample = recentSmallestUs_ != kNone ? recentSmallestUs_ : smallestSampleUs_;
    queueDelayUs_ = std::max<int64_t>(0, sample - in.baseDelayUs);
    smallestSampleUs_ = recentSmallestUs_ = kNone;
  }
  const int64_t threshold = BitrateController::OveruseThresholdUs(in.baseDelayUs);

  // Sequence numbers wrap: compare by distance.
  if (recovering_ && static_cast<int32_t>(in.lowestUnacked - recoverEnd_) >= 0) recovering_ = false;

  double next = rate;
  if (in.bytes > 0) {
    lastActiveUs_ = now;
    const double allowed = static_cast<double>(in.elapsedUs) * (rate / 8.0) / 1e6;
    bool cut = false;
    if (recovering_) {
      ++recoveryHolds_;
    } else if (retransmitted >= 3 && in.datagrams > 0 &&
               static_cast<double>(retransmitted) / static_cast<double>(in.datagrams) > 0.04) {
      next = rate * 0.7;
      cut = true;
    } else if (in.videoCongested || (measured && queueDelayUs_ > threshold / 2)) {
      next = rate * 0.6;
      cut = true;
    } else if (measured && queueDelayUs_ < threshold / 4 && 2.0 * static_cast<double>(in.bytes) >= allowed) {
      next = static_cast<double>(rate) + std::max<double>(rate / 4, 250000);
    }
    if (cut) {
      ++cuts_;
      lastCutUs_ = now;
      recoverEnd_ = in.sentEnd;
      recovering_ = in.lowestUnacked != in.sentEnd;
    }
  } else if (lastActiveUs_ != 0 && now - lastActiveUs_ > kIdleUs && rate > kIdleBps) {
    next = std::min(cap, kIdleBps);
  }
  next = std::max<double>(next, kFloorBps);
  return static_cast<uint32_t>(std::min<double>(next, cap));
}

}  // namespace pl::stream
