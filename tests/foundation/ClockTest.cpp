// The monotonic milliseconds follow the steady clock.
#include "foundation/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace pl {
namespace {

TEST(Clock, NowMsAdvancesWithTheSteadyClock) {
  // The steady clock's interval encloses ours: read first, and last.
  const auto steadyStart = std::chrono::steady_clock::now();
  const int64_t start = NowMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const int64_t elapsed = ElapsedMs(start);
  const int64_t steady =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - steadyStart).count();
  EXPECT_GE(elapsed, 30);
  // Read after ours, the steady clock can only be as far or a tick further.
  EXPECT_LE(elapsed, steady + 1);
}

}  // namespace
}  // namespace pl
