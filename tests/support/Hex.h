// Hexadecimal for test fixtures and messages, independent of the library's
// own codec. Header only, no state; any test may use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pl::test {

// The value of one hex digit of either case, or -1 for any other character.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits per byte, lower-case unless `upper`.
inline std::string ToHex(const uint8_t* data, size_t size, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

}  // namespace pl::test
