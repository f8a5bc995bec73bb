/*
 * Reads CLOCK_MONOTONIC and returns it in whole milliseconds.
 */
#include "foundation/Clock.h"

#include <time.h>

namespace pl {

int64_t NowMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Truncates sub-millisecond nanoseconds: 2 s 999999999 ns gives 2999.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace pl
