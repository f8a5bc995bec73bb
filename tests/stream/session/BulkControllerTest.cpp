// The bulk channel's rate controller and the NACK budget, interval by
// interval with made-up measurements.
#include "stream/session/BulkController.h"

#include <gtest/gtest.h>

#include <vector>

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
    if (sampleUs >= 0) c.onSample(sampleUs);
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
  bulk.c.onSample(9000);
  bulk.c.onSample(4000);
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

TEST(BulkControllerTest, EveryIntervalOfCongestedVideoCutsAgain) {
  // File transfer yields to the video path for as long as it is congested,
  // with fragments still unacknowledged from before each cut.
  Bulk bulk;
  uint32_t rate = 10000000;
  double expected = rate;
  for (int i = 0; i < 5; ++i) {
    rate = bulk.interval(rate, 60000, 50, i == 0 ? 1 : 0, 2000, true);
    expected *= 0.6;
    EXPECT_NEAR(rate, expected, 1) << "interval " << i;
  }
}

TEST(BulkControllerTest, EveryIntervalWithMoreThan4PercentRetransmittedCutsAgain) {
  // The repair of a loss is retransmissions, and it cuts each interval it
  // is that dense; a clear interval after it grows again.
  Bulk bulk;
  EXPECT_EQ(bulk.interval(10000000, 60000, 50, 4, 2000), 7000000u);
  EXPECT_EQ(bulk.interval(7000000, 60000, 50, 50, 2000), 4900000u);
  EXPECT_EQ(bulk.interval(4900000, 60000, 50, 0, 2000), 6125000u);
}

TEST(BulkControllerTest, IntervalsRightAfterACutAreJudgedWithAllTheirRoundTrips) {
  // One controller through a run of intervals: a cut is never followed by
  // a held interval, and every bulk round trip that ends in an interval
  // counts for it, the first one right after a cut included. Base 1 ms:
  // threshold 12 ms, so a queue above 6 ms cuts to 0.6 times and one below
  // 3 ms grows the rate by a quarter (at least 250 kbit/s) when at least
  // half of what it allows was sent.
  struct Row {
    const char* name;
    std::vector<int64_t> roundTripsUs;  // in the order they end, the first right after the last action
    uint64_t bytes;
    uint64_t retransmitted;
    bool videoCongested;
    uint32_t expected;
  };
  const Row rows[] = {
      {"a 7 ms queue", {8000, 8200}, 60000, 0, false, 6000000},                        // 10 M x 0.6
      {"the queue still there right after the cut", {8000, 8100}, 60000, 0, false, 3600000},  // x 0.6
      {"only a round trip right after the cut", {7500}, 60000, 0, false, 2160000},     // x 0.6
      {"the video path congested", {2000}, 60000, 0, true, 1296000},                  // x 0.6
      {"the queue again", {9000}, 60000, 0, false, 777600},                           // x 0.6
      {"a clear round trip right after the cut, then a queued one", {1500, 10000}, 5000, 0, false,
       1027600},                                                                       // + 250,000
      {"no round trip", {}, 5000, 0, false, 1027600},
      {"4 retransmissions among 50 datagrams", {2000}, 5000, 4, false, 719320},      // x 0.7
      {"a queue right after the retransmission cut", {8000}, 5000, 0, false, 431592},  // x 0.6
      {"clear, half the rate used", {2000, 2500}, 5000, 0, false, 681592},            // + 250,000
  };
  Bulk bulk;
  uint32_t rate = 10000000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const int64_t rtt : row.roundTripsUs) bulk.c.onSample(rtt);
    rate = bulk.interval(rate, row.bytes, 50, row.retransmitted, -1, row.videoCongested);
    EXPECT_EQ(rate, row.expected);
  }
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
