// Milliseconds of the monotonic clock, for deadlines and elapsed times that
// must not jump with the wall clock. Reentrant, any thread.
#pragma once

#include <cstdint>

namespace pl {

// Milliseconds of CLOCK_MONOTONIC (an arbitrary origin, fixed per boot).
int64_t NowMs();

// Milliseconds since `startMs` (a NowMs value).
inline int64_t ElapsedMs(int64_t startMs) { return NowMs() - startMs; }

}  // namespace pl
