// The sealed record channel of a remote-help terminal session, run between
// the helped party's end and the console program over a reliable carrier
// (the service's pipe). Every record is
//   0x54 | connection id u32 LE | sequence u64 LE | kind | body | 16-byte tag
// where kind and body are AES-256-GCM encrypted and the 13 clear bytes are
// the additional data; a record is 30 to 30 + 32768 bytes. Records are
// accepted strictly in order: each direction starts at sequence 1 and
// counts up by one, so a replayed, dropped or reordered record is refused.
//
// Owned by one end of one session. The ciphers serialise themselves, but the
// sequence numbers are plain fields: one thread seals and one thread opens
// at a time (the two may differ).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stream/PacketCipher.h"
#include "stream/SessionKeys.h"

namespace pl::tessant::term {

// What a record carries. The values belong to the two programs that run the
// channel; the channel passes the byte through without reading it.
using Kind = uint8_t;

inline constexpr uint8_t kRecordType = 0x54;
inline constexpr size_t kRecordHeader = 13;
inline constexpr size_t kRecordOverhead = 30;  // header, kind, tag
inline constexpr size_t kMaxBody = 32768;

class Channel {
 public:
  // Which keys an end uses. The helped party (the host, side 0) seals with
  // the host-to-viewer keys; the master's end, the console program, is side 1
  // and seals with the viewer-to-host keys.
  enum class Side : int { kHost = 0, kViewer = 1 };

  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Keys both directions and resets both sequence numbers; false with the
  // cipher's text (the channel then seals and opens nothing).
  bool init(const stream::SessionKeys& keys, uint32_t connId, Side side, std::string& error);
  // The sealed record, or empty text when the body is over kMaxBody, the
  // channel is not keyed, or it has ended. A sequence number is used up by
  // every attempt that gets past those checks; a seal that then fails ends
  // the channel for good (the strict receiver could never catch up, and a
  // number must never be sealed twice).
  std::string seal(Kind kind, std::string_view body);
  // Checks the clear header against the connection id and the next expected
  // number, then authenticates and decrypts. False (nothing changes, the same
  // number is still expected) for anything out of place.
  bool open(std::string_view record, Kind& kind, std::string& body);
  // A seal failed: nothing more can be sent on this channel.
  bool ended() const { return ended_; }

 private:
  stream::PacketCipher sendCipher_;
  stream::PacketCipher recvCipher_;
  uint32_t connId_ = 0;
  uint64_t sendSeq_ = 0;
  uint64_t recvSeq_ = 0;
  bool ended_ = false;
};

// The terminal size: columns then rows, each clamped to 1..65535, as u16 LE.
std::string SizeBody(int columns, int rows);
// False unless exactly 4 bytes with both values above 0.
bool ParseSize(std::string_view body, int& columns, int& rows);
// The exit code as i32 LE.
std::string ExitBody(int code);
// The exit code of a 4-byte body; -1 for any other length.
int ParseExit(std::string_view body);

}  // namespace pl::tessant::term
