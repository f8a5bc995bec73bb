/*
 * Encodes and decodes message records, each a type byte followed by its fields. One Fields
 * template per record lists those fields in wire order for two visitors: the Encoder, which
 * appends them to a ByteWriter, and the Decoder, which fills them from a Reader and marks it
 * failed on a bad length or count. DecodeRecord accepts a record only when the type byte matches,
 * every read succeeds, no bytes are left over and the record's Valid overload passes. The
 * PL_STREAM_MESSAGE_RECORDS list then stamps out a public Encode and Decode per record, plus the
 * record cases of KnownType.
 */
#include "stream/msg/Messages.h"

#include <algorithm>
#include <type_traits>

#include "stream/ByteWriter.h"
#include "stream/Reader.h"

namespace pl::stream::msg {

namespace {

// One field list per record drives both directions: Fields(visitor, record)
// calls the visitor once per wire field in order. The encoder reads the
// fields; the decoder fills them, checking each length before it reads.

struct Encoder {
  // Collects the record's bytes; EncodeRecord moves them out after the last field.
  ByteWriter w;

  template <typename T>
  void num(const T& v) {
    // The value goes through the unsigned type of the same width, so a signed value keeps its bit
    // pattern in sizeof(T) bytes: an int16_t of -2 is written as the two bytes of 0xFFFE.
    w.le(static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(v)), sizeof(T));
  }
  // Written as one byte, 1 or 0; the decoder takes any non-zero byte as true.
  void flag(const bool& b) { w.u8(b ? 1 : 0); }
  // Bools packed into one byte, bit 0 first.
  template <typename... B>
  void bits(const B&... b) {
    uint8_t byte = 0;
    // The comma fold runs left to right, so the first argument lands in bit 0: bits(true, false,
    // true) writes 5.
    int i = 0;
    ((byte |= static_cast<uint8_t>((b ? 1 : 0) << i++)), ...);
    w.u8(byte);
  }
  // `cut`: written as its first `max` bytes at most.
  void text(const std::string& s, size_t max, bool cut) { w.blob(s.data(), cut ? std::min(s.size(), max) : s.size()); }
  // Matched on decode by a varint length, which is checked against `max`, followed by the bytes.
  void blob(const std::vector<uint8_t>& v, size_t) { w.blob(v.data(), v.size()); }
  // No length is written, so this can only be a record's last field: the decoder's rest takes
  // everything that remains.
  void rest(const uint8_t* const& data, const size_t& size) { w.raw(data, size); }
  template <typename E, typename F>
  void list(const std::vector<E>& entries, size_t max, F entryFields) {
    // The count goes out as one byte and entries past `max` are dropped, so 5 entries with max 3
    // send a count of 3 and the first three entries.
    const size_t n = std::min(entries.size(), max);
    w.u8(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) entryFields(*this, entries[i]);
  }
};

struct Decoder {
  Reader r;

