// The rate controller of a session's bulk (file) channel: every 100 ms it
// backs off on retransmissions, on a congested video path or on queuing
// delay seen in the bulk channel's own round trips, grows by a quarter
// while the path stays clear and the channel uses its rate, and falls back
// to 2 Mbit/s after five idle seconds.
//
// A cut answers everything in flight when it is made: until every fragment
// sent before it is acknowledged (a recovery, as in TCP's NewReno), the
// rate holds, and round trips of fragments sent before it are not taken
// as queuing delay. Otherwise the repair of one loss, which consists of
// nothing but retransmissions, and the queue the old rate left behind
// would each cut again every 100 ms, down to the floor.
//
// The queuing delay is the smallest round trip of the interval's last
// 25 ms (of the whole interval when none ended then): still a minimum, so
// a late acknowledgement or two do not count, but one that shows a queue
// built during this interval. The whole interval's minimum is mostly its
// first round trip, from before such a queue, so the rate grew once more
// past a bottleneck, a quarter on top of the overshoot, and filled its
// queue.
// Owned by its session; network thread only, no lock.
#pragma once

#include <cstdint>
#include <limits>

namespace pl::stream {

class BulkController {
 public:
  static constexpr int64_t kIntervalUs = 100000;
  static constexpr uint32_t kFloorBps = 256000;
  static constexpr uint32_t kIdleBps = 2000000;
  static constexpr int64_t kIdleUs = 5000000;
  static constexpr int64_t kRecentUs = 25000;

  // What the session saw in one interval.
  struct Interval {
    int64_t elapsedUs = 0;
    uint64_t bytes = 0;            // bulk datagram bytes sent
    uint64_t datagrams = 0;        // bulk datagrams sent
    uint64_t retransmissions = 0;  // the bulk sender's running count
    int64_t baseDelayUs = 0;       // smallest round trip known
    bool videoCongested = false;   // host: the video controller is cutting or lossy
    uint32_t lowestUnacked = 0;    // the bulk sender's lowest unacknowledged number
    uint32_t sentEnd = 0;          // and the end of what it has sent
  };

  BulkController() = default;
  BulkController(const BulkController&) = delete;
  BulkController& operator=(const BulkController&) = delete;

  void reset();
  // A round trip measured on the bulk channel, ending at `now`.
  void onSample(int64_t rttUs, int64_t now);
  // The first call only notes `now`; later ones are true (noting `now`,
  // with the time since the last action) once an interval has passed.
  bool due(int64_t now, int64_t& elapsedUs);
  // The next rate for `rate`, between the floor and `cap` (the cap wins
  // when it is below the floor).
  uint32_t next(int64_t now, const Interval& interval, uint32_t rate, uint32_t cap);

  // The last queuing delay measured on the bulk channel.
  int64_t queueDelayUs() const { return queueDelayUs_; }
  // Cuts made, and intervals held in a recovery.
  uint64_t cuts() const { return cuts_; }
  uint64_t recoveryHolds() const { return recoveryHolds_; }

 private:
  bool started_ = false;
  int64_t lastActionUs_ = 0;
  int64_t lastActiveUs_ = 0;
  uint64_t lastRetransmissions_ = 0;
  int64_t smallestSampleUs_ = std::numeric_limits<int64_t>::max();
  int64_t recentSmallestUs_ = std::numeric_limits<int64_t>::max();  // of the last kRecentUs
  int64_t queueDelayUs_ = 0;
  bool recovering_ = false;
  uint32_t recoverEnd_ = 0;  // the recovery ends once everything below is acknowledged
  int64_t lastCutUs_ = 0;
  uint64_t cuts_ = 0;
  uint64_t recoveryHolds_ = 0;
};

}  // namespace pl::stream
