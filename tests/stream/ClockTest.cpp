/*
 * Checks that NowUs counts microseconds on the steady clock from an origin near process start.
 * Across a 20 ms sleep it must advance at least 20000 but no more than a steady_clock span
 * enclosing both calls.
 */
#include "stream/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pl::stream {
namespace {

TEST(ClockTest, StartsNearZeroAndFollowsTheMonotonicClock) {
  const auto before = std::chrono::steady_clock::now();
  const int64_t first = NowUs();
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 1000000);  // the first call in this process fixes the origin
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t second = NowUs();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before).count();
  EXPECT_GE(second - first, 20000);
  EXPECT_LE(second - first, elapsed);
}

}  // namespace
}  // namespace pl::stream
