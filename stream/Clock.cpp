#include "stream/Clock.h"

#include <chrono>

namespace pl::stream {

int64_t NowUs() {
  // Initialised once, thread-safely, by the first caller.
  static const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - origin).count();
}

}  // namespace pl::stream
