/*
 * Measures the path on the viewer's side. onPacket extends 32-bit send times into a running clock,
 * groups shards sent within 2.5 ms and keeps each group's least one-way delay; finishGroup smooths
 * that delay and subtracts the lowest of 0.5 s buckets over 10 s. onDatagram marks sequence
 * numbers in a 16384-bit ring. makeReport judges each number only once 60 ms have passed since it
 * was the highest seen, reports loss counts, the 250 ms receive rate, queuing delay and its trend
 * over eight reports, then resets the counts.
 */
#include "stream/control/DelayTracker.h"

#include <algorithm>
#include <limits>

namespace pl::stream {

namespace {

void AddSaturating(uint32_t& counter, uint64_t amount) {
  // Sums in 64 bits and caps at the 32-bit maximum instead of wrapping.
  const uint64_t sum = counter + amount;
  counter = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

void DelayTracker::onPacket(int64_t arrivalUs, uint32_t sendTime32, size_t bytes) {
  if (!haveSendTime_) {
    sendTimeUs_ = sendTime32;
    haveSendTime_ = true;
  } else {
    // Adds the signed 32-bit step, so a wrap counts forward: from 4294967000 to 200 is +496 µs.
    // Steps beyond 2^31 µs would be misread.
    sendTimeUs_ += static_cast<int32_t>(sendTime32 - lastSendTime32_);
  }
  lastSendTime32_ = sendTime32;

  rate_.push_back({arrivalUs, bytes});
  while (!rate_.empty() && arrivalUs - rate_.front().arrivalUs > kRateWindowUs) rate_.pop_front();

  // This includes the offset between the two clocks; only differences from the floor are used.
  const int64_t delay = arrivalUs - sendTimeUs_;
  if (haveGroup_) {
    const int64_t sinceStart = sendTimeUs_ - groupSendUs_;
    if (sinceStart < 0) return;  // sent before the group began: no part of it
    if (sinceStart <= kGroupSpanUs) {
      groupMinDelayUs_ = std::min(groupMinDelayUs_, delay);
      return;
    }
    // A shard sent more than 2.5 ms after the group began closes that group and starts the next
    // one.
    finishGroup(arrivalUs);
  }
  haveGroup_ = true;
  groupSendUs_ = sendTimeUs_;
  groupMinDelayUs_ = delay;
}

void DelayTracker::finishGroup(int64_t nowUs) {
  const int64_t g = groupMinDelayUs_;
  // Groups ending within 500 ms of the newest bucket's start share that bucket, keeping about
  // twenty buckets in the 10 s window.
  if (!floor_.empty() && nowUs - floor_.back().startUs < kBucketUs) {
    floor_.back().minDelayUs = std::min(floor_.back().minDelayUs, g);
  } else {
    floor_.push_back({nowUs, g});
  }
  while (!floor_.empty() && nowUs - floor_.front().startUs > kFloorWindowUs) floor_.pop_front();

  if (!haveSmoothed_) {
    smoothedDelayUs_ = static_cast<double>(g);
    haveSmoothed_ = true;
  } else {
    // At weight 0.3, a smoothed 40 ms and a new group at 50 ms give 43 ms.
    smoothedDelayUs_ += 0.3 * (static_cast<double>(g) - smoothedDelayUs_);
  }
  int64_t floorUs = std::numeric_limits<int64_t>::max();
  for (const FloorBucket& b : floor_) floorUs = std::min(floorUs, b.minDelayUs);
  // With the newest bucket just updated the floor is never empty here.
  queuingDelayUs_ = std::max<int64_t>(0, static_cast<int64_t>(smoothedDelayUs_) - floorUs);
}

void DelayTracker::onDatagram(uint64_t seq) {
  if (!haveDatagram_) {
    haveDatagram_ = true;
    // Numbers at or below judgedSeq_ count as already judged and are ignored.
    judgedSeq_ = seq == 0 ? 0 : seq - 1;
    highestSeq_ = seq;
  }
  if (seq <= judgedSeq_) return;
  // Keeps the unjudged span inside the ring so bit positions cannot collide. For example, with
  // judged 100 and seq 16500 (a gap of 16400), numbers up to 8308 are judged first.
  if (seq - judgedSeq_ > kSeenBits - 1) judgeUpTo(seq - kSeenBits / 2);
  seen_[(seq % kSeenBits) / 64] |= uint64_t{1} << (seq % 64);
  highestSeq_ = std::max(highestSeq_, seq);
}

void DelayTracker::judgeUpTo(uint64_t end) {
  if (end <= judgedSeq_) return;
  const uint64_t count = end - judgedSeq_;
  AddSaturating(expected_, count);
  // Only the first kSeenBits numbers after judgedSeq_ can have a bit set.
  const uint64_t scan = std::min(count, kSeenBits);
  uint64_t arrived = 0;
  for (uint64_t i = 1; i <= scan; ++i) {
    const uint64_t n = judgedSeq_ + i;
    uint64_t& word = seen_[(n % kSeenBits) / 64];
    const uint64_t bit = uint64_t{1} << (n % 64);
    if (word & bit) {
      ++arrived;
      // Clearing each counted bit readies its slot for the number kSeenBits later.
      word &= ~bit;
    }
  }
  AddSaturating(received_, arrived);
  judgedSeq_ = end;
}

FeedbackReport DelayTracker::makeReport(int64_t nowUs) {
  // A number at or below a checkpoint's highest has had 60 ms to arrive by the time that
  // checkpoint is popped. A datagram arriving after that is ignored, and its number counts as
  // lost.
  checkpoints_.push_back({nowUs, highestSeq_});
  uint64_t limit = judgedSeq_;
  while (!checkpoints_.empty() && nowUs - checkpoints_.front().timeUs >= kReorderAllowanceUs) {
    limit = std::max(limit, checkpoints_.front().highestSeq);
    checkpoints_.pop_front();
  }
  if (haveDatagram_) judgeUpTo(limit);

  FeedbackReport report;
  report.highestSeq = highestSeq_;
  report.received = received_;
  report.expected = expected_;
  received_ = 0;
  expected_ = 0;

  while (!rate_.empty() && nowUs - rate_.front().arrivalUs > kRateWindowUs) rate_.pop_front();
  uint64_t bytes = 0;
  for (const RateSample& s : rate_) bytes += s.bytes;
  // Bytes per 250 ms times 4 per second times 8 bits gives the factor 32.
  const uint64_t bps = bytes > std::numeric_limits<uint64_t>::max() / 32 ? std::numeric_limits<uint64_t>::max()
                                                                          : bytes * 32;
  report.receiveRateBps = static_cast<uint32_t>(std::min<uint64_t>(bps, std::numeric_limits<uint32_t>::max()));

  const int64_t queuing = std::min<int64_t>(queuingDelayUs_, std::numeric_limits<int32_t>::max());
  report.queuingDelayUs = static_cast<uint32_t>(queuing);

  history_[historyIndex_] = queuing;
  historyIndex_ = (historyIndex_ + 1) % 8;
  if (historyCount_ < 8) ++historyCount_;
  // Once eight reports exist, historyIndex_ points at the value written seven reports earlier;
  // before that, the first report's value is the reference.
  const int64_t reference = historyCount_ == 8 ? history_[historyIndex_] : history_[0];
  // Both values fit in int32, so the unsigned difference cast back gives the signed change. For
  // example, 22 ms then 30 ms gives +8000.
  report.delayTrendUs = static_cast<int32_t>(static_cast<uint32_t>(queuing) - static_cast<uint32_t>(reference));

  report.framesDelivered = videoStats_[0];
  report.framesLost = videoStats_[1];
  report.shardsRebuilt = videoStats_[2];
  report.nacksSent = videoStats_[3];
  return report;
}

void DelayTracker::setVideoStats(uint32_t framesDelivered, uint32_t framesLost, uint32_t shardsRebuilt,
                                 uint32_t nacksSent) {
  videoStats_[0] = framesDelivered;
  videoStats_[1] = framesLost;
  videoStats_[2] = shardsRebuilt;
  videoStats_[3] = nacksSent;
}

}  // namespace pl::stream
