/*
 * Runs path-MTU probing as a small state machine over target_: run either rests until nextCheckUs_
 * or returns the size of a probe to send, and onAck moves the target on once a matching probe is
 * confirmed. A target of 0 means resting, and recheck_ marks a target that is the size already
 * held rather than a step up. The shared atomic size is raised only in onAck and is set back to
 * 1200 only in restart and run.
 */
#include "stream/session/PathMtu.h"

#include <algorithm>

#include "foundation/Common.h"

namespace pl::stream {

namespace {

// Must stay ascending: onAck takes the first entry above the current size as the next step.
constexpr size_t kSteps[] = {1400, 1452, 1472};
// "Long ago": the session clock starts at 0.
constexpr int64_t kNeverUs = -(int64_t{1} << 62);

}  // namespace

void PathMtu::restart(std::atomic<size_t>& size) {
  size = kMinSize;
  target_ = 0;
  attempts_ = 0;
  lastProbeUs_ = kNeverUs;
  // The session clock starts at 0, so the first run call begins a check at once.
  nextCheckUs_ = 0;
  recheck_ = false;
}

size_t PathMtu::run(int64_t now, int64_t rttUs, std::atomic<size_t>& size, uint32_t connId) {
  if (target_ == 0) {
    if (now < nextCheckUs_) return 0;
    const size_t current = size.load();
    // Example: held size 1200 gives recheck_ false and target 1400; held size 1452 gives recheck_
    // true and target 1452, which is confirmed before any climb.
    recheck_ = current > kMinSize;
    target_ = recheck_ ? current : kSteps[0];
    attempts_ = 0;
    lastProbeUs_ = kNeverUs;
  }
  // Example: an RTT of 200 ms gives 300 ms between probes; an RTT of 50 ms gives 75 ms, which is
  // raised to 200 ms.
  const int64_t interval = std::max<int64_t>(kMinIntervalUs, rttUs * 3 / 2);
  if (now - lastProbeUs_ < interval) return 0;
  if (attempts_ < kAttempts) {
    ++attempts_;
    lastProbeUs_ = now;
    return target_;
  }
  if (recheck_) {
    pl::LogWrite(pl::LogLevel::WARN, "stream session %08X: datagrams of %zu bytes no longer pass; back to %zu", connId,
                 target_, kMinSize);
    size = kMinSize;
    recheck_ = false;
    // The climb restarts at 1400. lastProbeUs_ still holds the last probe time, so the first probe
    // waits one interval.
    target_ = kSteps[0];
    attempts_ = 0;
    return 0;
  }
  target_ = 0;
  nextCheckUs_ = now + (size.load() <= kMinSize ? kRestLowUs : kRestHighUs);
  return 0;
}

void PathMtu::onAck(size_t probed, int64_t now, std::atomic<size_t>& size, uint32_t connId) {
  // A late echo of a size no longer targeted, such as 1400 after moving on to 1452, is ignored.
  if (target_ == 0 || probed != target_) return;
  if (recheck_) {
    recheck_ = false;
  } else if (probed > size.load()) {
    size = probed;
    pl::LogWrite(pl::LogLevel::INFO, "stream session %08X: path takes %zu-byte datagrams (shards of %zu bytes)", connId,
                 probed, probed - 70);
  }
  attempts_ = 0;
  lastProbeUs_ = kNeverUs;
  const size_t current = size.load();
  // Example: from 1452 the next target is 1472; from 1472 nothing is larger, so probing rests 30 s
  // and run then re-checks 1472.
  const size_t* next = std::find_if(std::begin(kSteps), std::end(kSteps), [&](size_t s) { return s > current; });
  if (next != std::end(kSteps)) {
    target_ = *next;
  } else {
    target_ = 0;
    nextCheckUs_ = now + kRestHighUs;
  }
}

}  // namespace pl::stream
