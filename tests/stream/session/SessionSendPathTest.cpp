// The send path's queues and its independence from the owner's work: the
// bounded audio queue, and feedback handled while large keyframes are
// erasure-coded; and relay names, which come from outside, logged only
// escaped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "stream/Clock.h"
#include "stream/session/SessionCore.h"
#include "tests/support/streamsession/SessionPair.h"
#include "tests/support/streamsession/TestKeys.h"

namespace pl::stream {
namespace {

constexpr int kWaitMs = 60000;

TEST(SessionSendPath, SeventeenAudioPacketsLeaveTheNewestSixteen) {
  // As when the send thread is held up: nothing leaves the queue meanwhile.
  SessionCore::Queue queue;
  for (uint32_t n = 1; n <= 17; ++n) {
    auto packet = std::make_unique<SessionCore::OutPacket>();
    packet->frame = n;  // stands for the audio sequence here
    SessionCore::PushAudio(queue, std::move(packet));
  }
  ASSERT_EQ(queue.size(), 16u);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(queue[i]->frame, i + 2);
}

TEST(SessionSendPath, FeedbackIsHandledWhileLargeKeyframesAreCoded) {
  // The owner's thread sends the largest keyframes back to back; the
  // host's network thread must go on handling the viewer's feedback (every
  // 20 ms) meanwhile, and this thread must go on getting the locks that
  // handling takes (control, then send, through setBitrateLimits), every
  // 100 us, with calls in flight. The first call (allocations) is not
  // counted.
  // Declared before the pair, so the hook's counters outlive its threads.
  std::atomic<uint32_t> inFlight{0};
  std::atomic<int> feedbacksInFlight{0};
  test::SessionPair pair({});
  pair.hostEvents.onFeedbackHook = [&] {
    if (inFlight.load() > 1) ++feedbacksInFlight;
  };
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  pair.host->setParityBounds(0.3, 0.5);
  std::mt19937_64 rng(11);
  std::vector<uint8_t> frame(64 * 48 * 1100);  // near the most one frame may hold
  for (uint8_t& b : frame) b = static_cast<uint8_t>(rng());

  constexpr int kWantedFeedbacks = 3;
  constexpr size_t kWantedTakes = 8;
  std::atomic<size_t> takesInFlight{0};
  std::atomic<bool> done{false};
  std::thread owner([&] {
    const int64_t deadline = NowUs() + int64_t{kWaitMs} * 1000;
    for (uint32_t n = 1; NowUs() < deadline; ++n) {
      if (n > 2 && feedbacksInFlight.load() >= kWantedFeedbacks && takesInFlight.load() >= kWantedTakes) break;
      EncodedFrameInfo info;
      info.frame = n;
      info.keyframe = true;
      info.codec = 1;
      inFlight = n;
      pair.host->sendVideoFrame(frame.data(), frame.size(), info);
      inFlight = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
  });
  while (!done.load()) {
    const uint32_t before = inFlight.load();
    pair.host->setBitrateLimits(1000000, 20000000, 5000000);
    if (before > 1 && inFlight.load() == before) ++takesInFlight;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  owner.join();
  std::printf("feedback handled during calls: %d, lock takes during calls: %zu\n", feedbacksInFlight.load(),
              takesInFlight.load());
  EXPECT_GE(feedbacksInFlight.load(), kWantedFeedbacks);
  EXPECT_GE(takesInFlight.load(), kWantedTakes);
  EXPECT_EQ(pair.host->state(), SessionState::Connected);
}

TEST(SessionSendPath, RelayNamesAreLoggedEscaped) {
  // The viewer takes the host's address for a relay of that name.
  const SessionKeys keys = test::MakeSessionKeys();
  SessionConfig config;
  config.connId = test::NextConnId();
  config.hostToViewer = keys.hostToViewer;
  config.viewerToHost = keys.viewerToHost;
  config.role = Role::Host;
  test::SessionRecorder hostEvents, viewerEvents;
  Session host, viewer;
  std::string error;
  ASSERT_TRUE(host.start(config, hostEvents.callbacks(), error)) << error;
  config.role = Role::Viewer;
  config.candidates = {test::LoopbackEndpoint(host.localPort())};
  RelayCandidate relay;
  relay.endpoint = config.candidates[0];
  relay.name = "edge\n\x1b[2Jforged [INFO ] line";
  config.relays = {relay};
  testing::internal::CaptureStderr();
  const bool started = viewer.start(config, viewerEvents.callbacks(), error);
  const bool connected = started && viewerEvents.waitForState(SessionState::Connected, kWaitMs);
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << error;
  ASSERT_TRUE(connected);
  EXPECT_NE(logged.find("path goes through relay edge\\n\\x1B[2Jforged [INFO ] line ("), std::string::npos) << logged;
  EXPECT_EQ(logged.find("\x1b"), std::string::npos);
  EXPECT_EQ(logged.find("edge\n"), std::string::npos);
}

}  // namespace
}  // namespace pl::stream
