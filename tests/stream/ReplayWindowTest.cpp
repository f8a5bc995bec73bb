/*
 * Tests ReplayWindow, which tracks the highest recorded sequence and the 1023 numbers below it.
 * fresh accepts anything above the highest, or an unrecorded number within that range; record
 * marks a number as seen. MatchesModel checks it against a set-based model over random forward
 * jumps and backward steps.
 */
#include "stream/ReplayWindow.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace pl::stream {
namespace {

TEST(ReplayWindowTest, EmptyWindowTakesEverything) {
  ReplayWindow w;
  for (uint64_t s : {0ULL, 1ULL, 1000ULL, ~0ULL}) EXPECT_TRUE(w.fresh(s));
}

TEST(ReplayWindowTest, JumpsAndOldNumbers) {
  ReplayWindow w;
  w.record(1000);
  EXPECT_FALSE(w.fresh(1000));
  EXPECT_TRUE(w.fresh(999));
  EXPECT_TRUE(w.fresh(1001));
  w.record(2100);  // a jump of 1100
  EXPECT_FALSE(w.fresh(1000));
  EXPECT_FALSE(w.fresh(1076));  // 1024 below: too old
  // 1077, which is 1023 below 2100, is the oldest number still accepted after the jump.
  for (uint64_t s = 1077; s < 2100; ++s) ASSERT_TRUE(w.fresh(s)) << s;
  EXPECT_FALSE(w.fresh(2100));

  ReplayWindow v;
  v.record(5);
  v.record(4);
  EXPECT_FALSE(v.fresh(5));
  EXPECT_FALSE(v.fresh(4));
  // Recording a lower number leaves highest at 5.
  EXPECT_EQ(v.highest, 5u);
}

TEST(ReplayWindowTest, TopOfTheRange) {
  ReplayWindow w;
  w.record(~0ULL - 1);
  w.record(~0ULL);
  EXPECT_FALSE(w.fresh(~0ULL));
  EXPECT_FALSE(w.fresh(~0ULL - 1));
  EXPECT_TRUE(w.fresh(~0ULL - 2));
  EXPECT_TRUE(w.fresh(~0ULL - 1023));
  EXPECT_FALSE(w.fresh(~0ULL - 1024));
  // 0 is far more than 1024 below the highest, and no wraparound lets it look new.
  EXPECT_FALSE(w.fresh(0));
}

// Against a plain set of seen numbers: shifts by every distance within a
// word, across words and past the window keep exactly the right bits.
TEST(ReplayWindowTest, MatchesModel) {
  std::mt19937_64 random(42);
  ReplayWindow w;
  std::set<uint64_t> seen;
  uint64_t highest = 0;
  for (int step = 0; step < 20000; ++step) {
    uint64_t s;
    const int kind = static_cast<int>(random() % 4);
    if (seen.empty() || kind == 0) {
      // Forward jumps of up to 1200 can pass the whole 1024-wide window, and backward steps of up
      // to 1099 reach past its edge.
      s = highest + 1 + random() % 1200;
    } else {
      s = highest - std::min<uint64_t>(highest, random() % 1100);
    }
    // The model treats a number as fresh if nothing is seen yet, if it is above the highest, or if
    // it is fewer than 1024 below the highest and not yet seen.
    const bool modelFresh = seen.empty() || s > highest || (highest - s < 1024 && !seen.count(s));
    ASSERT_EQ(w.fresh(s), modelFresh) << "step " << step << " seq " << s;
    if (modelFresh) {
      w.record(s);
      seen.insert(s);
      if (s > highest) highest = s;
    }
  }
}

}  // namespace
}  // namespace pl::stream
