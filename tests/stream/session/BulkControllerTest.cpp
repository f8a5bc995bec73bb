// The bulk channel's rate controller and the NACK budget, interval by
// interval with made-up measurements.
#include "stream/session/BulkController.h"

#include <gtest/gtest.h>

#include "stream/session/NackWindow.h"

namespace pl::stream {
namespace {

constexpr uint32_t kCap = 400000000;

// A controller past its first call, with the next interval due at `now`.
struct Bulk {
  Bulk() { EXPECT_FALSE(c.due(now, elapsed)); }
  // One interval of 100 ms: `bytes` sent in `datagrams`, `retransmitted`
  // more retransmissions, and a bulk round trip of `sampleUs` (none when
  // negative) over a base of 1 ms.
  uint32_t interval(uint32_t rate, uint64_t bytes, uint64_t datagrams, uint64_t retransmitted, int64_t sampleUs,
                    bool videoCongested = false, uint32_t cap = kCap) {
    now += 100000;
    EXPECT_TRUE(c.due(now, elapsed));
    if (sampleUs >= 0) c.onSample(sampleUs, now);
    retransmissions += retransmitted;
    BulkController::Interval in;
    in.elapsedUs = elapsed;
    in.bytes = bytes;
    in.datagrams = datagrams;
    in.retransmissions = retransmissions;
    in.baseDelayUs = 1000;
    in.videoCongested = videoCongested;
    return c.next(now, in, rate, cap);
  }

