// Path-MTU discovery between a real host and viewer: on a loopback with a
// smaller MTU in a private network namespace (datagrams above it are
// refused by the sender's own kernel, since the session sets
// don't-fragment), and behind a proxy that silently drops large datagrams.
#include <gtest/gtest.h>

#include <chrono>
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

// Frames of exactly 20 shards of the largest payload a `datagramSize`
// allows (the packetizer evens shards out over a frame).
void SendFrames(Session& host, uint32_t first, int count, size_t datagramSize) {
  std::vector<uint8_t> frame(20 * (datagramSize - 70));
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  for (int n = 0; n < count; ++n) {
    EncodedFrameInfo info;
    info.frame = first + static_cast<uint32_t>(n);
    info.codec = 1;
    info.keyframe = n == 0;
    host.sendVideoFrame(frame.data(), frame.size(), info);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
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
          ASSERT_TRUE(Settles(*pair.host, c.expected, kWaitMs)) << pair.host->stats().datagramSize;
          ASSERT_TRUE(Settles(*pair.viewer, c.expected, kWaitMs)) << pair.viewer->stats().datagramSize;
          EXPECT_GE(pair.host->stats().mtuProbes, 3u);
          pair.proxy->setLogging(true);
          pair.viewer->setLatencyBudget(2000000);  // a loaded machine may be slow
          SendFrames(*pair.host, 1, 10, c.expected);
          ASSERT_TRUE(pair.viewerEvents.waitFor([&] { return pair.viewerEvents.frames().size() >= 10; }, kWaitMs));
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
  ASSERT_TRUE(Settles(*on.host, 1472, kWaitMs));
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
  ASSERT_TRUE(Settles(*pair.host, 1452, kWaitMs));
  pair.proxy->setLogging(false);

  // The path narrows; the host only notices at its next re-check (30 s
  // after it came to rest), falls back to 1200 and climbs to 1400.
  ceiling.maxSize = 1420;
  pair.proxy->set(Direction::ToViewer, ceiling);
  pair.proxy->set(Direction::ToHost, ceiling);
  const int64_t narrowed = NowUs();
  ASSERT_TRUE(Settles(*pair.host, 1400, 60000)) << pair.host->stats().datagramSize;
  EXPECT_GT(NowUs() - narrowed, 20000000);
  pair.proxy->setLogging(true);
  pair.viewer->setLatencyBudget(2000000);
  SendFrames(*pair.host, 1, 10, 1400);
  ASSERT_TRUE(pair.viewerEvents.waitFor([&] { return pair.viewerEvents.frames().size() >= 10; }, kWaitMs));
  EXPECT_EQ(LargestShardDatagram(pair.proxy->seen()), 1400u);
}

}  // namespace
}  // namespace pl::stream
