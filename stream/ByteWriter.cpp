/*
 * Appends encoded values to the public byte vector: fixed-width little-endian integers, LEB128
 * varints encoded into a stack buffer first, raw byte runs, and blobs that are a varint length
 * followed by the raw bytes.
 */
#include "stream/ByteWriter.h"

#include "stream/Leb128.h"

namespace pl::stream {

void ByteWriter::le(uint64_t value, int count) {
  if (count < 1 || count > 8) return;
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void ByteWriter::varint(uint64_t value) {
  uint8_t encoded[kMaxLeb128];
  raw(encoded, EncodeLeb128(value, encoded));
}

void ByteWriter::raw(const void* data, size_t length) {
  if (length == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  bytes.insert(bytes.end(), p, p + length);
}

void ByteWriter::blob(const void* data, size_t length) {
  varint(length);
  raw(data, length);
}

}  // namespace pl::stream
