// Hexadecimal for test fixtures, independent of the library's own codec.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/Hex.h"

namespace pl::stream::test {

// Decodes two hex digits per byte, high nibble first. Spaces are skipped anywhere, even between
// the two digits of one byte. A non-hex character or a leftover single digit throws, so a mistyped
// fixture fails loudly.
inline std::vector<uint8_t> Unhex(std::string_view text) {
  std::vector<uint8_t> out;
  // -1 means no high nibble is pending.
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = pl::test::HexDigit(c);
    if (v < 0) throw std::invalid_argument("bad hex fixture");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex fixture");
  return out;
}

inline std::string Hex(const uint8_t* data, size_t size) { return pl::test::ToHex(data, size); }

// Works for any container with data() and size(), such as vectors and strings.
template <typename Bytes>
std::string Hex(const Bytes& bytes) {
  return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace pl::stream::test
