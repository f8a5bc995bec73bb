// A simulated bottleneck link for rate-control tests: a FIFO queue of
// `bufferBytes` drained at a capacity that changes in steps, shared with
// unresponsive cross traffic (a fluid, also in steps), followed by a fixed
// propagation delay. Datagrams of the flow under test are discrete; a
// datagram that does not fit into the buffer is dropped (tail drop), and so
// is cross traffic that overflows it. No sockets and no real time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pl::test {

class FluidBottleneck {
 public:
  struct Step {
    int64_t atUs;        // from this time on
    double capacityBps;
    double crossBps;     // cross traffic entering the same queue
  };

  // `steps` in time order; the first one holds from time 0.
  FluidBottleneck(double bufferBytes, int64_t propagationUs, std::vector<Step> steps)
      : bufferBytes_(bufferBytes), propagationUs_(propagationUs), steps_(std::move(steps)) {}

  // Lets the queue drain (and cross traffic arrive) up to `nowUs`.
  void advanceTo(int64_t nowUs) {
    while (lastUs_ < nowUs) {
      const Step& s = stepAt(lastUs_);
      const int64_t until = std::min(nowUs, nextStepAfter(lastUs_));
      const double dt = static_cast<double>(until - lastUs_) / 1e6;
      queueBytes_ = std::clamp(queueBytes_ + (s.crossBps - s.capacityBps) * dt / 8, 0.0, bufferBytes_);
      lastUs_ = until;
    }
  }

  // Enqueues one datagram at `nowUs`: its arrival time at the far end, or
  // -1 when the buffer had no room for it.
  int64_t send(int64_t nowUs, size_t bytes) {
    advanceTo(nowUs);
    if (queueBytes_ + static_cast<double>(bytes) > bufferBytes_) {
      ++dropped_;
      return -1;
    }
    queueBytes_ += static_cast<double>(bytes);
    return nowUs + queueDelayUs(nowUs) + propagationUs_;
  }

  // The time the queue now holding needs to drain at the current capacity.
  int64_t queueDelayUs(int64_t nowUs) {
    advanceTo(nowUs);
    return static_cast<int64_t>(queueBytes_ * 8e6 / stepAt(nowUs).capacityBps);
  }
  double availableBps(int64_t nowUs) const {
    const Step& s = stepAt(nowUs);
    return std::max(0.0, s.capacityBps - s.crossBps);
  }
  int64_t propagationUs() const { return propagationUs_; }
  uint64_t dropped() const { return dropped_; }

 private:
  const Step& stepAt(int64_t t) const {
    size_t i = 0;
    while (i + 1 < steps_.size() && steps_[i + 1].atUs <= t) ++i;
    return steps_[i];
  }
  int64_t nextStepAfter(int64_t t) const {
    for (const Step& s : steps_) {
      if (s.atUs > t) return s.atUs;
    }
    return INT64_MAX;
  }

  double bufferBytes_;
  int64_t propagationUs_;
  std::vector<Step> steps_;
  double queueBytes_ = 0;
  int64_t lastUs_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace pl::test
