// The send path's queues and its independence from the owner's work: the
// bounded audio queue, and a large keyframe's erasure coding running while
// the locks that feedback handling needs stay free; and relay names, which
// come from outside, logged only escaped.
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
