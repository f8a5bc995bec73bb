// The bulk (file) channel between a real host and viewer: whole messages
// through loss, reordering and duplication, one fragment per datagram, and
// the rate cap.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "stream/Clock.h"
#include "stream/session/Records.h"
#include "stream/session/Session.h"
#include "tests/support/streamsession/SessionPair.h"

namespace pl::stream {
namespace {

using test::Direction;
using test::SessionPair;

constexpr int kWaitMs = 60000;

std::vector<uint8_t> RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

TEST(SessionBulk, MessagesArriveWholeAndInOrderThroughLossReorderingAndDuplication) {
  SessionPair pair({.proxy = true, .seed = 11});
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  test::Impairments rough;
  rough.loss = 0.02;
  rough.duplicate = 0.03;
  rough.delayUs = 2000;
  rough.jitterUs = 3000;  // reorders
  pair.proxy->set(Direction::ToViewer, rough);
  pair.proxy->set(Direction::ToHost, rough);

  std::vector<std::vector<uint8_t>> sent;
  size_t pieces = 0;
  for (size_t size : {size_t{1} << 20, size_t{1}, size_t{1100}, size_t{1101}, size_t{700000}, size_t{2200}}) {
    sent.push_back(RandomBytes(size, size));
    pieces += (size + 1099) / 1100;
    ASSERT_TRUE(pair.host->sendMessage(kBulkChannel, sent.back().data(), sent.back().size()));
  }
  ASSERT_TRUE(pair.viewerEvents.waitFor([&] { return pair.viewerEvents.messages().size() >= sent.size(); }, kWaitMs));
  const auto got = pair.viewerEvents.messages();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].channel, kBulkChannel);
    EXPECT_TRUE(got[i].data == sent[i]) << "message of " << sent[i].size() << " bytes differs";
  }
  // Everything acknowledged in the end (the last of it maybe only after a
  // time-out that a stalled round trip stretched); some of it had to be
  // sent again.
  const int64_t deadline = NowUs() + int64_t{kWaitMs} * 1000;
  while (pair.host->fileBacklogBytes() > 0 && NowUs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pair.host->fileBacklogBytes(), 0u);
  const SessionStats stats = pair.host->stats();
  EXPECT_GT(stats.bulkRetransmits, 0u);
  EXPECT_GT(stats.bulkBytesSent, 1800000u);

  // On the wire: one bulk fragment per datagram, never above 1200 bytes.
  size_t bulkDatagrams = 0;
  for (const test::SeenDatagram& d : pair.proxy->seen()) {
    if (d.direction != Direction::ToViewer) continue;
    for (const test::SeenRecord& r : d.records) {
      if (r.type != kRecordFragment || r.body.empty() || r.body[0] != kBulkChannel) continue;
      ++bulkDatagrams;
      EXPECT_EQ(d.records.size(), 1u);
      EXPECT_LE(d.size, 1200u);
    }
  }
  EXPECT_GE(bulkDatagrams, pieces * 95 / 100);  // all but those the proxy lost
}

TEST(SessionBulk, TheRateCapHoldsAndALowerCapTakesEffectAtOnce) {
  SessionPair pair({.proxy = false});
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  pair.host->setBulkRateCap(4000000);
  EXPECT_EQ(pair.host->stats().bulkRate, 2000000u);  // a cap above the rate leaves it
  // A cap below the rate applies at once. The cap is set before any data
  // goes, so the controller cannot have moved the rate from its 2 Mbit/s
  // (growth up to a cap needs quick round trips, which a loaded machine
  // may not give; BulkControllerTest covers it).
  constexpr uint32_t kCap = 1500000;
  pair.host->setBulkRateCap(kCap);
  EXPECT_EQ(pair.host->stats().bulkRate, kCap);
  const std::vector<uint8_t> chunk = RandomBytes(1 << 20, 3);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pair.host->sendMessage(kBulkChannel, chunk.data(), chunk.size()));

  // Two seconds of sending: the controller never takes the rate above it.
  const SessionStats before = pair.host->stats();
  const int64_t t0 = NowUs();
  uint32_t highest = 0;
  while (NowUs() - t0 < 2000000) {
    highest = std::max(highest, pair.host->stats().bulkRate);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const SessionStats after = pair.host->stats();
  const double seconds = (NowUs() - t0) / 1e6;
  const double bps = (after.bulkBytesSent - before.bulkBytesSent) * 8.0 / seconds;
  EXPECT_LE(highest, kCap);
  // Within the cap, plus one pacer burst of 16,000 bytes and the datagram
  // that was on its way when counting began.
  EXPECT_LE(bps, kCap + (16000 + 1200) * 8 / seconds);
  EXPECT_GT(bps, 0);

  // Below the controller's 256 kbit/s floor, so below whatever it made of
  // the rate meanwhile.
  constexpr uint32_t kLowCap = 250000;
  pair.host->setBulkRateCap(kLowCap);
  EXPECT_EQ(pair.host->stats().bulkRate, kLowCap);
  // Back to the 400 Mbit/s ceiling, from the current rate: no jump to the
  // ceiling or the earlier cap. The controller, still fed by the queued
  // data, may meanwhile take its steps from there: at most one per 100 ms
  // interval that can begin while this thread looks.
  const int64_t uncapping = NowUs();
  pair.host->setBulkRateCap(0);
  const uint32_t uncapped = pair.host->stats().bulkRate;
  uint32_t reachable = kLowCap;
  for (int64_t step = 0; step <= (NowUs() - uncapping) / 100000; ++step) {
    reachable += std::max<uint32_t>(reachable / 4, 250000);
  }
  EXPECT_LE(uncapped, reachable);
}

}  // namespace
}  // namespace pl::stream