  template <typename T>
  void num(T& v) {
    // Undoes the encoder's cast: 0xFFFE read into an int16_t gives -2.
    v = static_cast<T>(static_cast<std::make_unsigned_t<T>>(r.le(sizeof(T))));
  }
  void flag(bool& b) { b = r.u8() != 0; }
  template <typename... B>
  void bits(B&... b) {
    // Bit 0 goes to the first argument and bit 1 to the next; high bits with no argument are
    // ignored.
    const uint8_t byte = r.u8();
    int i = 0;
    ((b = ((byte >> i++) & 1) != 0), ...);
  }
  // The length is checked against what remains and against `max` before
  // anything is copied or allocated.
  const uint8_t* blobBytes(size_t max, size_t& n) {
    const uint64_t length = r.varint();
    // r.failed is checked first so that a truncated varint fails. The length is compared while
    // still 64-bit, so the narrowing below cannot cut it.
    if (r.failed || length > max || length > r.remaining()) {
      r.failed = true;
      return nullptr;
    }
    n = static_cast<size_t>(length);
    return r.take(n);
  }
  void text(std::string& s, size_t max, bool) {
    size_t n = 0;
    const uint8_t* p = blobBytes(max, n);
    // On failure the string keeps its old contents, and the caller sees the failure through
    // r.failed.
    if (!r.failed) s.assign(reinterpret_cast<const char*>(p), n);
  }
  void blob(std::vector<uint8_t>& v, size_t max) {
    size_t n = 0;
    const uint8_t* p = blobBytes(max, n);
    if (!r.failed) v.assign(p, p + n);
  }
  void rest(const uint8_t*& data, size_t& size) {
    // Takes every remaining byte, so the end-of-record check in DecodeRecord always passes after
    // it.
    size = r.remaining();
    data = r.take(size);
  }
  template <typename E, typename F>
  void list(std::vector<E>& entries, size_t max, F entryFields) {
    // The list is cleared first so that a reused record keeps no stale entries. A count over `max`
    // fails before any entry is read, and an entry is kept only if all of its fields were read.
    entries.clear();
    const uint8_t n = r.u8();
    if (n > max) r.failed = true;
    for (size_t i = 0; i < n && !r.failed; ++i) {
      E e;
      entryFields(*this, e);
      if (!r.failed) entries.push_back(std::move(e));
    }
  }
};

// The requires clause strips const, so one template serves both the Encoder's const record and the
// Decoder's mutable one. The comma-separated calls run left to right, which fixes the wire order
// as written.
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, StreamConfig>
void Fields(V& v, R& m) {
  v.num(m.codec), v.num(m.width), v.num(m.height), v.num(m.fps), v.num(m.aux1), v.num(m.aux2), v.num(m.aux3);
  v.flag(m.auxFlag1), v.flag(m.auxFlag2), v.text(m.text, kMaxConfigText, false);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, CursorShape>
void Fields(V& v, R& m) {
  v.num(m.id), v.num(m.hotX), v.num(m.hotY), v.num(m.width), v.num(m.height);
  // At most a full kMaxCursorSide square of 4-byte pixels; Valid then ties the size to this
  // record's width and height.
  v.blob(m.pixels, size_t{kMaxCursorSide} * kMaxCursorSide * 4);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, CursorPosition>
void Fields(V& v, R& m) {
  v.num(m.x), v.num(m.y), v.flag(m.visible), v.num(m.shapeId);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, HostStats>
void Fields(V& v, R& m) {
  v.num(m.aux1), v.num(m.aux2), v.num(m.aux3), v.num(m.aux4), v.num(m.aux5), v.num(m.aux6), v.num(m.aux7);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, GamepadRumble>
void Fields(V& v, R& m) {
  v.num(m.index), v.num(m.left), v.num(m.right);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, StreamConfigEx>
void Fields(V& v, R& m) {
  // The two flags share one byte, placed between aux3 and aux4.
  v.num(m.codec), v.num(m.aux1), v.num(m.aux2), v.num(m.aux3), v.bits(m.auxFlag1, m.auxFlag2), v.num(m.aux4);
  v.num(m.aux5);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, HostStatsEx>
void Fields(V& v, R& m) {
  v.num(m.aux1), v.num(m.aux2), v.num(m.aux3), v.num(m.aux4), v.num(m.aux5), v.num(m.aux6), v.num(m.aux7);
  v.num(m.aux8);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, SetQuality>
void Fields(V& v, R& m) {
  v.num(m.bias), v.flag(m.automatic), v.num(m.maxFps), v.num(m.maxBitrate);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, ViewerStats>
void Fields(V& v, R& m) {
  v.num(m.aux1), v.num(m.aux2), v.num(m.aux3), v.num(m.aux4), v.num(m.aux5), v.num(m.aux6);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, ViewerInfo>
void Fields(V& v, R& m) {
  v.num(m.aux1), v.num(m.aux2), v.num(m.aux3), v.bits(m.auxFlag1, m.auxFlag2, m.auxFlag3);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, ViewerInfoEx>
void Fields(V& v, R& m) {
  // The nine flags travel as one little-endian uint16: bits 0..7, then bit 8.
  auto& f = m.auxFlags;
  v.bits(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]), v.bits(f[8]);
  v.num(m.aux1), v.num(m.aux2), v.num(m.aux3);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, ViewerStatsEx>
void Fields(V& v, R& m) {
  v.num(m.aux1), v.num(m.aux2), v.num(m.aux3), v.num(m.aux4), v.num(m.aux5), v.num(m.aux6);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, FitDisplay>
void Fields(V& v, R& m) {
  v.num(m.width), v.num(m.height), v.flag(m.enabled);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, Participants>
void Fields(V& v, R& m) {
  v.num(m.self), v.num(m.controller);
  // Labels are cut to kMaxLabelBytes on encode, so a long label still decodes within the limit.
  v.list(m.entries, kMaxEntries, [](auto& f, auto& e) {
    f.num(e.id), f.num(e.role), f.num(e.viaRelay), f.text(e.label, kMaxLabelBytes, true);
  });
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, ControlOffer> || std::is_same_v<std::remove_const_t<R>, ControlDeny>
void Fields(V& v, R& m) {
  // ControlOffer and ControlDeny share this layout: just the id after the type byte.
  v.num(m.id);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, ControlAsk>
void Fields(V& v, R& m) {
  v.num(m.id), v.text(m.label, kMaxLabelBytes, true);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, ControlChanged>
void Fields(V& v, R& m) {
  v.num(m.controller), v.num(m.reason);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, Pointer>
void Fields(V& v, R& m) {
  v.num(m.x), v.num(m.y), v.flag(m.visible);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, Pointers>
void Fields(V& v, R& m) {
  v.list(m.entries, kMaxEntries, [](auto& f, auto& e) { f.num(e.id), f.num(e.x), f.num(e.y), f.flag(e.visible); });
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, Key>
void Fields(V& v, R& m) {
  v.num(m.code), v.num(m.flags);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, MouseMove>
void Fields(V& v, R& m) {
  v.num(m.dx), v.num(m.dy);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, MouseAbsolute>
void Fields(V& v, R& m) {
  v.num(m.x), v.num(m.y);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, MouseButton>
void Fields(V& v, R& m) {
  v.num(m.button), v.flag(m.down);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, MouseWheel>
void Fields(V& v, R& m) {
  v.num(m.delta), v.flag(m.horizontal);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, Gamepad>
void Fields(V& v, R& m) {
  v.num(m.index), v.num(m.buttons), v.num(m.leftTrigger), v.num(m.rightTrigger), v.num(m.leftX), v.num(m.leftY);
  v.num(m.rightX), v.num(m.rightY);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, GamepadRemoved>
void Fields(V& v, R& m) {
  v.num(m.index);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, InputMark>
void Fields(V& v, R& m) {
  v.num(m.mark);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, ClipboardText>
void Fields(V& v, R& m) {
  // The decoder rejects text longer than kMaxClipboardBytes.
  v.text(m.text, kMaxClipboardBytes, false);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, FileCaps>
void Fields(V& v, R& m) {
  v.flag(m.accepts), v.num(m.maxIncoming), v.num(m.maxFileSize);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, FileOffer>
void Fields(V& v, R& m) {
  // An empty name decodes, but FileOffer's Valid then rejects it.
  v.num(m.id), v.num(m.size), v.num(m.mtime), v.num(m.flags), v.text(m.name, kMaxFileNameBytes, false);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, FileAccept>
void Fields(V& v, R& m) {
  v.num(m.id), v.num(m.offset);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, FileReject> || std::is_same_v<std::remove_const_t<R>, FileCancel>
void Fields(V& v, R& m) {
  v.num(m.id), v.num(m.reason);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, FileData>
void Fields(V& v, R& m) {
  // The file bytes follow the offset with no length and run to the end of the record.
  v.num(m.id), v.num(m.offset), v.rest(m.data, m.size);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, FileAck>
void Fields(V& v, R& m) {
  v.num(m.id), v.num(m.bytes);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, FileDone>
void Fields(V& v, R& m) {
  v.num(m.id), v.num(m.total);
}
template <typename V, typename R>
  requires std::is_same_v<std::remove_const_t<R>, FileComplete>
void Fields(V& v, R& m) {
  v.num(m.id), v.flag(m.ok), v.num(m.reason);
}

// Range checks beyond presence and length; records without any pass.
template <typename T>
bool Valid(const T&) {
  // A non-template overload below that matches exactly is preferred over this template, so only
  // records without one fall through to here.
  return true;
}
// Inclusive at both ends.
bool InRange(unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; }
// StreamConfig allows codec 1 or 2 only, while StreamConfigEx below allows 1 to 3.
bool Valid(const StreamConfig& m) { return InRange(m.codec, 1, 2) && m.width != 0 && m.height != 0 && m.fps != 0; }
bool Valid(const CursorShape& m) {
  // A 32 x 32 cursor must carry exactly 4096 bytes.
  return m.width <= kMaxCursorSide && m.height <= kMaxCursorSide &&
         m.pixels.size() == size_t{m.width} * m.height * 4;
}
// Gamepad indices run from 0 to 3.
bool Valid(const GamepadRumble& m) { return m.index < 4; }
bool Valid(const Gamepad& m) { return m.index < 4; }
bool Valid(const GamepadRemoved& m) { return m.index < 4; }
bool Valid(const StreamConfigEx& m) { return InRange(m.codec, 1, 3) && InRange(m.aux3, 1, 3) && m.aux2 != 0; }
bool Valid(const SetQuality& m) { return m.bias <= 100; }
bool Valid(const ViewerInfoEx& m) { return m.aux3 < 3; }
bool Valid(const Participants& m) {
  // Every entry needs role 1 or 2 and viaRelay 0 or 1; an empty list passes.
  return std::all_of(m.entries.begin(), m.entries.end(),
                     [](const Participant& e) { return InRange(e.role, 1, 2) && e.viaRelay <= 1; });
}
bool Valid(const ControlChanged& m) { return InRange(m.reason, 1, 6); }
bool Valid(const MouseButton& m) { return InRange(m.button, 1, 5); }
bool Valid(const InputMark& m) { return m.mark != 0; }
bool Valid(const FileOffer& m) { return !m.name.empty(); }
bool Valid(const FileReject& m) { return InRange(m.reason, 1, 7); }
bool Valid(const FileComplete& m) { return InRange(m.reason, 1, 7); }
bool Valid(const FileCancel& m) { return InRange(m.reason, 1, 7); }
// A FileData record with no payload bytes is rejected.
bool Valid(const FileData& m) { return m.size >= 1 && m.size <= kMaxFileDataBytes; }

template <typename T>
std::vector<uint8_t> EncodeRecord(const T& m) {
  Encoder e;
  // The type byte leads, ahead of all the fields.
  e.w.u8(T::kType);
  Fields(e, m);
  return std::move(e.w.bytes);
}

template <typename T>
bool DecodeRecord(const uint8_t* data, size_t len, T& out) {
  // The length test comes first, so data[0] is never read from an empty buffer.
  if (len < 1 || data[0] != T::kType) return false;
  // The Reader starts after the type byte, which Fields never sees.
  Decoder d{Reader(data + 1, len - 1)};
  Fields(d, out);
  // Requiring pos == size rejects trailing bytes: a FitDisplay with one extra byte fails.
  return !d.r.failed && d.r.pos == d.r.size && Valid(out);
}

}  // namespace

// Expanded once for each record type that PL_STREAM_MESSAGE_RECORDS names, giving each its public
// Encode and Decode.
#define PL_STREAM_DEFINE_CODEC(T)                                                                   \
  std::vector<uint8_t> Encode(const T& m) { return EncodeRecord(m); }                               \
  bool Decode(const uint8_t* data, size_t len, T& out) { return DecodeRecord(data, len, out); }
PL_STREAM_MESSAGE_RECORDS(PL_STREAM_DEFINE_CODEC)
#undef PL_STREAM_DEFINE_CODEC

std::vector<uint8_t> EncodeRequestKeyframe() { return {kRequestKeyframe}; }
// These records carry no fields, so each is just its type byte.
std::vector<uint8_t> EncodeSendSas() { return {kSendSas}; }
std::vector<uint8_t> EncodeReleaseAll() { return {kReleaseAll}; }
std::vector<uint8_t> EncodeControlRequest() { return {kControlRequest}; }

// True for the four field-less types and for every record type in PL_STREAM_MESSAGE_RECORDS.
bool KnownType(uint8_t type) {
  switch (type) {
    case kRequestKeyframe:
    case kSendSas:
    case kControlRequest:
    case kReleaseAll:
// Each record contributes a case label that falls through to return true.
#define PL_STREAM_TYPE_CASE(T) case T::kType:
      PL_STREAM_MESSAGE_RECORDS(PL_STREAM_TYPE_CASE)
#undef PL_STREAM_TYPE_CASE
      return true;
    default:
      return false;
  }
}

}  // namespace pl::stream::msg
