// The monotonic clock of the transport and the stream engine.
// Reentrant, any thread.
#pragma once

#include <cstdint>

namespace pl::stream {

// Microseconds of the monotonic clock since the first call in the process
// (that call fixes the origin and returns about 0).
int64_t NowUs();

}  // namespace pl::stream
