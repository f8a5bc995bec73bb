// Path-MTU discovery of a stream session: climbs the datagram size from
// 1200 through 1400 and 1452 to 1472 bytes, one probe-confirmed step at a
// time, rests after three unanswered probes of a step (3 s at 1200, 30 s
// above), re-checks the size it holds every 30 s and falls back to 1200
// when that re-check goes unanswered.
// Owned by its session; network thread only. The current size is the
// session's atomic, read by the threads that build packets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pl::stream {

class PathMtu {
 public:
  static constexpr size_t kMinSize = 1200;
  static constexpr size_t kMaxSize = 1472;
  static constexpr int kAttempts = 3;
  static constexpr int64_t kMinIntervalUs = 200000;
  static constexpr int64_t kRestLowUs = 3000000;
  static constexpr int64_t kRestHighUs = 30000000;

  PathMtu() = default;
  PathMtu(const PathMtu&) = delete;
  PathMtu& operator=(const PathMtu&) = delete;

  // Back to the smallest size, nothing in flight, a check due at once: at
  // start and whenever the path changes.
  void restart(std::atomic<size_t>& size);
  // One timer pass: the size of the probe to send now, or 0. Lowers `size`
  // to 1200 when a re-check of it went unanswered.
  size_t run(int64_t now, int64_t rttUs, std::atomic<size_t>& size, uint32_t connId);
  // The peer received a probe of `probed` bytes.
  void onAck(size_t probed, int64_t now, std::atomic<size_t>& size, uint32_t connId);

  // The size being probed; 0 while resting.
  size_t target() const { return target_; }

 private:
  size_t target_ = 0;
  int attempts_ = 0;
  int64_t lastProbeUs_ = -(int64_t{1} << 62);
  int64_t nextCheckUs_ = 0;
  bool recheck_ = false;
};

}  // namespace pl::stream
