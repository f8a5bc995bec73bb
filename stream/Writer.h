// A write cursor over a caller's fixed buffer (a datagram's payload area).
// A write that does not fit, and every write after one that did not, writes
// nothing and sets `failed`; `pos` never passes `capacity`.
// Borrows the buffer for one encoder call; no lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pl::stream {

struct Writer {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  size_t pos = 0;
  bool failed = false;

  Writer() = default;
  Writer(uint8_t* buffer, size_t size) : data(buffer), capacity(size) {}

  size_t remaining() const { return capacity - pos; }

  // The `count` low-order bytes of `value`, least significant first; a count
  // outside 1..8 fails.
  void le(uint64_t value, int count);
  void u8(uint8_t value) { le(value, 1); }
  void u16(uint16_t value) { le(value, 2); }
  void u32(uint32_t value) { le(value, 4); }
  void u64(uint64_t value) { le(value, 8); }
  void bytes(const void* source, size_t length);
  // Unsigned LEB128, written whole or not at all.
  void varint(uint64_t value);
  // LEB128 length then the bytes, written whole or not at all.
  void blob(const void* source, size_t length);

 private:
  // Reserves `length` bytes: their start, or null (and `failed`) when they
  // do not fit or an earlier write failed.
  uint8_t* take(size_t length);
};

}  // namespace pl::stream
