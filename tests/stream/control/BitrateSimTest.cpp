// The bitrate controller and the delay tracker closed into one loop over a
// simulated bottleneck, as the host and viewer sessions run them: the host
// sends at the controller's target, the viewer judges what arrives and
// reports every 20 ms, the host reacts. Convergence times and queueing
// delays are printed for the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "stream/control/BitrateController.h"
#include "stream/control/DelayTracker.h"
#include "stream/control/RttEstimator.h"
#include "tests/support/FluidBottleneck.h"

namespace pl::stream {
namespace {

constexpr int64_t kStartUs = 10000000;  // the simulated clock's start
constexpr int64_t kTickUs = 100;
constexpr int64_t kReportIntervalUs = 20000;
constexpr int64_t kPingIntervalUs = 250000;
constexpr size_t kDatagramBytes = 1200;
constexpr double kBand = 0.15;

struct Phase {
  int64_t fromUs;  // relative to the start
  double capacityBps;
  double crossBps;
};

struct SimCase {
  const char* name;
  int64_t oneWayUs;
  double bufferBytes;
  std::vector<Phase> phases;
};

struct Sample {
  int64_t atUs;  // relative to the start
  uint32_t targetBps;
  int64_t queueUs;  // true queueing delay at the bottleneck
  uint32_t state;
  int64_t reportedQueueUs;
};

struct SimRun {
  std::vector<Sample> samples;  // one per feedback report handled
  std::vector<std::pair<int64_t, uint64_t>> deliveredBytes;  // (time, cumulative)
};

SimRun Simulate(const SimCase& c, int64_t durationUs) {
  std::vector<pl::test::FluidBottleneck::Step> steps;
  for (const Phase& p : c.phases) steps.push_back({kStartUs + p.fromUs, p.capacityBps, p.crossBps});
  steps.front().atUs = 0;
  pl::test::FluidBottleneck link(c.bufferBytes, c.oneWayUs, steps);

  BitrateController controller;
  controller.configure(1000000, 50000000, 5000000);
  controller.lossTolerance = 0.1;
  DelayTracker tracker;
  RttEstimator rtt;

  struct InFlight {
    uint64_t seq;
    int64_t sentUs;
  };
  std::multimap<int64_t, InFlight> datagrams;
  std::deque<std::pair<int64_t, FeedbackReport>> reports;
  const int64_t clockOffset = 123456789;  // the host's clock is not ours
  double credit = 0;
  uint64_t seq = 1;
  uint64_t delivered = 0;
  SimRun run;

  for (int64_t now = kStartUs; now < kStartUs + durationUs; now += kTickUs) {
    credit += controller.targetBps * static_cast<double>(kTickUs) / 8e6;
    while (credit >= kDatagramBytes) {
      credit -= kDatagramBytes;
      const int64_t arrival = link.send(now, kDatagramBytes);
      if (arrival >= 0) datagrams.emplace(arrival, InFlight{seq, now});
      ++seq;
    }
    for (auto it = datagrams.begin(); it != datagrams.end() && it->first <= now; it = datagrams.erase(it)) {
      tracker.onDatagram(it->second.seq);
      tracker.onPacket(it->first, static_cast<uint32_t>(it->second.sentUs + clockOffset), kDatagramBytes);
      delivered += kDatagramBytes;
    }
    if ((now - kStartUs) % kReportIntervalUs == 0) {
      reports.emplace_back(now + c.oneWayUs, tracker.makeReport(now));
      run.deliveredBytes.emplace_back(now - kStartUs, delivered);
    }
    if ((now - kStartUs) % kPingIntervalUs == 0) rtt.sample(2 * c.oneWayUs + link.queueDelayUs(now));
    while (!reports.empty() && reports.front().first <= now) {
      const int64_t srtt = rtt.hasSample ? rtt.srttUs : 100000;
      const int64_t minRtt = rtt.hasSample ? rtt.minRttUs : 100000;
      controller.onFeedback(reports.front().second, now, srtt, minRtt);
      reports.pop_front();
      run.samples.push_back({now - kStartUs, controller.targetBps, link.queueDelayUs(now), controller.state,
                             controller.queuingDelayUs});
    }
  }
  return run;
}

double Available(const SimCase& c, int64_t atUs) {
  double bps = 0;
  for (const Phase& p : c.phases) {
    if (p.fromUs <= atUs) bps = std::max(0.0, p.capacityBps - p.crossBps);
  }
  return bps;
}

bool Within(double value, double reference) { return std::fabs(value - reference) <= kBand * reference; }

// First time at or after `fromUs` that the target lies within the band.
int64_t Converged(const SimRun& run, int64_t fromUs, double reference) {
  for (const Sample& s : run.samples) {
    if (s.atUs >= fromUs && Within(s.targetBps, reference)) return s.atUs - fromUs;
  }
  return -1;
}

double DeliveredBps(const SimRun& run, int64_t fromUs, int64_t toUs) {
  uint64_t first = 0, last = 0;
  for (const auto& [at, bytes] : run.deliveredBytes) {
    if (at <= fromUs) first = bytes;
    if (at <= toUs) last = bytes;
  }
  return static_cast<double>(last - first) * 8e6 / static_cast<double>(toUs - fromUs);
}

// 12 % steps, one per 200 ms, from the controller's start to the band's lower edge.
int IncreaseSteps(double from, double to) {
  int n = 0;
  for (double x = from; x < to; ++n) x = std::trunc(BitrateController::kGrowth * x);
  return n;
}

struct Window {
  int64_t maxQueueUs = 0;
  double meanQueueUs = 0;
  uint32_t minTarget = UINT32_MAX, maxTarget = 0;
};

Window Summarise(const SimRun& run, int64_t fromUs, int64_t toUs) {
  Window w;
  int n = 0;
  for (const Sample& s : run.samples) {
    if (s.atUs < fromUs || s.atUs >= toUs) continue;
    w.maxQueueUs = std::max(w.maxQueueUs, s.queueUs);
    w.meanQueueUs += static_cast<double>(s.queueUs);
    w.minTarget = std::min(w.minTarget, s.targetBps);
    w.maxTarget = std::max(w.maxTarget, s.targetBps);
    ++n;
  }
  if (n > 0) w.meanQueueUs /= n;
  return w;
}

class BitrateSimTest : public testing::TestWithParam<SimCase> {};

TEST_P(BitrateSimTest, ConvergesToTheBottleneckAndFollowsItsDrop) {
  const SimCase& c = GetParam();
  const int64_t dropAt = c.phases[1].fromUs;
  const int64_t duration = dropAt + 15000000;
  const SimRun run = Simulate(c, duration);
  const double high = Available(c, 0);
  const double low = Available(c, dropAt);
  const int64_t threshold = BitrateController::OveruseThresholdUs(2 * c.oneWayUs);

  // Up: 12 % every 200 ms from the first report on (it arrives after one
  // report interval and one one-way delay), never slowed by a queue that
  // cannot form below the capacity.
  const int64_t up = Converged(run, 0, high);
  const int steps = IncreaseSteps(5000000, (1 - kBand) * high);
  const int64_t upBound = (steps - 1) * BitrateController::kIncreaseIntervalUs + kReportIntervalUs + c.oneWayUs + kTickUs;
  ASSERT_GE(up, 0) << "never reached the band";
  EXPECT_LE(up, upBound);

  // Steady at the high rate: what arrives fills the path within the band,
  // the target never climbs above it and dips at most one cut below it
  // (every cut takes at least 15 %), and the queue never reaches the hard
  // overuse level.
  const Window steadyHigh = Summarise(run, up + 3000000, dropAt);
  EXPECT_GE(steadyHigh.minTarget, 0.85 * (1 - kBand) * high);
  EXPECT_LE(steadyHigh.maxTarget, (1 + kBand) * high);
  EXPECT_TRUE(Within(DeliveredBps(run, up + 3000000, dropAt), high));
  EXPECT_LT(steadyHigh.maxQueueUs, (5 * threshold) / 2);

  // Down: the first report showing the rising queue decides, then every
  // hold-off (at most one RTT with a full buffer, at least 100 ms) cuts
  // the target by at least 15 %.
  const int64_t down = Converged(run, dropAt, low);
  ASSERT_GE(down, 0) << "never followed the drop";
  const double fullBufferUs = c.bufferBytes * 8e6 / c.phases[1].capacityBps;
  const int64_t holdOff = std::max<int64_t>(BitrateController::kMinHoldOffUs,
                                            2 * c.oneWayUs + static_cast<int64_t>(fullBufferUs));
  const int cuts = static_cast<int>(std::ceil(std::log((1 + kBand) * low / steadyHigh.maxTarget) / std::log(0.85)));
  // Detection: the queue must pass the threshold, the trend over seven
  // reports must turn positive, and the report must travel back.
  const int64_t detectBound = 8 * kReportIntervalUs + c.oneWayUs;
  EXPECT_LE(down, detectBound + cuts * holdOff);

  // Steady at the low rate: the queue stays bounded while the trend is watched.
  const Window steadyLow = Summarise(run, dropAt + down + 3000000, duration);
  EXPECT_TRUE(Within(DeliveredBps(run, dropAt + down + 3000000, duration), low));
  EXPECT_GE(steadyLow.minTarget, 0.85 * (1 - kBand) * low);
  EXPECT_LE(steadyLow.maxTarget, (1 + kBand) * low);
  EXPECT_LT(steadyLow.maxQueueUs, (5 * threshold) / 2);

  // What the NACK service reads: right after the drop the controller sits
  // in its decrease state with more than 20 ms of reported queue (it then
  // holds retransmissions back); in the steady states it leaves it again.
  bool decreasingWithQueue = false;
  int steadyDecreases = 0, steadyReports = 0;
  for (const Sample& s : run.samples) {
    if (s.atUs >= dropAt && s.atUs < dropAt + down + 500000 && s.state == BitrateController::kDecrease &&
        s.reportedQueueUs > 20000) {
      decreasingWithQueue = true;
    }
    if (s.atUs >= up + 3000000 && s.atUs < dropAt) {
      ++steadyReports;
      steadyDecreases += s.state == BitrateController::kDecrease ? 1 : 0;
      EXPECT_LE(s.state, BitrateController::kDecrease);
    }
  }
  EXPECT_TRUE(decreasingWithQueue);
  EXPECT_LT(steadyDecreases * 4, steadyReports);

  std::printf(
      "[ sim ] %s: up to %.0f Mbit/s in %.2f s (bound %.2f s); steady queue max %.1f ms mean %.1f ms, target "
      "%.2f..%.2f Mbit/s; down to %.0f Mbit/s in %.2f s (bound %.2f s); low queue max %.1f ms mean %.1f ms, "
      "target %.2f..%.2f Mbit/s\n",
      c.name, high / 1e6, up / 1e6, upBound / 1e6, steadyHigh.maxQueueUs / 1e3, steadyHigh.meanQueueUs / 1e3,
      steadyHigh.minTarget / 1e6, steadyHigh.maxTarget / 1e6, low / 1e6, down / 1e6,
      (detectBound + cuts * holdOff) / 1e6, steadyLow.maxQueueUs / 1e3, steadyLow.meanQueueUs / 1e3,
      steadyLow.minTarget / 1e6, steadyLow.maxTarget / 1e6);
}

INSTANTIATE_TEST_SUITE_P(
    Bottlenecks, BitrateSimTest,
    testing::Values(SimCase{"capacityStep", 20000, 150000, {{0, 20e6, 0}, {20000000, 5e6, 0}}},
                    SimCase{"crossTrafficStep", 20000, 150000, {{0, 20e6, 0}, {20000000, 20e6, 15e6}}},
                    SimCase{"longPath", 60000, 300000, {{0, 20e6, 0}, {20000000, 5e6, 0}}}),
    [](const testing::TestParamInfo<SimCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pl::stream
