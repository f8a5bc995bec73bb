/*
 * Frames and protects terminal records. seal writes the 13-byte clear header, the kind byte and
 * the body into one buffer, and the send cipher encrypts and tags it in place. open checks that
 * header against connId_ and recvSeq_ + 1 before the receive cipher authenticates a copy. init
 * must run first; it picks direction keys by side, so one end's send keys are the other end's
 * receive keys. Size and exit bodies are fixed little-endian encodings passed inside records.
 */
#include "help/term/Channel.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/Common.h"

namespace pl::tessant::term {

namespace {

// Least significant byte first: 0x0102 with n = 2 writes 02 01.
void PutLe(uint8_t* out, uint64_t value, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLe(const char* in, int n) {
  uint64_t v = 0;
  // Each byte goes through uint8_t, so a signed char cannot spread its sign bits.
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(in[i]);
  return v;
}

}  // namespace

bool Channel::init(const stream::SessionKeys& keys, uint32_t connId, Side side, std::string& error) {
  connId_ = connId;
  sendSeq_ = 0;
  recvSeq_ = 0;
  ended_ = false;
  const bool host = side == Side::kHost;
  if (!sendCipher_.init(host ? keys.hostToViewer : keys.viewerToHost, error)) return false;
  return recvCipher_.init(host ? keys.viewerToHost : keys.hostToViewer, error);
}

std::string Channel::seal(Kind kind, std::string_view body) {
  if (body.size() > kMaxBody || !sendCipher_.initialised() || ended_) return {};
  // At the last number the channel ends rather than wrap, since a wrapped number would be sealed
  // twice.
  if (sendSeq_ == std::numeric_limits<uint64_t>::max()) {
    ended_ = true;
    return {};
  }
  ++sendSeq_;
  std::string record(kRecordOverhead + body.size(), '\0');
  auto* p = reinterpret_cast<uint8_t*>(record.data());
  p[0] = kRecordType;
  PutLe(p + 1, connId_, 4);
  PutLe(p + 5, sendSeq_, 8);
  p[kRecordHeader] = kind;
  if (!body.empty()) std::memcpy(p + kRecordHeader + 1, body.data(), body.size());
  // The plaintext length counts the kind byte. Any return other than the full record size means
  // the seal failed.
  const size_t sealed = sendCipher_.seal(p, body.size() + 1, record.size());
  if (sealed != record.size()) {
    ended_ = true;
    SecureClear(record);
    return {};
  }
  return record;
}

bool Channel::open(std::string_view record, Kind& kind, std::string& body) {
  if (record.size() < kRecordOverhead || record.size() - kRecordOverhead > kMaxBody || !recvCipher_.initialised()) {
    return false;
  }
  // The clear header is checked before any decryption: a record for another
  // session or out of order costs nothing and changes nothing.
  if (static_cast<uint8_t>(record[0]) != kRecordType || GetLe(record.data() + 1, 4) != connId_ ||
      GetLe(record.data() + 5, 8) != recvSeq_ + 1) {
    return false;
  }
  // Decrypts a copy, so the caller's record stays unchanged. The copy is wiped afterwards.
  std::string buffer(record);
  const uint8_t* plain = nullptr;
  const ptrdiff_t n = recvCipher_.open(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size(), &plain);
  // A failed authentication leaves recvSeq_ as it was, so the same number is expected next.
  if (n <= 0) return false;
  ++recvSeq_;
  kind = plain[0];
  body.assign(reinterpret_cast<const char*>(plain) + 1, static_cast<size_t>(n) - 1);
  SecureClear(buffer);
  return true;
}

std::string SizeBody(int columns, int rows) {
  uint8_t b[4];
  // Out-of-range values are clamped: 0 columns send 1, and 70000 send 65535.
  PutLe(b, static_cast<uint16_t>(std::clamp(columns, 1, 65535)), 2);
  PutLe(b + 2, static_cast<uint16_t>(std::clamp(rows, 1, 65535)), 2);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

bool ParseSize(std::string_view body, int& columns, int& rows) {
  if (body.size() != 4) return false;
  const int c = static_cast<int>(GetLe(body.data(), 2));
  const int r = static_cast<int>(GetLe(body.data() + 2, 2));
  // A zero from the wire is refused even though the sender never sends one.
  if (c <= 0 || r <= 0) return false;
  columns = c;
  rows = r;
  return true;
}

std::string ExitBody(int code) {
  uint8_t b[4];
  // Two's complement makes -1 go out as FF FF FF FF, which ParseExit returns as -1. That is the
  // same value it gives for a wrong length.
  PutLe(b, static_cast<uint32_t>(code), 4);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

int ParseExit(std::string_view body) {
  if (body.size() != 4) return -1;
  return static_cast<int>(static_cast<uint32_t>(GetLe(body.data(), 4)));
}

}  // namespace pl::tessant::term
