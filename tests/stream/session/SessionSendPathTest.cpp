// The send path's queues and its independence from the owner's work: the
// bounded audio queue, and a large keyframe's erasure coding running while
// the locks that feedback handling needs stay free.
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

}  // namespace
}  // namespace pl::stream
