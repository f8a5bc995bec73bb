/*
 * Implements the cursor reads on top of take, which alone advances pos and sets failed on running
 * out. Every typed read thereby inherits its bounds check and the sticky failure.
 */
#include "stream/Reader.h"

#include <cstring>

namespace pl::stream {

const uint8_t* Reader::take(size_t length) {
  // size - pos cannot underflow because pos never passes size, and this form avoids overflowing
  // pos + length.
  if (failed || length > size - pos) {
    failed = true;
    return nullptr;
  }
  const uint8_t* start = data + pos;
  pos += length;
  return start;
}

bool Reader::skip(size_t length) {
  take(length);
  return !failed;
}

uint64_t Reader::le(int count) {
  if (count < 1 || count > 8) {
    failed = true;
    return 0;
  }
  const uint8_t* in = take(static_cast<size_t>(count));
  if (in == nullptr) return 0;
  uint64_t value = 0;
  // Little-endian: for example, bytes 34 12 with count 2 give 0x1234.
  for (int i = 0; i < count; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

bool Reader::bytes(void* out, size_t length) {
  const uint8_t* in = take(length);
  if (in == nullptr) {
    // Zeroing keeps a failed read from leaving stale bytes in out.
    if (length != 0) std::memset(out, 0, length);
    return false;
  }
  if (length != 0) std::memcpy(out, in, length);
  return true;
}

uint64_t Reader::varint() {
  if (failed || pos == size) {
    failed = true;
    return 0;
  }
  uint64_t value = 0;
  // Each byte adds its low seven bits at position 7k: E5 8E 26 gives 0x65 + (0x0E << 7) + (0x26 <<
  // 14) = 624485.
  for (int k = 0; k < 10; ++k) {
    if (pos == size) break;
    const uint8_t byte = data[pos++];
    if (k == 9) {
      // The tenth byte has room for bit 63 only and must end the number.
      if (byte & 0x80) break;
      return value | (static_cast<uint64_t>(byte & 0x01) << 63);
    }
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * k);
    if ((byte & 0x80) == 0) return value;
  }
  failed = true;
  return 0;
}

}  // namespace pl::stream
