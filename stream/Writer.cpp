/*
 * Every write reserves its room through take, which compares the length with capacity minus pos
 * instead of adding to pos, so a huge length cannot wrap; once failed is set, take refuses
 * everything and no later write lands.
 */
#include "stream/Writer.h"

#include <cstring>

#include "stream/Leb128.h"

namespace pl::stream {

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
  // For value 0x0102 and count 2 this writes 0x02, then 0x01.
  for (int i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void Writer::bytes(const void* source, size_t length) {
  uint8_t* out = take(length);
  if (out != nullptr && length != 0) std::memcpy(out, source, length);
}

void Writer::varint(uint64_t value) {
  uint8_t encoded[kMaxLeb128];
  // The varint is built in a local buffer first, so bytes reserves exactly its encoded size or
  // nothing.
  bytes(encoded, EncodeLeb128(value, encoded));
}

void Writer::blob(const void* source, size_t length) {
  uint8_t prefix[kMaxLeb128];
  const size_t prefixSize = EncodeLeb128(length, prefix);
  // Checked whole first: a prefix without its bytes must not be written.
  if (failed || prefixSize > capacity - pos || length > capacity - pos - prefixSize) {
    failed = true;
    return;
  }
  bytes(prefix, prefixSize);
  bytes(source, length);
}

}  // namespace pl::stream
