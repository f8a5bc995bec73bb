// A real host session and a real viewer session over loopback, keyed by a
// real ECDH exchange, optionally through a LossyProxy, with everything their
// callbacks report recorded for the test to wait on.
// Owned by one test; the recorders are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "stream/session/Session.h"
#include "tests/support/streamsession/LossyProxy.h"

namespace pl::test {

// What one session's callbacks reported.
class SessionRecorder {
 public:
  struct Frame {
    uint32_t frame = 0;
    bool keyframe = false;
    size_t size = 0;
    int64_t completedUs = 0;
  };
  struct Message {
    stream::Channel channel = 0;
    std::vector<uint8_t> data;
  };
  struct Audio {
    uint32_t sequence = 0;
    uint64_t timestamp = 0;
    size_t size = 0;
  };

  stream::Session::Callbacks callbacks();

  // Waits until `ready` holds; it is called without the recorder's lock,
  // again after every callback.
  bool waitFor(const std::function<bool()>& ready, int timeoutMs);
  bool waitForState(stream::SessionState state, int timeoutMs);

  std::vector<std::pair<stream::SessionState, std::string>> states() const;
  std::vector<Message> messages() const;
  std::vector<Frame> frames() const;
  int keyframeRequests() const;
  std::vector<Audio> audio() const;
  int feedbacks() const;

  // Extra work run inside the callback (after recording), for tests that
  // act from a session's own thread. The frame hook runs before waiters
  // are woken; the others after, so a hook that destroys a session may
  // end the test.
  std::function<void(stream::SessionState, const std::string&)> onStateHook;
  std::function<void(const stream::AssembledFrame&)> onFrameHook;
  std::function<void()> onKeyframeHook;
  std::function<void()> onFeedbackHook;
  std::function<void(stream::Channel, const uint8_t*, size_t)> onMessageHook;
  // Off for tests that move many megabytes of messages and hand them on
  // through onMessageHook instead.
  std::atomic<bool> keepMessages{true};

 private:
  void bump();

  mutable std::mutex lock_;
  uint64_t version_ = 0;  // counts callbacks, so no change is missed between checks
  std::condition_variable changed_;
  std::vector<std::pair<stream::SessionState, std::string>> states_;
  std::vector<Message> messages_;
  std::vector<Frame> frames_;
  int keyframeRequests_ = 0;
  std::vector<Audio> audio_;
  int feedbacks_ = 0;
};

class SessionPair {
 public:
  struct Options {
    bool proxy = false;
    uint64_t seed = 1;
    int32_t handshakeTimeoutMs = 20000;
    int32_t silenceTimeoutMs = 8000;
    bool pathMtuDiscovery = true;  // off: datagrams stay at 1200 bytes
  };

  explicit SessionPair(const Options& options);
  SessionPair(const SessionPair&) = delete;
  SessionPair& operator=(const SessionPair&) = delete;

  // Starts the host, then (through the proxy when asked) the viewer, and
  // waits until both are connected.
  bool connect(int timeoutMs = 20000);

  stream::SessionKeys keys;
  uint32_t connId;
  SessionRecorder hostEvents, viewerEvents;
  std::unique_ptr<stream::Session> host, viewer;
  std::unique_ptr<LossyProxy> proxy;
  std::string error;

 private:
  Options options_;
};

stream::Endpoint LoopbackEndpoint(uint16_t port);

}  // namespace pl::test
