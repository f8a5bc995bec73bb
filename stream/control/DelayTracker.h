// The viewer's view of the path: judges datagram loss from sequence numbers
// (with a 60 ms allowance for reordering), measures the video receive rate
// over 250 ms and the queuing delay of shard groups above a 10 s floor of
// one-way delays, and builds a FeedbackReport every 20 ms.
//
// Owned by the viewer's stream session for the session's life. Not
// thread-safe: the session serialises every call under one lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "stream/control/FeedbackReport.h"

namespace pl::stream {

class DelayTracker {
 public:
  static constexpr int64_t kGroupSpanUs = 2500;
  static constexpr int64_t kBucketUs = 500000;
  static constexpr int64_t kFloorWindowUs = 10000000;
  static constexpr int64_t kRateWindowUs = 250000;
  static constexpr int64_t kReorderAllowanceUs = 60000;
  static constexpr uint64_t kSeenBits = 16384;

  DelayTracker() = default;
  DelayTracker(const DelayTracker&) = delete;
  DelayTracker& operator=(const DelayTracker&) = delete;

  // One video shard that is not a retransmission: its arrival, the 32-bit
  // send time (microseconds of the host's clock) and its size on the wire.
  void onPacket(int64_t arrivalUs, uint32_t sendTime32, size_t bytes);
  // Every datagram's sequence number.
  void onDatagram(uint64_t seq);
  FeedbackReport makeReport(int64_t nowUs);

  // The frame assembler's counters, copied in by the owner after each of
  // its ticks; every report repeats the latest copy.
  void setVideoStats(uint32_t framesDelivered, uint32_t framesLost, uint32_t shardsRebuilt, uint32_t nacksSent);

  int64_t queuingDelayUs() const { return queuingDelayUs_; }

 private:
  struct FloorBucket {
    int64_t startUs;
    int64_t minDelayUs;
  };
  struct RateSample {
    int64_t arrivalUs;
    uint64_t bytes;
  };
  struct Checkpoint {
    int64_t timeUs;
    uint64_t highestSeq;
  };

  void finishGroup(int64_t nowUs);
  // Counts every number after judgedSeq_ up to `end` as expected, and as
  // received when its bit is set. Numbers beyond the bitmap's reach cannot
  // have arrived, so a huge jump costs no more than one pass over the map.
  void judgeUpTo(uint64_t end);

  bool haveSendTime_ = false;
  uint32_t lastSendTime32_ = 0;
  int64_t sendTimeUs_ = 0;

  bool haveGroup_ = false;
  int64_t groupSendUs_ = 0;
  int64_t groupMinDelayUs_ = 0;
  std::deque<FloorBucket> floor_;
  double smoothedDelayUs_ = 0;
  bool haveSmoothed_ = false;
  int64_t queuingDelayUs_ = 0;

  int64_t history_[8] = {};
  int historyIndex_ = 0;
  int historyCount_ = 0;

  std::deque<RateSample> rate_;

  uint64_t seen_[kSeenBits / 64] = {};
  bool haveDatagram_ = false;
  uint64_t highestSeq_ = 0;
  uint64_t judgedSeq_ = 0;
  uint32_t expected_ = 0;
  uint32_t received_ = 0;
  std::deque<Checkpoint> checkpoints_;

  uint32_t videoStats_[4] = {};
};

}  // namespace pl::stream
