#include "stream/Writer.h"

#include <cstring>

namespace pl::stream {

namespace {

size_t VarintSize(uint64_t value) {
  size_t n = 1;
  while (value > 0x7F) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

uint8_t* Writer::take(size_t length) {
  if (failed || length > capacity - pos) {
    failed = true;
    return nullptr;
  }
  uint8_t* start = data + pos;
  pos += length;
  return start;
}

void Writer::le(uint64_t value, int count) {
  if (count < 1 || count > 8) {
    failed = true;
    return;
  }
  uint8_t* out = take(static_cast<size_t>(count));
  if (out == nullptr) return;
  for (int i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void Writer::bytes(const void* source, size_t length) {
  uint8_t* out = take(length);
  if (out != nullptr && length != 0) std::memcpy(out, source, length);
}

void Writer::varint(uint64_t value) {
  uint8_t* out = take(VarintSize(value));
  if (out == nullptr) return;
  while (value > 0x7F) {
    *out++ = static_cast<uint8_t>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out = static_cast<uint8_t>(value);
}

void Writer::blob(const void* source, size_t length) {
  const size_t prefix = VarintSize(length);
  if (failed || prefix > capacity - pos || length > capacity - pos - prefix) {
    failed = true;
    return;
  }
  varint(length);
  bytes(source, length);
}

}  // namespace pl::stream
