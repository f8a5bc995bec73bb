// A host and a viewer through the lossy proxy, which opens every datagram
// with the test's keys to see what went over the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "stream/Clock.h"
#include "stream/session/Records.h"
#include "stream/session/Session.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/streamsession/SessionPair.h"

namespace pl::stream {
namespace {

using test::Direction;
using test::SeenDatagram;
using test::SessionPair;
using test::WaitUntil;

constexpr int kWaitMs = 60000;

std::vector<uint8_t> RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Waits until the proxy has passed on everything already sent to it.
bool ProxyDrained(const test::LossyProxy& proxy) {
  const uint64_t idle = proxy.idleRounds();
  return WaitUntil([&] { return proxy.idleRounds() >= idle + 2; }, kWaitMs);
}

// The fragment records of one channel in one direction, each with the
// number of records of its datagram.
struct SeenFragment {
  uint32_t sequence;
  std::vector<uint8_t> fragment;
  size_t recordsInDatagram;
};

std::vector<SeenFragment> Fragments(const std::vector<SeenDatagram>& seen, Direction direction, Channel channel) {
  std::vector<SeenFragment> out;
  for (const SeenDatagram& d : seen) {
    if (d.direction != direction) continue;
    for (const auto& r : d.records) {
      if (r.type != kRecordFragment || r.body.size() < 5 || r.body[0] != channel) continue;
      const uint32_t sequence = r.body[1] | r.body[2] << 8 | r.body[3] << 16 | uint32_t(r.body[4]) << 24;
      out.push_back({sequence, std::vector<uint8_t>(r.body.begin() + 5, r.body.end()), d.records.size()});
    }
  }
  return out;
}

TEST(SessionTransport, MessagesAreCutIntoFragmentsAndSmallOnesBatched) {
  SessionPair pair({.proxy = true});
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  const std::vector<uint8_t> big = RandomBytes(2500, 1);
  const std::vector<uint8_t> small = RandomBytes(200, 2);
  ASSERT_TRUE(pair.viewer->sendMessage(0, big.data(), big.size()));
  ASSERT_TRUE(pair.viewer->sendMessage(1, small.data(), small.size()));
  ASSERT_TRUE(pair.hostEvents.waitFor([&] { return pair.hostEvents.messages().size() >= 2; }, kWaitMs)) ;
  // The channels are independent: the batched small message may overtake.
  auto messages = pair.hostEvents.messages();
  ASSERT_EQ(messages.size(), 2u);
  if (messages[0].channel == 1) std::swap(messages[0], messages[1]);
  EXPECT_EQ(messages[0].channel, 0);
  EXPECT_EQ(messages[0].data, big);
  EXPECT_EQ(messages[1].channel, 1);
  EXPECT_EQ(messages[1].data, small);

  const auto seen = pair.proxy->seen();
  const auto large = Fragments(seen, Direction::ToHost, 0);
  ASSERT_GE(large.size(), 3u);
  const size_t sizes[] = {1101, 1101, 301};
  const uint8_t flags[] = {1, 1, 0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(large[i].sequence, i);
    EXPECT_EQ(large[i].fragment.size(), sizes[i]);
    EXPECT_EQ(large[i].fragment[0], flags[i]);
    EXPECT_EQ(large[i].recordsInDatagram, 1u);  // over 256 bytes: a datagram of its own
  }
  const auto batched = Fragments(seen, Direction::ToHost, 1);
  ASSERT_GE(batched.size(), 1u);
  EXPECT_EQ(batched[0].fragment.size(), 201u);
  EXPECT_EQ(batched[0].fragment[0], 0);
}

TEST(SessionTransport, MegabyteMessagesArriveWholeThroughLossAndReordering) {
  SessionPair pair({.proxy = true, .seed = 11});
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  test::Impairments lossy;
  lossy.loss = 0.05;
  lossy.delayUs = 2000;
  lossy.jitterUs = 6000;
  lossy.duplicate = 0.01;
  pair.proxy->setLogging(false);
  pair.proxy->set(Direction::ToHost, lossy);
  pair.proxy->set(Direction::ToViewer, lossy);
  const std::vector<uint8_t> first = RandomBytes(kMaxMessageSize, 3);
  const std::vector<uint8_t> second = RandomBytes(kMaxMessageSize, 4);
  ASSERT_TRUE(pair.viewer->sendMessage(0, first.data(), first.size()));
  ASSERT_TRUE(pair.host->sendMessage(1, second.data(), second.size()));
  ASSERT_TRUE(pair.hostEvents.waitFor([&] { return !pair.hostEvents.messages().empty(); }, kWaitMs));
  ASSERT_TRUE(pair.viewerEvents.waitFor([&] { return !pair.viewerEvents.messages().empty(); }, kWaitMs));
  const auto atHost = pair.hostEvents.messages();
  const auto atViewer = pair.viewerEvents.messages();
  ASSERT_EQ(atHost.size(), 1u);
  EXPECT_EQ(atHost[0].channel, 0);
  EXPECT_TRUE(atHost[0].data == first);
  ASSERT_EQ(atViewer.size(), 1u);
  EXPECT_EQ(atViewer[0].channel, 1);
  EXPECT_TRUE(atViewer[0].data == second);
  EXPECT_GT(pair.viewer->stats().reliableRetransmits, 0u);
}

TEST(SessionTransport, SendMessageRefusesBadChannelsSizesAndStates) {
  Session idle;
  const std::vector<uint8_t> one(1, 1);
  EXPECT_FALSE(idle.sendMessage(0, one.data(), one.size()));
  SessionPair pair({});
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  const std::vector<uint8_t> tooBig(kMaxMessageSize + 1, 1);
  EXPECT_FALSE(pair.viewer->sendMessage(3, one.data(), one.size()));
  EXPECT_FALSE(pair.viewer->sendMessage(255, one.data(), one.size()));
  EXPECT_FALSE(pair.viewer->sendMessage(0, one.data(), 0));
  EXPECT_FALSE(pair.viewer->sendMessage(0, tooBig.data(), tooBig.size()));
  EXPECT_TRUE(pair.viewer->sendMessage(0, tooBig.data(), kMaxMessageSize));
  pair.viewer->close(0);
  EXPECT_FALSE(pair.viewer->sendMessage(0, one.data(), one.size()));
}

TEST(SessionTransport, VideoAndAudioReachTheViewer) {
  SessionPair pair({});
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  constexpr uint32_t kFrames = 20;
  for (uint32_t i = 0; i < kFrames; ++i) {
    const std::vector<uint8_t> frame = RandomBytes(3000 + 1000 * i, i);
    EncodedFrameInfo info;
    info.frame = i;
    info.keyframe = i == 0;
    info.codec = 1;
    pair.host->sendVideoFrame(frame.data(), frame.size(), info);
    const std::vector<uint8_t> sample(3 + i, static_cast<uint8_t>(i));
    pair.host->sendAudio(i, 1000 * i, AudioCodec::Opus, sample.data(), sample.size());
    // The next frame goes once this one is there: a frame still queued when
    // a newer one comes may be dropped as stale on a slow machine.
    ASSERT_TRUE(pair.viewerEvents.waitFor(
        [&] { return pair.viewerEvents.frames().size() > i && pair.viewerEvents.audio().size() > i; }, kWaitMs))
        << "frame " << i;
  }
  const auto frames = pair.viewerEvents.frames();
  ASSERT_EQ(frames.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(frames[i].frame, i);
    EXPECT_EQ(frames[i].size, 3000 + 1000 * i);
    EXPECT_EQ(frames[i].keyframe, i == 0);
  }
  const auto audio = pair.viewerEvents.audio();
  ASSERT_EQ(audio.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(audio[i].sequence, i);
    EXPECT_EQ(audio[i].timestamp, 1000u * i);
    EXPECT_EQ(audio[i].size, 3 + i);
  }
  EXPECT_EQ(pair.host->stats().staleShardsDropped, 0u);
  // Feedback reaches the host and is reported.
  ASSERT_TRUE(pair.hostEvents.waitFor([&] { return pair.hostEvents.feedbacks() > 0; }, kWaitMs));
}

TEST(SessionTransport, StaleVideoIsDroppedWithAKeyframeRequest) {
  SessionPair pair({.proxy = true});
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  // Only the host's own drop may ask for a keyframe here.
  test::Impairments hole;
  hole.blackhole = true;
  pair.proxy->set(Direction::ToHost, hole);
  pair.host->setBitrateLimits(100000, 200000, 100000);  // the media pacer's floor: 2 Mbit/s
  const std::vector<uint8_t> frame = RandomBytes(200000, 5);
  for (uint32_t i = 1; i <= 12; ++i) {
    EncodedFrameInfo info;
    info.frame = i;
    info.codec = 1;
    pair.host->sendVideoFrame(frame.data(), frame.size(), info);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  EXPECT_GT(pair.host->stats().staleShardsDropped, 0u);
  EXPECT_GT(pair.hostEvents.keyframeRequests(), 0);
}

// The stale drop calls onKeyframeRequest on the thread in sendVideoFrame;
// the owner may destroy the session right there.
TEST(SessionTransport, DestroyingTheHostFromItsKeyframeRequestIsSafe) {
  SessionPair pair({.proxy = true});
  const std::thread::id testThread = std::this_thread::get_id();
  bool destroyed = false;
  pair.hostEvents.onKeyframeHook = [&] {
    if (std::this_thread::get_id() != testThread) return;
    pair.host.reset();
    destroyed = true;
  };
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  test::Impairments hole;
  hole.blackhole = true;
  pair.proxy->set(Direction::ToHost, hole);
  pair.host->setBitrateLimits(100000, 200000, 100000);
  const std::vector<uint8_t> frame = RandomBytes(200000, 5);
  for (uint32_t i = 1; i <= 40 && !destroyed; ++i) {
    EncodedFrameInfo info;
    info.frame = i;
    info.codec = 1;
    pair.host->sendVideoFrame(frame.data(), frame.size(), info);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  EXPECT_TRUE(destroyed);
}

TEST(SessionTransport, ParityFollowsTheRoundTripAndKeyframes) {
  struct Case {
    const char* name;
    int64_t delayUs;
    bool keyframe;
  };
  const Case cases[] = {
      {"near, delta frame", 0, false},
      {"near, keyframe", 0, true},
      {"50 ms each way, delta frame", 50000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPair pair({.proxy = true, .pathMtuDiscovery = false});  // shards of 1130 bytes
    ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
    // Only the shard counts matter here: on a loaded machine a frame may
    // take longer than the usual budget to pass the proxy.
    pair.viewer->setLatencyBudget(10000000);
    test::Impairments delay;
    delay.delayUs = c.delayUs;
    pair.proxy->set(Direction::ToHost, delay);
    pair.proxy->set(Direction::ToViewer, delay);
    // Until the host measured the path (100 ms stands for "no sample yet").
    WaitUntil(
        [&] {
          const SessionStats s = pair.host->stats();
          return s.minRttUs != 100000 && (c.delayUs > 0 ? s.srttUs > 90000 : s.srttUs < 40000);
        },
        kWaitMs);
    const SessionStats stats = pair.host->stats();
    ASSERT_NE(stats.minRttUs, 100000);
    ASSERT_EQ(stats.srttUs > 40000, c.delayUs > 0) << stats.srttUs;
    // The viewer starts with a keyframe; the frame under test follows it:
    // exactly 20 shards of 1130 bytes.
    const std::vector<uint8_t> frame = RandomBytes(20 * 1130, 6);
    for (uint32_t number : {1u, 2u}) {
      EncodedFrameInfo info;
      info.frame = number;
      info.keyframe = number == 1 || c.keyframe;
      info.codec = 1;
      pair.host->sendVideoFrame(frame.data(), frame.size(), info);
    }
    ASSERT_TRUE(pair.viewerEvents.waitFor([&] { return pair.viewerEvents.frames().size() >= 2; }, kWaitMs))
        << "host: sent " << pair.host->stats().datagramsSent << " stale " << pair.host->stats().staleShardsDropped
        << " errors " << pair.host->stats().sendErrors << "; viewer: shards "
        << pair.viewer->stats().assembler.shardsReceived << " stale " << pair.viewer->stats().assembler.shardsStale
        << " lost " << pair.viewer->stats().assembler.framesLost << " frames " << pair.viewerEvents.frames().size();
    int parityShards = -1, dataShards = -1;
    for (const SeenDatagram& d : pair.proxy->seen()) {
      for (const auto& r : d.records) {
        if (r.type != kRecordVideoShard || r.body.size() < 38 || r.body[0] != 2) continue;
        dataShards = r.body[9];
        parityShards = r.body[10];
      }
    }
    ASSERT_EQ(dataShards, 20);
    // Bounds 0.1..0.2; the loss estimate moves the base above the lower one.
    double parity = std::min(0.2, 0.1 + 2 * stats.lossRate);
    const double rtt = static_cast<double>(stats.srttUs);
    if (rtt > 40000) parity = std::min(std::max(parity, 0.2), parity + 0.05 * rtt / 50000);
    if (c.keyframe) parity = std::min(0.5, 1.5 * parity);
    EXPECT_EQ(parityShards, static_cast<int>(std::ceil(20 * parity)));
  }
}

TEST(SessionTransport, ImpairmentLossOfOneSendsNothing) {
  SessionPair pair({.proxy = true});
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  NetworkImpairment all;
  all.loss = 1.0;
  pair.viewer->setImpairment(all);
  // The send thread puts out one batch at a time. Read after the switch,
  // the count can only move on by a batch judged with the impairment on,
  // or by one that went out unjudged just before it: counted once sent,
  // so already at the proxy. Draining the proxy then settles the count.
  const uint64_t sentAtSwitch = pair.viewer->stats().datagramsSent;
  ASSERT_TRUE(WaitUntil([&] { return pair.viewer->stats().datagramsSent >= sentAtSwitch + 2; }, kWaitMs));
  ASSERT_TRUE(ProxyDrained(*pair.proxy));
  const SessionStats before = pair.viewer->stats();
  const uint64_t forwardedBefore = pair.proxy->forwarded(Direction::ToHost);
  const std::vector<uint8_t> message(100, 1);
  ASSERT_TRUE(pair.viewer->sendMessage(1, message.data(), message.size()));
  // Pings, feedback and the message went out, and the message was sent
  // again for want of an acknowledgement.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const SessionStats now = pair.viewer->stats();
        return now.datagramsSent > before.datagramsSent + 2 && now.reliableRetransmits > before.reliableRetransmits;
      },
      kWaitMs));
  ASSERT_TRUE(ProxyDrained(*pair.proxy));
  EXPECT_EQ(pair.proxy->forwarded(Direction::ToHost), forwardedBefore);
  EXPECT_TRUE(pair.hostEvents.messages().empty());
}

}  // namespace
}  // namespace pl::stream
