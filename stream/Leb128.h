// Unsigned LEB128, the variable-length integer of the system's own binary
// formats: seven bits per byte, lowest group first, bit 7 set on every byte
// but the last. The encoder shared by ByteWriter and Writer (Reader decodes).
// Pure functions; reentrant, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pl::stream {

// A uint64 needs at most ten groups of seven bits.
inline constexpr size_t kMaxLeb128 = 10;

// Writes `value` to `out` and returns the number of bytes (1 to 10).
inline size_t EncodeLeb128(uint64_t value, uint8_t out[kMaxLeb128]) {
  size_t n = 0;
  while (value > 0x7F) {
    out[n++] = static_cast<uint8_t>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

}  // namespace pl::stream
