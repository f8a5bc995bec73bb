// A bounded poll for a condition that another thread or process makes true
// and that reports no event a test could wait on. Test-only; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pl::test {

// Checks `done` every 5 ms until it holds; false when it still does not
// after `timeoutMs`.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace pl::test
