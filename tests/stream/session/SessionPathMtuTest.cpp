// Path-MTU discovery between a real host and viewer: on a loopback with a
// smaller MTU in a private network namespace (datagrams above it are
// refused by the sender's own kernel, since the session sets
// don't-fragment), and behind a proxy that silently drops large datagrams.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "stream/Clock.h"
#include "stream/fec/VideoShard.h"
#include "stream/session/Records.h"
#include "stream/session/Session.h"
#include "tests/support/streamsession/NetNamespace.h"
#include "tests/support/streamsession/SessionPair.h"

namespace pl::stream {
namespace {

using test::Direction;
using test::SeenDatagram;

constexpr int kWaitMs = 30000;
// A step whose three probes all go unanswered in time (a stalled thread on a
// busy machine under a sanitizer) rests 30 s before it is tried again; a
// settle waits that out.
constexpr int kSettleMs = 45000;

// Sends frames of exactly 20 shards of the largest payload a
// `datagramSize` allows (the packetizer evens shards out over a frame), one
// every 16 ms, until the viewer has assembled `count` of them; false after
// 20 s. Every frame is a keyframe, so that one lost on a busy machine
// (beyond what its parity and the NACKs repair in time) holds up none of
// the others: the size they travel at is what counts here.
bool SendFramesUntil(test::SessionPair& pair, size_t count, size_t datagramSize) {
  std::vector<uint8_t> frame(20 * (datagramSize - 70));
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  const int64_t deadline = NowUs() + 20000000;
  for (uint32_t n = 1; NowUs() < deadline; ++n) {
    if (pair.viewerEvents.frames().size() >= count) return true;
    EncodedFrameInfo info;
    info.frame = n;
    info.codec = 1;
    info.keyframe = true;
    pair.host->sendVideoFrame(frame.data(), frame.size(), info);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  return pair.viewerEvents.frames().size() >= count;
}

// The largest datagram carrying a video shard that reached the viewer.
size_t LargestShardDatagram(const std::vector<SeenDatagram>& seen) {
  size_t largest = 0;
  for (const SeenDatagram& d : seen) {
    if (d.direction != Direction::ToViewer) continue;
    for (const auto& r : d.records) {
      if (r.type == kRecordVideoShard) largest = std::max(largest, d.size);
    }
  }
  return largest;
}

// What became of the frames, for a failure message.
std::string FrameReport(test::SessionPair& pair) {
  const SessionStats host = pair.host->stats();
  const SessionStats viewer = pair.viewer->stats();
  std::ostringstream out;
  out << "frames " << pair.viewerEvents.frames().size() << ", keyframe requests "
      << pair.hostEvents.keyframeRequests() << "; viewer: delivered " << viewer.assembler.framesDelivered << " lost "
      << viewer.assembler.framesLost << " shards " << viewer.assembler.shardsReceived << " rebuilt "
      << viewer.assembler.shardsRebuilt << " nacks " << viewer.assembler.nacksSent << "; host: sent "
      << host.datagramsSent << " send errors " << host.sendErrors << " stale " << host.staleShardsDropped
      << " resent " << host.shardsRetransmitted << " size " << host.datagramSize;
  return out.str();
}

// Waits until the host's datagram size has stayed `size` for a second.
bool Settles(Session& session, size_t size, int timeoutMs) {
  const int64_t deadline = NowUs() + int64_t{timeoutMs} * 1000;
  int64_t since = -1;
  while (NowUs() < deadline) {
    const int64_t now = NowUs();
    if (session.stats().datagramSize != size) {
      since = -1;
    } else if (since < 0) {
      since = now;
    } else if (now - since > 1000000) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(SessionPathMtu, SettlesOnTheLargestSizeTheLoopbackTakesAndCarriesVideoAtIt) {
  // IPv4 and UDP add 28 bytes, so a loopback MTU of 1400 takes datagrams of
  // up to 1372 bytes (only the 1200 step), 1480 takes 1452, 1500 takes 1472.
  struct Case {
    int mtu;
    size_t expected;
  };
  for (const Case c : {Case{1400, 1200}, Case{1480, 1452}, Case{1500, 1472}}) {
    SCOPED_TRACE(c.mtu);
    std::string reason;
    const bool ran = test::RunInNetNamespace(
        {.mtu = c.mtu},
        [&] {
          test::SessionPair pair({.proxy = true});
          ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
          pair.proxy->setLogging(false);
          ASSERT_TRUE(Settles(*pair.host, c.expected, kSettleMs)) << pair.host->stats().datagramSize;
          ASSERT_TRUE(Settles(*pair.viewer, c.expected, kSettleMs)) << pair.viewer->stats().datagramSize;
          EXPECT_GE(pair.host->stats().mtuProbes, 3u);
          pair.proxy->setLogging(true);
          pair.viewer->setLatencyBudget(2000000);  // a loaded machine may be slow
          ASSERT_TRUE(SendFramesUntil(pair, 10, c.expected)) << FrameReport(pair);
          EXPECT_EQ(LargestShardDatagram(pair.proxy->seen()), c.expected);
        },
        reason);
    if (!ran) GTEST_SKIP() << reason;
  }
}

TEST(SessionPathMtu, WithoutDiscoveryNoProbeLeavesAndTheSizeStays1200) {
  test::SessionPair off({.proxy = true, .pathMtuDiscovery = false});
  test::SessionPair on({.proxy = true});
  ASSERT_TRUE(off.connect(kWaitMs)) << off.error;
  ASSERT_TRUE(on.connect(kWaitMs)) << on.error;
  ASSERT_TRUE(Settles(*on.host, 1472, kSettleMs));
  for (Session* s : {off.host.get(), off.viewer.get()}) {
    EXPECT_EQ(s->stats().mtuProbes, 0u);
    EXPECT_EQ(s->stats().datagramSize, 1200u);
  }
  for (const SeenDatagram& d : off.proxy->seen()) {
    for (const auto& r : d.records) EXPECT_NE(r.type, kRecordMtuProbe);
  }
}

TEST(SessionPathMtu, ABlackHoledLargeSizeFallsBackAfterItsRecheck) {
  // The proxy drops every datagram above a ceiling without a word, as a
  // path with a smaller MTU that filters ICMP would.
  test::SessionPair pair({.proxy = true});
  test::Impairments ceiling;
  ceiling.maxSize = 1452;
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  pair.proxy->set(Direction::ToViewer, ceiling);
  pair.proxy->set(Direction::ToHost, ceiling);
  ASSERT_TRUE(Settles(*pair.host, 1452, kSettleMs));
  pair.proxy->setLogging(false);

  // The path narrows; the host only notices at its next re-check (30 s
  // after it came to rest), falls back to 1200 and climbs to 1400 (where
  // a stall may make one step rest once more, as in a settle).
  ceiling.maxSize = 1420;
  pair.proxy->set(Direction::ToViewer, ceiling);
  pair.proxy->set(Direction::ToHost, ceiling);
  const int64_t narrowed = NowUs();
  ASSERT_TRUE(Settles(*pair.host, 1400, 30000 + kSettleMs)) << pair.host->stats().datagramSize;
  EXPECT_GT(NowUs() - narrowed, 20000000);
  pair.proxy->setLogging(true);
  pair.viewer->setLatencyBudget(2000000);
  ASSERT_TRUE(SendFramesUntil(pair, 10, 1400)) << FrameReport(pair);
  EXPECT_EQ(LargestShardDatagram(pair.proxy->seen()), 1400u);
}

}  // namespace
}  // namespace pl::stream
