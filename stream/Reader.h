// A read cursor over a caller's buffer for wire decoders. Every read checks
// the bytes left first; one that runs out or is malformed sets `failed`,
// and every read after a failure gives 0 (or nothing). `pos` never passes
// `size`. A decoder ends with `!r.failed && r.pos == r.size` when nothing
// may follow. Borrows the buffer for one decoder call; no lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pl::stream {

struct Reader {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  bool failed = false;

  Reader() = default;
  Reader(const uint8_t* buffer, size_t length) : data(buffer), size(length) {}

  size_t remaining() const { return size - pos; }

  // `count` (1..8) bytes, little-endian; 0 and `failed` when fewer remain.
  uint64_t le(int count);
  uint8_t u8() { return static_cast<uint8_t>(le(1)); }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }

  // Unsigned LEB128 of at most ten bytes; the tenth contributes only bit 63
  // and must not have bit 7 set. 0 and `failed` on running out or a
  // malformed number (the bytes read stay consumed).
  uint64_t varint();

  // The next `length` bytes (a pointer into the buffer); null and `failed`
  // when fewer remain (nothing is then consumed). Check `failed`, not the
  // pointer, for a length of 0.
  const uint8_t* take(size_t length);
  // Copies the next `length` bytes to `out`; false (and `out` zeroed) when
  // fewer remain.
  bool bytes(void* out, size_t length);
  // Steps over `length` bytes; false and `failed` when fewer remain.
  bool skip(size_t length);
};

}  // namespace pl::stream
