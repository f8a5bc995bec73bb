// The host's answer to NACKs: shards lost beyond what parity rebuilds are
// asked for and sent again, and a viewer flooding NACKs gets no more than
// the retransmission budget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "stream/Clock.h"
#include "stream/Reader.h"
#include "stream/Writer.h"
#include "stream/control/FeedbackReport.h"
#include "stream/fec/VideoShard.h"
#include "stream/session/Records.h"
#include "stream/session/Session.h"
#include "tests/support/streamsession/ScriptedPeer.h"
#include "tests/support/streamsession/SessionPair.h"
#include "tests/support/streamsession/TestKeys.h"

namespace pl::stream {
namespace {

using test::AppendLe;
using test::AppendRecord;
using test::Direction;
using test::SeenDatagram;

constexpr int kWaitMs = 30000;

// The video shard headers of a datagram.
std::vector<VideoShardHeader> Shards(const SeenDatagram& d) {
  std::vector<VideoShardHeader> out;
  for (const auto& r : d.records) {
    if (r.type != kRecordVideoShard) continue;
    Reader reader(r.body.data(), r.body.size());
    VideoShardHeader h;
    if (ReadVideoShardHeader(reader, h)) out.push_back(h);
  }
  return out;
}

std::vector<uint8_t> FrameBytes(uint32_t frame, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 31 + frame);
  return out;
}

TEST(SessionNack, ShardsLostBeyondParityAreAskedForAndSentAgain) {
  test::SessionPair pair({.proxy = true, .seed = 5});
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  // A fast video path, so frames leave whole before the viewer could miss
  // anything else and every NACK fits the budget (37,500 bytes a window).
  pair.host->setBitrateLimits(20000000, 20000000, 20000000);
  // The viewer waits for late shards as long as a loaded test machine needs.
  pair.viewer->setLatencyBudget(2000000);
  constexpr uint32_t kVictim = 4;
  constexpr int kLost = 8;
  // The first sending of data shards 0..11 of one frame never arrives.
  pair.proxy->setFilter([](const SeenDatagram& d) {
    if (d.direction != Direction::ToViewer) return true;
    for (const VideoShardHeader& h : Shards(d)) {
      if (h.frame == kVictim && !(h.flags & kShardFlagRetransmission) && h.shard < kLost) return false;
    }
    return true;
  });
  constexpr size_t kFrameSize = 20000;  // one block of 15 to 18 data shards and at most 4 parity
  auto send = [&](uint32_t n) {
    const std::vector<uint8_t> frame = FrameBytes(n, kFrameSize);
    EncodedFrameInfo info;
    info.frame = n;
    info.codec = 1;
    info.keyframe = n == 1;
    pair.host->sendVideoFrame(frame.data(), frame.size(), info);
  };
  auto delivered = [&](uint32_t n) {
    for (const auto& f : pair.viewerEvents.frames()) {
      if (f.frame == n) return true;
    }
    return false;
  };
  // The frames before it arrive whole first, and the NACK budget's window
  // rolls over, so the victim's NACKs have the budget to themselves.
  for (uint32_t n = 1; n < kVictim; ++n) {
    send(n);
    ASSERT_TRUE(pair.viewerEvents.waitFor([&] { return delivered(n); }, kWaitMs));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  send(kVictim);
  ASSERT_TRUE(pair.viewerEvents.waitFor([&] { return delivered(kVictim); }, kWaitMs))
      << "host: resent " << pair.host->stats().shardsRetransmitted << " stale "
      << pair.host->stats().staleShardsDropped << "; viewer: NACKs " << pair.viewer->stats().assembler.nacksSent
      << " frames lost " << pair.viewer->stats().assembler.framesLost << " queue "
      << pair.viewer->stats().queueDelayUs << " us";

  // The viewer named the lost shards; the host sent those, flagged.
  std::set<uint8_t> asked, resent;
  for (const SeenDatagram& d : pair.proxy->seen()) {
    if (d.direction == Direction::ToHost) {
      for (const auto& r : d.records) {
        if (r.type != kRecordNack || r.body.size() < 6) continue;
        const uint32_t frame = r.body[0] | r.body[1] << 8 | r.body[2] << 16 | uint32_t(r.body[3]) << 24;
        const size_t pairs = r.body[4] | r.body[5] << 8;
        ASSERT_LE(pairs, kNackMaxPairs);
        ASSERT_EQ(r.body.size(), 6 + 2 * pairs);
        if (frame != kVictim) continue;
        for (size_t i = 0; i < pairs; ++i) asked.insert(r.body[7 + 2 * i]);
      }
    } else {
      for (const VideoShardHeader& h : Shards(d)) {
        if (h.frame == kVictim && (h.flags & kShardFlagRetransmission)) resent.insert(h.shard);
      }
    }
  }
  EXPECT_FALSE(asked.empty());
  EXPECT_FALSE(resent.empty());
  for (uint8_t shard : resent) EXPECT_TRUE(asked.count(shard)) << int(shard);
  EXPECT_GE(pair.host->stats().shardsRetransmitted, resent.size());
}

// A host session connected to a scripted viewer at a fixed video target,
// and its owner sending 60 frames a second of 10,000 bytes (4.8 Mbit/s).
struct HostWithVideo {
  static constexpr uint32_t kTarget = 5000000;

  HostWithVideo() : keys(test::MakeSessionKeys()), connId(test::NextConnId()), viewer(2, keys, connId) {}
  ~HostWithVideo() {
    stopVideo();
    host.close(0);
  }

  void start() {
    SessionConfig config;
    config.role = Role::Host;
    config.connId = connId;
    config.hostToViewer = keys.hostToViewer;
    config.viewerToHost = keys.viewerToHost;
    config.silenceTimeoutMs = 60000;
    std::string error;
    ASSERT_TRUE(host.start(config, events.callbacks(), error)) << error;
    target = test::LoopbackEndpoint(host.localPort());
    std::vector<uint8_t> hello;
    AppendRecord(hello, kRecordHello, test::HelloBody(1, 2, connId, 1));
    viewer.send(target, hello, 1);
    ASSERT_TRUE(events.waitForState(SessionState::Connected, kWaitMs));
    host.setBitrateLimits(kTarget, kTarget, kTarget);
    owner = std::thread([this] {
      for (uint32_t n = 1; !done.load(); ++n) {
        const std::vector<uint8_t> frame = FrameBytes(n, 10000);
        EncodedFrameInfo info;
        info.frame = n;
        info.codec = 1;
        info.keyframe = n == 1;
        host.sendVideoFrame(frame.data(), frame.size(), info);
        latest = n;
        std::this_thread::sleep_for(std::chrono::microseconds(16667));
      }
    });
  }

  void stopVideo() {
    done = true;
    if (owner.joinable()) owner.join();
  }

  SessionKeys keys;
  uint32_t connId;
  test::ScriptedPeer viewer;
  test::SessionRecorder events;
  Session host;
  Endpoint target;
  std::atomic<uint32_t> latest{0};
  std::atomic<bool> done{false};
  std::thread owner;
};

// A host session and a scripted viewer that floods it with NACKs.
TEST(SessionNack, AFloodOfNacksGetsNoMoreThanTheBudget) {
  // The viewer asks for every shard of the latest frames, 500 pairs a
  // record, thousands of records a second.
  HostWithVideo h;
  ASSERT_NO_FATAL_FAILURE(h.start());
  constexpr uint32_t kTarget = HostWithVideo::kTarget;
  Session& host = h.host;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const SessionStats before = host.stats();
  const int64_t start = NowUs();
  uint64_t nacks = 0;
  // Two seconds, and at least 400 records however slowly this thread runs.
  while (NowUs() - start < 2000000 || nacks < 400) {
    for (uint32_t back = 0; back < 4; ++back) {
      std::vector<uint8_t> body;
      AppendLe(body, h.latest.load() - back, 4);
      AppendLe(body, 500, 2);
      for (int i = 0; i < 500; ++i) {
        body.push_back(static_cast<uint8_t>(i / 125));
        body.push_back(static_cast<uint8_t>(i % 125));
      }
      std::vector<uint8_t> payload;
      AppendRecord(payload, kRecordNack, body);
      h.viewer.send(h.target, payload);
      ++nacks;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const double seconds = (NowUs() - start) / 1e6;
  const SessionStats after = host.stats();
  h.stopVideo();

  // Shards are about 1,130 bytes; a window of 100 ms may resend 16,000
  // bytes of them, so at most 14 a window.
  const uint64_t resent = after.shardsRetransmitted - before.shardsRetransmitted;
  const double windows = seconds / 0.1 + 1;
  EXPECT_GT(resent, 0u);
  EXPECT_LE(resent, static_cast<uint64_t>(windows * 14));
  // All the host sent stays within its media pacer (twice the target, with
  // one 64,000-byte burst) plus a little control traffic.
  const double sentBps = (after.bytesSent - before.bytesSent) * 8.0 / seconds;
  EXPECT_LE(sentBps, 2.0 * kTarget + 64000 * 8 / seconds + 300000);
}

TEST(SessionNack, NacksAreIgnoredWhileTheVideoControllerCutsForAQueueOver20ms) {
  // The viewer reports a queue of 40 ms and asks for shards of the latest
  // frames. With no round trip measured the base is 100 ms, so the
  // controller cuts for a queue above 25 ms that grows, and holds for one
  // that does not.
  struct Case {
    const char* name;
    int32_t trendUs;
    bool served;
  };
  const Case cases[] = {{"cutting", 5000, false}, {"holding", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostWithVideo h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    const uint64_t before = h.host.stats().shardsRetransmitted;
    const auto resent = [&] { return h.host.stats().shardsRetransmitted - before; };
    // Served: rounds until one is, which a loaded host may take a while
    // for. Ignored: none of 40 rounds, about a second, may be.
    const int64_t deadline = NowUs() + int64_t{kWaitMs} * 1000;
    for (int round = 0; c.served ? resent() == 0 && NowUs() < deadline : round < 40; ++round) {
      // Feedback first, so the controller is cutting when the NACK comes.
      FeedbackReport report;
      report.queuingDelayUs = 40000;
      report.delayTrendUs = c.trendUs;
      std::vector<uint8_t> body(FeedbackReport::kSize);
      Writer w(body.data(), body.size());
      report.write(w);
      std::vector<uint8_t> payload;
      AppendRecord(payload, kRecordFeedback, body);
      std::vector<uint8_t> nack;
      AppendLe(nack, h.latest.load(), 4);
      AppendLe(nack, 2, 2);
      nack.insert(nack.end(), {0, 0, 0, 1});
      AppendRecord(payload, kRecordNack, nack);
      h.viewer.send(h.target, payload);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    h.stopVideo();
    if (c.served) {
      EXPECT_GT(resent(), 0u);
    } else {
      EXPECT_EQ(resent(), 0u);
    }
  }
}

}  // namespace
}  // namespace pl::stream
