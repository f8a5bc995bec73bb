// The 13-byte clear header of every protected unit (stream datagram, cloud
// record, terminal record): type (u8), connection id (u32 LE), sequence
// (u64 LE); followed by the encrypted payload and the 16-byte GCM tag.
// Plain functions over caller buffers; reentrant, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pl::stream {

enum class PacketType : uint8_t { Handshake = 1, Data = 2 };

inline constexpr size_t kHeaderSize = 13;
inline constexpr size_t kTagSize = 16;
// Smallest protected unit: header and tag around an empty payload.
inline constexpr size_t kPacketOverhead = kHeaderSize + kTagSize;

struct PacketHeader {
  uint8_t type = 0;  // a PacketType for the stream engine; other channels use their own bytes
  uint32_t connId = 0;
  uint64_t sequence = 0;
};

// Writes the 13 header bytes at `out`.
void WriteHeader(uint8_t* out, const PacketHeader& header);

// Reads the header of a received stream unit of `length` bytes: false (and
// `header` untouched) when the unit is shorter than 29 bytes or the type is
// not 1 or 2.
bool ReadHeader(const uint8_t* data, size_t length, PacketHeader& header);

}  // namespace pl::stream
