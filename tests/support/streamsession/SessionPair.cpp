/*
 * Records each session callback under one mutex and wakes waiters through a condition variable
 * plus a version counter that each callback bumps once. waitFor reads the counter, runs the
 * caller's predicate without the lock, and sleeps only if no callback has bumped the counter since
 * that read, so an event that lands between the check and the wait is not lost.
 * SessionPair::connect starts the host first, because the viewer, or a proxy placed in front of
 * the host, needs the host's bound port. It then waits for both recorders to report Connected.
 */
#include "tests/support/streamsession/SessionPair.h"

#include <gtest/gtest.h>

#include "tests/support/streamsession/TestKeys.h"

namespace pl::test {

stream::Endpoint LoopbackEndpoint(uint16_t port) {
  stream::Endpoint e;
  EXPECT_TRUE(stream::Endpoint::parse("127.0.0.1", port, e));
  return e;
}

void SessionRecorder::bump() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++version_;
  }
  changed_.notify_all();
}

stream::Session::Callbacks SessionRecorder::callbacks() {
  stream::Session::Callbacks c;
  c.onFrame = [this](const stream::AssembledFrame& f) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Only the frame's size is kept, not its bytes.
      frames_.push_back({f.frame, f.keyframe, f.data.size(), f.completedUs});
    }
    // The hook first: tests wait for what it counts, and a waiter woken
    // before it ran would sleep on until the next event.
    if (onFrameHook) onFrameHook(f);
    bump();
  };
  c.onMessage = [this](stream::Channel channel, const uint8_t* data, size_t size) {
    if (keepMessages.load()) {
      std::lock_guard<std::mutex> guard(lock_);
      messages_.push_back({channel, std::vector<uint8_t>(data, data + size)});
    }
    if (onMessageHook) onMessageHook(channel, data, size);
    bump();
  };
  c.onAudio = [this](uint32_t sequence, uint64_t timestamp, stream::AudioCodec, const uint8_t*, size_t size) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      audio_.push_back({sequence, timestamp, size});
    }
    bump();
  };
  c.onKeyframeRequest = [this] {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++keyframeRequests_;
    }
    bump();
    if (onKeyframeHook) onKeyframeHook();
  };
  c.onState = [this](stream::SessionState state, const std::string& reason) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      states_.emplace_back(state, reason);
    }
    bump();
    if (onStateHook) onStateHook(state, reason);
  };
  c.onFeedback = [this](const stream::FeedbackReport&) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++feedbacks_;
    }
    bump();
    if (onFeedbackHook) onFeedbackHook();
  };
  return c;
}

bool SessionRecorder::waitFor(const std::function<bool()>& ready, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    const uint64_t seen = version_;
    lock.unlock();
    if (ready()) return true;
    lock.lock();
    // The wait happens only when no callback came since the read. After a timeout with no change,
    // ready is checked one last time without the lock, so a condition that became true right at
    // the deadline still counts.
    if (version_ == seen && changed_.wait_until(lock, deadline) == std::cv_status::timeout && version_ == seen) {
      lock.unlock();
      return ready();
    }
  }
}

bool SessionRecorder::waitForState(stream::SessionState state, int timeoutMs) {
  return waitFor(
      [&] {
        // Any recorded change to the state counts, even one that was later left, so waiting for a
        // state the session already passed through returns at once.
        for (const auto& s : states()) {
          if (s.first == state) return true;
        }
        return false;
      },
      timeoutMs);
}

std::vector<std::pair<stream::SessionState, std::string>> SessionRecorder::states() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Returns a copy, so the caller can iterate while callbacks keep appending.
  return states_;
}

std::vector<SessionRecorder::Message> SessionRecorder::messages() const {
  std::lock_guard<std::mutex> guard(lock_);
  return messages_;
}

std::vector<SessionRecorder::Frame> SessionRecorder::frames() const {
  std::lock_guard<std::mutex> guard(lock_);
  return frames_;
}

int SessionRecorder::keyframeRequests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return keyframeRequests_;
}

std::vector<SessionRecorder::Audio> SessionRecorder::audio() const {
  std::lock_guard<std::mutex> guard(lock_);
  return audio_;
}

int SessionRecorder::feedbacks() const {
  std::lock_guard<std::mutex> guard(lock_);
  return feedbacks_;
}

// Each pair gets fresh keys and a fresh connection id, so two pairs running side by side share
// neither.
SessionPair::SessionPair(const Options& options)
    : keys(MakeSessionKeys()),
      connId(NextConnId()),
      host(std::make_unique<stream::Session>()),
      viewer(std::make_unique<stream::Session>()),
      options_(options) {}

bool SessionPair::connect(int timeoutMs) {
  stream::SessionConfig config;
  config.connId = connId;
  config.hostToViewer = keys.hostToViewer;
  config.viewerToHost = keys.viewerToHost;
  config.handshakeTimeoutMs = options_.handshakeTimeoutMs;
  config.silenceTimeoutMs = options_.silenceTimeoutMs;
  config.pathMtuDiscovery = options_.pathMtuDiscovery;
  // One config serves both sides: keys, id and timeouts are the same, and only the role and the
  // candidates change for the viewer.
  config.role = stream::Role::Host;
  if (!host->start(config, hostEvents.callbacks(), error)) return false;
  uint16_t target = host->localPort();
  if (options_.proxy) {
    // The proxy forwards to the host's real port and is given the session keys; the viewer is
    // pointed at the proxy's viewer-facing port instead of the host.
    proxy = std::make_unique<LossyProxy>(LoopbackEndpoint(host->localPort()), options_.seed);
    proxy->setKeys(keys);
    target = proxy->viewerPort();
  }
  config.role = stream::Role::Viewer;
  config.candidates = {LoopbackEndpoint(target)};
  if (!viewer->start(config, viewerEvents.callbacks(), error)) return false;
  // Each wait gets the full timeout, so the worst case is about twice timeoutMs; the viewer is
  // checked first.
  return viewerEvents.waitForState(stream::SessionState::Connected, timeoutMs) &&
         hostEvents.waitForState(stream::SessionState::Connected, timeoutMs);
}

}  // namespace pl::test
