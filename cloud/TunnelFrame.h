// The relay ends' multiplexing frames: several logical streams over one
// connection, each frame naming its stream by a 32-bit id. Open carries a
// host, a port and extra bytes; Data carries every byte to the end of its
// buffer; Close carries a one-byte code; Window a 32-bit value. Type 5 is
// carried as opaque length-prefixed bytes.
//
// Free functions without state; any thread may call them. Decoders never
// throw and never read past the buffer they are given; a decoded Frame is a
// view into that buffer, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pl::cloud {

enum class FrameType : uint8_t {
  Open = 1,       // LEB128 length, then an encoded OpenPayload
  Data = 2,       // all remaining bytes of the buffer
  Close = 3,      // one CloseCode byte
  Window = 4,     // uint32 little-endian
  Extension = 5,  // LEB128 length, then bytes the codec gives no meaning
};

struct Frame {
  uint32_t streamId = 0;
  FrameType type = FrameType::Data;
  // The payload, for Open and Extension without their length prefix.
  const uint8_t* data = nullptr;
  size_t size = 0;
};

struct OpenPayload {
  uint8_t kind = 1;            // 1 or 2
  std::string host;            // at most 64 bytes
  uint16_t port = 0;
  std::vector<uint8_t> extra;  // at most 255 bytes
};

// 0, 1 or 2; the codec gives the values no meaning.
using CloseCode = uint8_t;

// Appends the stream id (little-endian), the type byte and the payload as
// given. No length is added: an Open or Extension payload must already carry
// its LEB128 prefix (EncodeOpen's result does), and a Data frame must be the
// last frame of its buffer. When the memory cannot be had it throws
// (std::bad_alloc or std::length_error) and leaves `out` as it was.
void AppendFrame(std::vector<uint8_t>& out, uint32_t streamId, FrameType type, const void* payload,
                 size_t size);

// Splits a buffer into frames. True when it ends exactly at a frame boundary
// (an empty buffer gives no frames). On false, `frames` holds the frames
// decoded before the fault.
bool DecodeFrames(const uint8_t* data, size_t size, std::vector<Frame>& frames);

// The complete Open frame payload: the fields, prefixed with their LEB128
// length. The limits are not enforced here; the decoder refuses a host over
// 64 bytes or extra bytes over 255.
std::vector<uint8_t> EncodeOpen(const OpenPayload& open);
// Reads a frame's payload (the bytes after the length prefix). All or
// nothing: `out` changes only on success, which needs the input to end
// exactly after the extra bytes.
bool DecodeOpen(const uint8_t* data, size_t size, OpenPayload& out);

std::vector<uint8_t> EncodeClose(CloseCode code);
// True only for exactly one byte of value 0, 1 or 2.
bool DecodeClose(const uint8_t* data, size_t size, CloseCode& out);

std::vector<uint8_t> EncodeWindow(uint32_t window);
// True only for exactly four bytes.
bool DecodeWindow(const uint8_t* data, size_t size, uint32_t& out);

}  // namespace pl::cloud
