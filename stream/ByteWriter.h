// A growing byte vector for message encoders: little-endian integers and
// LEB128-length-prefixed byte runs. Encoders may also append to `bytes`
// directly. Owned by one encoder call; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pl::stream {

struct ByteWriter {
  std::vector<uint8_t> bytes;

  // Appends the `count` low-order bytes of `value`, least significant first.
  // A count outside 1..8 appends nothing (a uint64 has only eight bytes).
  void le(uint64_t value, int count);
  // Appends `length` as unsigned LEB128, then the `length` bytes of `data`.
  void blob(const void* data, size_t length);

  void u8(uint8_t value) { bytes.push_back(value); }
  // Appends `value` as unsigned LEB128 (at most ten bytes).
  void varint(uint64_t value);
  void raw(const void* data, size_t length);
};

}  // namespace pl::stream
