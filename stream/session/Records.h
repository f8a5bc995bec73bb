// The record layer inside a stream datagram's payload: record type numbers,
// the framing (type byte, LEB128 body length, body) and the fixed body
// sizes. Pure functions over caller buffers; reentrant, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/Reader.h"
#include "stream/Writer.h"

namespace pl::stream {

enum RecordType : uint8_t {
  kRecordHello = 1,
  kRecordHelloAck = 2,
  kRecordPing = 3,
  kRecordPong = 4,
  kRecordVideoShard = 5,
  kRecordAudio = 6,
  kRecordFragment = 7,
  kRecordAck = 8,
  kRecordFeedback = 9,
  kRecordNack = 10,
  kRecordClose = 11,
  kRecordIgnored = 12,
  kRecordMtuProbe = 13,
  kRecordMtuAck = 14,
  kRecordWideAck = 15,
};

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr size_t kHelloBodySize = 17;
inline constexpr size_t kPingBodySize = 12;
inline constexpr size_t kAudioHeaderSize = 13;
inline constexpr size_t kFragmentHeaderSize = 5;
inline constexpr size_t kAckBodySize = 9;
inline constexpr size_t kNackMaxPairs = 500;
inline constexpr size_t kWideAckMaxBits = 1024;

// One framed record: its type and body inside the payload.
struct Record {
  uint8_t type = 0;
  const uint8_t* body = nullptr;
  size_t size = 0;
};

// Reads the next record from `r`. False when nothing remains, or when the
// length varint is cut off or claims more than remains (the rest of the
// payload is then to be ignored).
bool NextRecord(Reader& r, Record& out);

// Writes the type and the body length; the caller writes the body.
void BeginRecord(Writer& w, uint8_t type, size_t bodySize);

// Hello and hello-ack bodies.
struct Hello {
  uint32_t version = kProtocolVersion;
  uint8_t role = 0;
  uint32_t connId = 0;
  uint64_t timeUs = 0;
};
void WriteHello(Writer& w, uint8_t type, const Hello& h);
bool ReadHello(const Record& record, Hello& out);

}  // namespace pl::stream
