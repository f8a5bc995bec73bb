/*
 * Serialises and parses the 13-byte clear header byte by byte in little-endian order, so the
 * layout does not depend on the host's byte order.
 */
#include "stream/PacketHeader.h"

namespace pl::stream {

void WriteHeader(uint8_t* out, const PacketHeader& header) {
  out[0] = header.type;
  // Byte i holds bits 8i to 8i+7: for example, connId 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(header.connId >> (8 * i));
  for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<uint8_t>(header.sequence >> (8 * i));
}

bool ReadHeader(const uint8_t* data, size_t length, PacketHeader& header) {
  // The check counts both header and tag, so a unit too short to hold both is rejected before any
  // byte is read.
  if (length < kPacketOverhead) return false;
  if (data[0] != static_cast<uint8_t>(PacketType::Handshake) && data[0] != static_cast<uint8_t>(PacketType::Data)) {
    return false;
  }
  uint32_t connId = 0;
  for (int i = 0; i < 4; ++i) connId |= static_cast<uint32_t>(data[1 + i]) << (8 * i);
  uint64_t sequence = 0;
  for (int i = 0; i < 8; ++i) sequence |= static_cast<uint64_t>(data[5 + i]) << (8 * i);
  header.type = data[0];
  header.connId = connId;
  header.sequence = sequence;
  return true;
}

}  // namespace pl::stream