  BulkController c;
  int64_t now = 5000000;
  int64_t elapsed = 0;
  uint64_t retransmissions = 0;
};

TEST(BulkControllerTest, ActsAtMostEvery100ms) {
  BulkController c;
  int64_t elapsed = 0;
  EXPECT_FALSE(c.due(1000000, elapsed));  // the first call only notes the time
  EXPECT_FALSE(c.due(1099999, elapsed));
  EXPECT_TRUE(c.due(1100000, elapsed));
  EXPECT_EQ(elapsed, 100000);
  EXPECT_FALSE(c.due(1150000, elapsed));
}

TEST(BulkControllerTest, EachIntervalCutsHoldsOrGrowsTheRate) {
  // 10 Mbit/s for 100 ms allows 125,000 bytes; the threshold over a 1 ms base is 12 ms.
  struct Case {
    const char* name;
    uint64_t bytes, datagrams, retransmitted;
    int64_t sampleUs;
    bool videoCongested;
    uint32_t expected;
  };
  const Case cases[] = {
      {"4 retransmissions among 50 datagrams", 60000, 50, 4, 2000, false, 7000000},
      {"2 retransmissions are too few to count", 62500, 50, 2, 2000, false, 12500000},
      {"4 among 200 are too rare", 240000, 200, 4, 2000, false, 12500000},
      {"queuing delay above half the threshold", 60000, 50, 0, 1000 + 6001, false, 6000000},
      {"the video path congested", 60000, 50, 0, 2000, true, 6000000},
      {"clear path, rate used", 62500, 52, 0, 1000 + 2999, false, 12500000},
      {"clear path, rate not used", 62499, 52, 0, 2000, false, 10000000},
      {"no sample this interval", 100000, 80, 0, -1, false, 10000000},
      {"delay between a quarter and half the threshold", 100000, 80, 0, 1000 + 4000, false, 10000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bulk bulk;
    EXPECT_EQ(bulk.interval(10000000, c.bytes, c.datagrams, c.retransmitted, c.sampleUs, c.videoCongested), c.expected);
  }
}

TEST(BulkControllerTest, GrowthIsAQuarterButAtLeast250kAndStaysBetweenFloorAndCap) {
  Bulk bulk;
  EXPECT_EQ(bulk.interval(300000, 10000, 10, 0, 1500), 550000u);
  EXPECT_EQ(bulk.interval(380000000, 5000000, 4000, 0, 1500), kCap);
  // Cut below the floor: 256 kbit/s.
  EXPECT_EQ(bulk.interval(300000, 10000, 10, 0, 50000), 256000u);
  // A cap below the floor wins over the floor.
  EXPECT_EQ(bulk.interval(300000, 10000, 10, 0, 50000, false, 100000), 100000u);
  // The queuing delay is the interval's smallest sample over the base.
  bulk.c.onSample(9000, bulk.now + 10000);
  bulk.c.onSample(4000, bulk.now + 20000);
  bulk.interval(1000000, 0, 0, 0, -1);
  EXPECT_EQ(bulk.c.queueDelayUs(), 3000);
}

TEST(BulkControllerTest, AnIdleChannelFallsBackTo2MbitAfterFiveSeconds) {
  Bulk bulk;
  EXPECT_EQ(bulk.interval(10000000, 100000, 80, 0, -1), 10000000u);
  const int64_t active = bulk.now;
  uint32_t rate = 10000000;
  while (bulk.now - active <= 5000000) {
    ASSERT_EQ(rate, 10000000u) << "fell back after " << bulk.now - active;
    rate = bulk.interval(rate, 0, 0, 0, -1);
  }
  EXPECT_EQ(rate, 2000000u);
  // A channel never used keeps its rate.
  Bulk fresh;
  for (int i = 0; i < 80; ++i) EXPECT_EQ(fresh.interval(3000000, 0, 0, 0, -1), 3000000u);
}

TEST(BulkControllerTest, TheQueuingDelayIsTheSmallestRoundTripOfTheIntervalsLastQuarter) {
  // Base 1 ms, threshold 12 ms. Clear round trips early in the interval and
  // a queue of 7 ms in its last 25 ms: the rate is cut, not grown.
  struct Case {
    const char* name;
    int64_t lateAtUs;  // into the interval; -1 for no late sample
    uint32_t expected;
  };
  const Case cases[] = {
      {"a queue in the last 25 ms", 80000, 6000000},
      {"the same queue earlier is not the interval's minimum", 50000, 12500000},
      {"no sample late in the interval", -1, 12500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BulkController bulk;
    int64_t now = 5000000, elapsed = 0;
    bulk.due(now, elapsed);
    bulk.onSample(1000, now + 10000);
    if (c.lateAtUs >= 0) bulk.onSample(1000 + 7000, now + c.lateAtUs);
    now += 100000;
    ASSERT_TRUE(bulk.due(now, elapsed));
    BulkController::Interval in;
    in.elapsedUs = elapsed;
    in.bytes = 125000;
    in.datagrams = 110;
    in.baseDelayUs = 1000;
    EXPECT_EQ(bulk.next(now, in, 10000000, kCap), c.expected);
  }
}

TEST(BulkControllerTest, AfterACutTheRateHoldsUntilEverythingSentBeforeItIsAcknowledged) {
  BulkController bulk;
  int64_t now = 5000000, elapsed = 0;
  bulk.due(now, elapsed);
  BulkController::Interval in;
  in.bytes = 60000;
  in.datagrams = 50;
  in.baseDelayUs = 1000;
  auto step = [&](uint64_t retransmissions, uint32_t lowest, uint32_t sentEnd, uint32_t rate) {
    now += 100000;
    EXPECT_TRUE(bulk.due(now, elapsed));
    in.elapsedUs = elapsed;
    in.retransmissions = retransmissions;
    in.lowestUnacked = lowest;
    in.sentEnd = sentEnd;
    return bulk.next(now, in, rate, kCap);
  };
  // 4 retransmissions among 50 with 100..199 in flight: cut to 0.7.
  EXPECT_EQ(step(4, 100, 200, 10000000), 7000000u);
  // The repair of that loss is all retransmissions, and a fragment sent
  // before the cut comes back through the old queue: neither cuts again.
  bulk.onSample(60000, now + 50000);  // sent 10 ms before the cut
  EXPECT_EQ(step(54, 150, 260, 7000000), 7000000u);
  EXPECT_EQ(bulk.recoveryHolds(), 1u);
  // A round trip of a fragment sent after the cut counts.
  bulk.onSample(1000 + 2000, now + 90000);
  // Everything below 200 acknowledged: the recovery is over and the
  // channel grows again, then cuts for a new loss.
  EXPECT_EQ(step(54, 200, 320, 7000000), 8750000u);
  EXPECT_EQ(bulk.queueDelayUs(), 2000);
  EXPECT_NEAR(step(58, 230, 380, 8750000), 6125000, 1);
  EXPECT_EQ(bulk.cuts(), 2u);
  // Nothing in flight at a cut: no recovery to wait for.
  EXPECT_NEAR(step(62, 380, 380, 6125000), 4287500, 1);
  EXPECT_NEAR(step(66, 380, 380, 4287500), 3001250, 1);
}

TEST(NackWindowTest, BudgetIsFifteenPercentOfATenthOfTheBitrateAtLeast16000Bytes) {
  EXPECT_EQ(NackWindow::BudgetBytes(5000000), 16000);
  EXPECT_EQ(NackWindow::BudgetBytes(20000000), 37500);
  EXPECT_EQ(NackWindow::BudgetBytes(0), 16000);
  EXPECT_EQ(NackWindow::BudgetBytes(4294967295u), 8053063);
}

TEST(NackWindowTest, SpendingStopsAtTheBudgetUntilTheWindowRolls) {
  NackWindow w;
  w.roll(1000000);
  EXPECT_TRUE(w.spend(10000, 16000));
  EXPECT_TRUE(w.spend(6000, 16000));
  EXPECT_FALSE(w.spend(1, 16000));
  w.roll(1100000);  // not more than 100 ms: the same window
  EXPECT_FALSE(w.spend(1, 16000));
  w.roll(1100001);
  EXPECT_TRUE(w.spend(16000, 16000));
}

}  // namespace
}  // namespace pl::stream
