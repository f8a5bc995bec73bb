#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "stream/control/BitrateController.h"
#include "stream/control/DelayTracker.h"
#include "stream/control/FeedbackReport.h"
#include "stream/control/Pacer.h"
#include "stream/control/RttEstimator.h"

namespace pl::stream {
namespace {

TEST(RttEstimatorTest, SmoothsSamplesAndBoundsTheTimeout) {
  RttEstimator e;
  EXPECT_EQ(e.rtoUs(), 200000);
  e.sample(-5);
  EXPECT_FALSE(e.hasSample);
  e.sample(10000);
  e.sample(20000);
  EXPECT_EQ(e.srttUs, 11250);
  EXPECT_EQ(e.rttvarUs, 6250);
  EXPECT_EQ(e.rtoUs(), 36250);
  EXPECT_EQ(e.minRttUs, 10000);

  RttEstimator tiny;
  tiny.sample(20);
  EXPECT_EQ(tiny.srttUs, 50);
  EXPECT_EQ(tiny.minRttUs, 50);

  struct Row {
    int64_t rtt;
    int64_t rto;
  };
  for (const Row& row : {Row{1000, 15000}, Row{400000, 500000}, Row{50000, 150000}}) {
    RttEstimator r;
    r.sample(row.rtt);
    EXPECT_EQ(r.rtoUs(), row.rto) << row.rtt;
  }
}

TEST(DelayTrackerTest, CountsLossOnlyAfterTheReorderingAllowance) {
  DelayTracker t;
  for (uint64_t seq : {1, 2, 4}) t.onDatagram(seq);
  const int64_t t0 = 1000000;
  FeedbackReport first = t.makeReport(t0);
  EXPECT_EQ(first.expected, 0u);
  EXPECT_EQ(first.received, 0u);
  EXPECT_EQ(first.highestSeq, 4u);
  FeedbackReport early = t.makeReport(t0 + 59999);
  EXPECT_EQ(early.expected, 0u);
  FeedbackReport judged = t.makeReport(t0 + 60000);
  EXPECT_EQ(judged.expected, 4u);
  EXPECT_EQ(judged.received, 3u);
  FeedbackReport after = t.makeReport(t0 + 120000);
  EXPECT_EQ(after.expected, 0u);  // counts restart with each report

  // A late datagram that was already judged lost is not counted again.
  t.onDatagram(3);
  EXPECT_EQ(t.makeReport(t0 + 200000).expected, 0u);
}

TEST(DelayTrackerTest, HugeSequenceJumpIsJudgedWithoutWalkingEveryNumber) {
  DelayTracker t;
  t.onDatagram(1);
  t.onDatagram(2);
  // A jump of 2^40: only the numbers the seen-bitmap can hold are walked.
  const uint64_t far = (uint64_t{1} << 40) + 5;
  t.onDatagram(far);
  t.onDatagram(far + 1);
  // The jump judged everything up to 8,192 below it at once: far more than
  // a uint32 can count, so the count saturates instead of wrapping.
  FeedbackReport jump = t.makeReport(1000000);
  EXPECT_EQ(jump.expected, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(jump.received, 2u);
  // The rest is judged after the reordering allowance: 8,193 numbers, two arrived.
  FeedbackReport rest = t.makeReport(1100000);
  EXPECT_EQ(rest.highestSeq, far + 1);
  EXPECT_EQ(rest.expected, 8193u);
  EXPECT_EQ(rest.received, 2u);
}

TEST(DelayTrackerTest, GroupsShardsSentWithin2500Us) {
  // Three shards 1 ms apart form one group; a fourth 3 ms after the first
  // closes it. The group's delay is its smallest one, so the queuing delay
  // stays 0 while the first group is the floor.
  DelayTracker t;
  const int64_t offset = 7000000;  // the host's clock runs far from ours
  auto shard = [&](int64_t sendUs, int64_t delayUs) {
    t.onPacket(sendUs + offset + delayUs, static_cast<uint32_t>(sendUs), 1200);
  };
  shard(0, 30000);
  shard(1000, 20000);
  shard(2000, 25000);
  EXPECT_EQ(t.queuingDelayUs(), 0);
  shard(3000, 50000);  // closes {0, 1, 2} (min 20 ms) and opens a group at 50 ms
  EXPECT_EQ(t.queuingDelayUs(), 0);
  shard(6000, 50000);  // closes the 50 ms group: smoothed 20 + 0.3 x 30 = 29 ms
  EXPECT_EQ(t.queuingDelayUs(), 9000);
}

TEST(DelayTrackerTest, QueuingDelayAndTrendFollowTheOneWayDelay) {
  struct Row {
    const char* name;
    int64_t growthPerShard;  // added to the one-way delay at each shard
    bool positive;
  };
  for (const Row& row : {Row{"constant", 0, false}, Row{"growing", 50, true}}) {
    SCOPED_TRACE(row.name);
    for (int64_t offset : {int64_t{0}, int64_t{-5000000}, int64_t{3000000000}}) {
      DelayTracker t;
      int64_t delay = 25000;
      FeedbackReport last;
      // A shard every 3 ms (each its own group), sendTime wrapping through 2^32.
      const uint32_t base = 0xFFFF0000u;
      for (int i = 0; i < 400; ++i) {
        const int64_t send = i * 3000;
        delay += row.growthPerShard;
        t.onPacket(1000000 + send + delay + offset, base + static_cast<uint32_t>(send), 1000);
        if (i % 7 == 6) last = t.makeReport(1000000 + send + delay + offset);
      }
      if (row.positive) {
        EXPECT_GT(last.queuingDelayUs, 10000u);
        EXPECT_GT(last.delayTrendUs, 0);
      } else {
        EXPECT_EQ(last.queuingDelayUs, 0u);
        EXPECT_EQ(last.delayTrendUs, 0);
      }
    }
  }
}

TEST(DelayTrackerTest, ReceiveRateOverTheLast250Ms) {
  DelayTracker t;
  // 100 shards of 1,000 bytes, one every 5 ms: the last 250 ms hold 51 of them.
  int64_t now = 0;
  for (int i = 0; i < 100; ++i) {
    now = 1000000 + i * 5000;
    t.onPacket(now, static_cast<uint32_t>(i * 5000), 1000);
  }
  EXPECT_EQ(t.makeReport(now).receiveRateBps, 51u * 1000 * 32);
  EXPECT_EQ(t.makeReport(now + 250001).receiveRateBps, 0u);
}

TEST(DelayTrackerTest, TrendComparesWithSevenReportsEarlierAndStatsAreRepeated) {
  DelayTracker t;
  t.setVideoStats(1, 2, 3, 4);
  // Queuing delay grows report by report; the trend is the growth over seven reports.
  std::vector<FeedbackReport> reports;
  for (int i = 0; i < 12; ++i) {
    // Two groups per report interval, each 2 ms more delayed.
    int64_t arrival = 0;
    for (int k = 0; k < 2; ++k) {
      const int64_t send = (i * 2 + k) * 10000;
      arrival = 1000000 + send + 20000 + (i * 2 + k) * 2000;
      t.onPacket(arrival, static_cast<uint32_t>(send), 1200);
    }
    reports.push_back(t.makeReport(arrival));
  }
  for (size_t i = 0; i < reports.size(); ++i) {
    const size_t ref = i >= 7 ? i - 7 : 0;
    EXPECT_EQ(reports[i].delayTrendUs,
              static_cast<int32_t>(reports[i].queuingDelayUs - reports[ref].queuingDelayUs))
        << i;
    EXPECT_EQ(reports[i].framesDelivered, 1u);
    EXPECT_EQ(reports[i].nacksSent, 4u);
  }
  EXPECT_GT(reports.back().delayTrendUs, 0);
}

TEST(FeedbackReportTest, RoundTripsItsFortyFourBytes) {
  FeedbackReport r;
  r.highestSeq = 0x0102030405060708ull;
  r.received = 9;
  r.expected = 10;
  r.receiveRateBps = 0xFFFFFFFFu;
  r.queuingDelayUs = 0x7FFFFFFF;
  r.delayTrendUs = -12345;
  r.framesDelivered = 11;
  r.framesLost = 12;
  r.shardsRebuilt = 13;
  r.nacksSent = 14;
  uint8_t buf[FeedbackReport::kSize + 1] = {};
  Writer w(buf, sizeof buf);
  r.write(w);
  ASSERT_FALSE(w.failed);
  EXPECT_EQ(w.pos, FeedbackReport::kSize);
  EXPECT_EQ(buf[0], 0x08);
  EXPECT_EQ(buf[24], static_cast<uint8_t>(-12345 & 0xFF));

  FeedbackReport back;
  Reader rd(buf, FeedbackReport::kSize);
  ASSERT_TRUE(back.read(rd));
  EXPECT_EQ(back.highestSeq, r.highestSeq);
  EXPECT_EQ(back.delayTrendUs, -12345);
  EXPECT_EQ(back.nacksSent, 14u);
  Reader shortReader(buf, FeedbackReport::kSize - 1);
  EXPECT_FALSE(back.read(shortReader));
  EXPECT_TRUE(shortReader.failed);
}

FeedbackReport Report(uint32_t queuing, int32_t trend, uint32_t rate, uint32_t received = 100,
                      uint32_t expected = 100) {
  FeedbackReport r;
  r.queuingDelayUs = queuing;
  r.delayTrendUs = trend;
  r.receiveRateBps = rate;
  r.received = received;
  r.expected = expected;
  return r;
}

BitrateController SessionController() {
  BitrateController c;
  c.configure(500000, 20000000, 5000000);
  c.lossTolerance = 0.05;
  return c;
}

TEST(BitrateControllerTest, OveruseThresholdScalesWithTheBaseRtt) {
  struct Row {
    int64_t base;
    int64_t threshold;
  };
  for (const Row& r : {Row{0, 12000}, Row{47999, 12000}, Row{48000, 12000}, Row{100000, 25000},
                       Row{200003, 50000}, Row{200004, 50000}, Row{1000000, 50000}}) {
    EXPECT_EQ(BitrateController::OveruseThresholdUs(r.base), r.threshold) << r.base;
  }
}

TEST(BitrateControllerTest, OveruseCutsToTheMeasuredRateOncePerHoldOff) {
  BitrateController c = SessionController();
  const int64_t t = 10000000;
  c.onFeedback(Report(31000, 0, 4000000), t, 30000, 30000);  // 31 ms > 5/2 x 12 ms
  EXPECT_EQ(c.state, BitrateController::kDecrease);
  EXPECT_EQ(c.targetBps, 3600000u);
  EXPECT_EQ(c.lastGoodBps, 4000000u);
  EXPECT_EQ(c.queuingDelayUs, 31000);
  c.onFeedback(Report(31000, 0, 4000000), t + 99999, 30000, 30000);
  EXPECT_EQ(c.state, BitrateController::kDecrease);
  EXPECT_EQ(c.targetBps, 3600000u);
  c.onFeedback(Report(31000, 0, 4000000), t + 100000, 30000, 30000);
  // The cut is never less than 15 %.
  EXPECT_EQ(c.targetBps, static_cast<uint32_t>(0.85 * 3600000.0));
}

TEST(BitrateControllerTest, DecisionsAndTheStatesTheyLeave) {
  // minRtt 30 ms: T = 12 ms; increase below 4 ms, overuse above 30 ms (or 12 ms rising).
  struct Row {
    const char* name;
    uint32_t queuing;
    int32_t trend;
    uint32_t received;
    uint32_t state;
    bool targetMoves;
  };
  const Row rows[] = {
      {"empty queue grows", 3000, 0, 100, BitrateController::kIncrease, true},
      {"between thresholds holds", 8000, 0, 100, BitrateController::kHold, false},
      {"rising above T is overuse", 13000, 1, 100, BitrateController::kDecrease, true},
      {"above T but falling holds", 13000, -1, 100, BitrateController::kHold, false},
      {"above 5T/2 while falling slowly", 31000, -2000, 100, BitrateController::kDecrease, true},
      {"above 5T/2 while draining fast", 31000, -2001, 100, BitrateController::kHold, false},
      {"heavy loss", 0, 0, 0, BitrateController::kDecrease, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BitrateController c = SessionController();
    c.onFeedback(Report(row.queuing, row.trend, 4000000, row.received, 100), 10000000, 30000, 30000);
    EXPECT_EQ(c.state, row.state);
    EXPECT_EQ(c.targetBps != 5000000u, row.targetMoves);
  }
}

TEST(BitrateControllerTest, IncreaseIsPacedAndCarefulNearTheLastGoodRate) {
  BitrateController c = SessionController();
  int64_t t = 10000000;
  c.onFeedback(Report(3000, 0, 5000000), t, 30000, 30000);
  EXPECT_EQ(c.targetBps, 5600000u);  // 12 %
  c.onFeedback(Report(3000, 0, 5000000), t + 199999, 30000, 30000);
  EXPECT_EQ(c.targetBps, 5600000u);  // at most every 200 ms
  EXPECT_EQ(c.state, BitrateController::kIncrease);
  c.onFeedback(Report(3000, 0, 5000000), t + 200000, 30000, 30000);
  EXPECT_EQ(c.targetBps, 6272000u);

  // A decrease remembers the measured rate; no increase within two hold-offs.
  t += 1000000;
  c.onFeedback(Report(40000, 0, 5000000), t, 30000, 30000);
  EXPECT_EQ(c.targetBps, 4500000u);  // 0.9 x the measured rate
  EXPECT_EQ(c.lastGoodBps, 5000000u);
  c.onFeedback(Report(3000, 0, 4500000), t + 199999, 30000, 30000);
  EXPECT_EQ(c.targetBps, 4500000u);
  EXPECT_EQ(c.state, BitrateController::kIncrease);
  // 4.5 M is above 0.85 x 5 M: additive, max(100 k, 2 %).
  c.onFeedback(Report(3000, 0, 4500000), t + 200000, 30000, 30000);
  EXPECT_EQ(c.targetBps, 4600000u);

  // Far below the remembered rate: towards 0.9 of it, by 12 % at most.
  BitrateController d = SessionController();
  d.onFeedback(Report(40000, 0, 8000000), 10000000, 30000, 30000);
  d.targetBps = 4000000;
  d.onFeedback(Report(0, 0, 4000000), 10200000, 30000, 30000);
  EXPECT_EQ(d.targetBps, 4480000u);
  d.targetBps = 6700000;
  d.onFeedback(Report(0, 0, 6700000), 10400000, 30000, 30000);
  EXPECT_EQ(d.targetBps, 7200000u);
  // Forgotten after 10 s: plain 12 % again, and the memory is cleared.
  d.targetBps = 7300000;
  d.onFeedback(Report(0, 0, 7300000), 20000001, 30000, 30000);
  EXPECT_EQ(d.targetBps, 8176000u);
  EXPECT_EQ(d.lastGoodBps, 0u);
}

TEST(BitrateControllerTest, LimitsFloorAndFeedbackTimeout) {
  BitrateController c;
  c.configure(0, 0, 300000);
  EXPECT_EQ(c.minBps, 100000u);
  EXPECT_EQ(c.maxBps, 100000u);
  c.configure(0, 1000000, 300000);
  EXPECT_EQ(c.targetBps, 300000u);
  c.onFeedbackTimeout(1000000);
  EXPECT_EQ(c.targetBps, 150000u);
  EXPECT_EQ(c.state, BitrateController::kDecrease);
  c.onFeedbackTimeout(1249999);
  EXPECT_EQ(c.targetBps, 150000u);
  c.onFeedbackTimeout(1250000);
  EXPECT_EQ(c.targetBps, 100000u);
  c.onFeedbackTimeout(1500000);
  EXPECT_EQ(c.targetBps, 100000u);

  c.setLimits(2000000, 1000000);
  EXPECT_EQ(c.minBps, 2000000u);
  EXPECT_EQ(c.maxBps, 2000000u);
  EXPECT_EQ(c.targetBps, 2000000u);

  // lossTolerance belongs to the owner: configure leaves it alone.
  c.lossTolerance = 0.1;
  c.configure(500000, 20000000, 5000000);
  EXPECT_EQ(c.lossTolerance, 0.1);
}

TEST(PacerTest, TokenBucket) {
  Pacer p;
  p.setRate(8000000, 1000);
  EXPECT_EQ(p.burstBytes, 1500);
  const int64_t t = 5000000;
  EXPECT_EQ(p.delayFor(1500, t), 0);  // the first use fills the bucket
  p.consume(3000, t);
  EXPECT_EQ(p.tokens, -1500);
  EXPECT_EQ(p.delayFor(1500, t), 3000);  // 3,000 bytes owed at 1 byte per us
  EXPECT_EQ(p.delayFor(1500, t + 1000), 2000);
  EXPECT_EQ(p.delayFor(1500, t + 500), 2000);  // a clock that went back changes nothing
  EXPECT_EQ(p.delayFor(1500, t + 100000), 0);
  EXPECT_EQ(p.tokens, 1500);  // never above the burst

  p.setRate(0, 1500);
  p.consume(10000, t + 200000);
  EXPECT_EQ(p.delayFor(1500, t + 300000), 0);  // no rate: never waits
}

}  // namespace
}  // namespace pl::stream
