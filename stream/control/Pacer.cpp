/*
 * setRate turns bits per second into bytes per microsecond. refill adds the elapsed time times
 * that rate, capped at the burst. delayFor and consume both refill first, so both see the bucket
 * at the same clock.
 */
#include "stream/control/Pacer.h"

#include <algorithm>
#include <cmath>

namespace pl::stream {

void Pacer::setRate(uint32_t bitsPerSecond, size_t burst) {
  // Example: 8,000,000 bit/s gives exactly 1 byte per microsecond.
  bytesPerUs = bitsPerSecond * 0.125 / 1000000.0;
  burstBytes = std::max(static_cast<double>(burst), kMinBurstBytes);
  tokens = std::min(tokens, burstBytes);
}

void Pacer::refill(int64_t nowUs) {
  if (lastUs == 0) {
    lastUs = nowUs;
    tokens = burstBytes;
    return;
  }
  if (nowUs <= lastUs) return;
  tokens = std::min(tokens + static_cast<double>(nowUs - lastUs) * bytesPerUs, burstBytes);
  lastUs = nowUs;
}

int64_t Pacer::delayFor(size_t bytes, int64_t nowUs) {
  refill(nowUs);
  const double need = static_cast<double>(bytes);
  if (need <= tokens || bytesPerUs <= 0) return 0;
  return static_cast<int64_t>(std::ceil((need - tokens) / bytesPerUs));
}

void Pacer::consume(size_t bytes, int64_t nowUs) {
  refill(nowUs);
  tokens -= static_cast<double>(bytes);
}

}  // namespace pl::stream
