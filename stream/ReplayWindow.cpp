#include "stream/ReplayWindow.h"

namespace pl::stream {

bool ReplayWindow::fresh(uint64_t sequence) const {
  if (!started || sequence > highest) return true;
  const uint64_t d = highest - sequence;
  if (d >= kSize) return false;
  return (bits[d / 64] & (uint64_t{1} << (d % 64))) == 0;
}

void ReplayWindow::record(uint64_t sequence) {
  if (!started) {
    started = true;
    highest = sequence;
    for (auto& word : bits) word = 0;
    bits[0] = 1;
    return;
  }
  if (sequence <= highest) {
    const uint64_t d = highest - sequence;
    if (d < kSize) bits[d / 64] |= uint64_t{1} << (d % 64);
    return;
  }
  const uint64_t s = sequence - highest;
  if (s >= kSize) {
    for (auto& word : bits) word = 0;
  } else {
    // Shift toward older positions: bit i moves to bit i + s. Walk from the
    // top word down so that no word is read after it was overwritten.
    const unsigned words = static_cast<unsigned>(s / 64);
    const unsigned shift = static_cast<unsigned>(s % 64);
    for (int i = 15; i >= 0; --i) {
      uint64_t value = 0;
      const int from = i - static_cast<int>(words);
      if (from >= 0) {
        value = bits[from] << shift;
        if (shift != 0 && from >= 1) value |= bits[from - 1] >> (64 - shift);
      }
      bits[i] = value;
    }
  }
  bits[0] |= 1;
  highest = sequence;
}

}  // namespace pl::stream
