// Path-MTU discovery stepped through simulated time: which probes go out
// when, what each answer or silence does to the datagram size.
#include "stream/session/PathMtu.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace pl::stream {
namespace {

struct Probe {
  int64_t atUs;
  size_t size;
};

// Runs the timers every 10 ms from `from` to `to`; probes for which
// `passes` holds are answered 5 ms later.
class MtuSim {
 public:
  std::vector<Probe> run(int64_t from, int64_t to, const std::function<bool(size_t)>& passes, int64_t rttUs = 1000) {
    std::vector<Probe> sent;
    std::vector<Probe> answers;
    for (int64_t now = from; now <= to; now += 10000) {
      for (auto it = answers.begin(); it != answers.end();) {
        if (it->atUs <= now) {
          mtu.onAck(it->size, now, size, 0x1234);
          it = answers.erase(it);
        } else {
          ++it;
        }
      }
      const size_t probe = mtu.run(now, rttUs, size, 0x1234);
      if (probe == 0) continue;
      sent.push_back({now, probe});
      if (passes(probe)) answers.push_back({now + 5000, probe});
    }
    return sent;
  }

  PathMtu mtu;
  std::atomic<size_t> size{1200};
};

std::vector<size_t> Sizes(const std::vector<Probe>& probes) {
  std::vector<size_t> out;
  for (const Probe& p : probes) out.push_back(p.size);
  return out;
}

TEST(PathMtuTest, EveryProbeAnsweredClimbsToTheTopInThreeStepsThenRechecksEvery30s) {
  MtuSim sim;
  sim.mtu.restart(sim.size);
  auto probes = sim.run(1000000, 1500000, [](size_t) { return true; });
  EXPECT_EQ(Sizes(probes), (std::vector<size_t>{1400, 1452, 1472}));
  EXPECT_EQ(sim.size.load(), 1472u);
  // Each confirmed step is probed on the next pass, not after an interval.
  EXPECT_EQ(probes[1].atUs - probes[0].atUs, 10000);

  // Resting at the top: the next probe is the re-check of 1472, 30 s later.
  probes = sim.run(1510000, 31600000, [](size_t) { return true; });
  ASSERT_EQ(Sizes(probes), (std::vector<size_t>{1472}));
  EXPECT_GE(probes[0].atUs, 1020000 + 30000000);
  EXPECT_EQ(sim.size.load(), 1472u);
}

TEST(PathMtuTest, ThreeLostProbesRestAndTheSizeNeverPassesTheLastConfirmedStep) {
  struct Case {
    const char* name;
    size_t largestPassing;
    size_t settled;
    int64_t restUs;
  };
  const Case cases[] = {
      {"nothing above 1200", 1200, 1200, 3000000},
      {"1400 passes", 1400, 1400, 30000000},
      {"1452 passes", 1452, 1452, 30000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MtuSim sim;
    sim.mtu.restart(sim.size);
    const auto probes = sim.run(1000000, 3000000, [&](size_t s) { return s <= c.largestPassing; });
    EXPECT_EQ(sim.size.load(), c.settled);
    ASSERT_GE(probes.size(), 3u);
    // The failing size was tried three times, 200 ms apart, and then nothing.
    const size_t failing = probes.back().size;
    EXPECT_GT(failing, c.settled);
    for (size_t i = probes.size() - 3; i < probes.size(); ++i) EXPECT_EQ(probes[i].size, failing);
    EXPECT_EQ(probes[probes.size() - 1].atUs - probes[probes.size() - 2].atUs, 200000);
    EXPECT_EQ(sim.mtu.target(), 0u);
    // The rest starts when the third probe's interval ran out unanswered.
    const int64_t resting = probes.back().atUs + 200000;
    const auto later = sim.run(3010000, resting + c.restUs + 20000, [&](size_t s) { return s <= c.largestPassing; });
    ASSERT_FALSE(later.empty());
    EXPECT_GE(later[0].atUs, resting + c.restUs);
    EXPECT_LE(later[0].atUs, resting + c.restUs + 10000);
  }
}

TEST(PathMtuTest, AnUnansweredRecheckFallsBackTo1200AndClimbsAgain) {
  MtuSim sim;
  sim.mtu.restart(sim.size);
  sim.run(1000000, 1500000, [](size_t) { return true; });
  ASSERT_EQ(sim.size.load(), 1472u);
  // From now on nothing above 1400 passes; the re-check after 30 s fails.
  const auto probes = sim.run(1510000, 33000000, [](size_t s) { return s <= 1400; });
  const auto sizes = Sizes(probes);
  ASSERT_GE(sizes.size(), 5u);
  EXPECT_EQ((std::vector<size_t>(sizes.begin(), sizes.begin() + 4)), (std::vector<size_t>{1472, 1472, 1472, 1400}));
  EXPECT_EQ(sim.size.load(), 1400u);
}

TEST(PathMtuTest, AnswersForOtherSizesAndSlowPathsAreHandled) {
  MtuSim sim;
  sim.mtu.restart(sim.size);
  ASSERT_EQ(sim.mtu.run(1000000, 1000, sim.size, 1), 1400u);
  sim.mtu.onAck(1452, 1005000, sim.size, 1);  // not the target
  EXPECT_EQ(sim.size.load(), 1200u);
  EXPECT_EQ(sim.mtu.target(), 1400u);

  // With a 400 ms round trip, probes are 600 ms apart.
  const auto probes = sim.run(1010000, 2300000, [](size_t) { return false; }, 400000);
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].atUs, 1600000);
  EXPECT_EQ(probes[1].atUs, 2200000);

  // A new path starts over at 1200 with a check due at once.
  sim.size = 1452;
  sim.mtu.restart(sim.size);
  EXPECT_EQ(sim.size.load(), 1200u);
  EXPECT_EQ(sim.mtu.run(2310000, 1000, sim.size, 1), 1400u);
}

}  // namespace
}  // namespace pl::stream
