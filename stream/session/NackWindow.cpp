/*
 * Keeps a byte budget for retransmissions per time window: roll opens a fresh window once the old
 * one is over, and spend charges against it.
 */
#include "stream/session/NackWindow.h"

#include <algorithm>

namespace pl::stream {

int64_t NackWindow::BudgetBytes(uint32_t targetBps) {
  // targetBps / 80 is the bytes per tenth of a second; 8000000 bit/s gives 100000, of which 15% is
  // 15000.
  return std::max<int64_t>(kMinBudgetBytes, (int64_t{targetBps} / 80) * 15 / 100);
}

void NackWindow::reset() {
  // Far in the past, so the next roll always opens a fresh window.
  startUs_ = -(int64_t{1} << 62);
  spent_ = 0;
}

void NackWindow::roll(int64_t now) {
  if (now - startUs_ > kWindowUs) {
    startUs_ = now;
    spent_ = 0;
  }
}

bool NackWindow::spend(size_t bytes, int64_t budget) {
  // A request that would overrun is refused whole, with nothing charged.
  if (spent_ + static_cast<int64_t>(bytes) > budget) return false;
  spent_ += static_cast<int64_t>(bytes);
  return true;
}

}  // namespace pl::stream
