// The rate controller of a session's bulk (file) channel: every 100 ms it
// backs off on retransmissions, on a congested video path or on queuing
// delay seen in the bulk channel's own round trips, grows by a quarter
// while the path stays clear and the channel uses its rate, and falls back
// to 2 Mbit/s after five idle seconds.
//
// Each interval is judged on its own: a cut for the video path or for
// retransmissions applies whenever it holds, so file transfer keeps
// yielding to congested video interval after interval. The queuing delay
// is the interval's smallest bulk round trip over the base delay.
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

  // What the session saw in one interval.
  struct Interval {
    int64_t elapsedUs = 0;
    uint64_t bytes = 0;            // bulk datagram bytes sent
    uint64_t datagrams = 0;        // bulk datagrams sent
    uint64_t retransmissions = 0;  // the bulk sender's running count
    int64_t baseDelayUs = 0;       // smallest round trip known
    bool videoCongested = false;   // host: the video controller is cutting or lossy
  };

  BulkController() = default;
  BulkController(const BulkController&) = delete;
  BulkController& operator=(const BulkController&) = delete;

  void reset();
  // A round trip measured on the bulk channel.
  void onSample(int64_t rttUs);
  // The first call only notes `now`; later ones are true (noting `now`,
  // with the time since the last action) once an interval has passed.
  bool due(int64_t now, int64_t& elapsedUs);
  // The next rate for `rate`, between the floor and `cap` (the cap wins
  // when it is below the floor).
  uint32_t next(int64_t now, const Interval& interval, uint32_t rate, uint32_t cap);

  // The last queuing delay measured on the bulk channel.
  int64_t queueDelayUs() const { return queueDelayUs_; }

 private:
  bool started_ = false;
  int64_t lastActionUs_ = 0;
  int64_t lastActiveUs_ = 0;
  uint64_t lastRetransmissions_ = 0;
  int64_t smallestSampleUs_ = std::numeric_limits<int64_t>::max();
  int64_t queueDelayUs_ = 0;
};

}  // namespace pl::stream
