/*
 * Reads and writes the record framing and the hello body. NextRecord returns a body that points
 * into the reader's buffer, and ReadHello parses that body with a Reader of its own.
 */
#include "stream/session/Records.h"

namespace pl::stream {

bool NextRecord(Reader& r, Record& out) {
  if (r.remaining() == 0 || r.failed) return false;
  const uint8_t type = r.u8();
  const uint64_t length = r.varint();
  // The length is checked against what remains before take, so a body never runs past the payload.
  if (r.failed || length > r.remaining()) return false;
  out.type = type;
  out.size = static_cast<size_t>(length);
  out.body = r.take(out.size);
  return !r.failed;
}

void BeginRecord(Writer& w, uint8_t type, size_t bodySize) {
  w.u8(type);
  w.varint(bodySize);
}

void WriteHello(Writer& w, uint8_t type, const Hello& h) {
  BeginRecord(w, type, kHelloBodySize);
  w.u32(h.version);
  w.u8(h.role);
  w.u32(h.connId);
  w.u64(h.timeUs);
}

bool ReadHello(const Record& record, Hello& out) {
  // Longer bodies are accepted, and their extra bytes are ignored.
  if (record.size < kHelloBodySize) return false;
  Reader r(record.body, record.size);
  out.version = r.u32();
  out.role = r.u8();
  out.connId = r.u32();
  out.timeUs = r.u64();
  return !r.failed;
}

}  // namespace pl::stream
