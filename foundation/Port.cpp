/*
 * Reads a port from decimal text: 1 to 5 digits, value 1 to 65535.
 */
#include "foundation/Port.h"

namespace pl {

bool ParsePort(std::string_view text, uint16_t& port) {
  // Five digits cap the value at 99999, so the sum cannot overflow.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace pl
