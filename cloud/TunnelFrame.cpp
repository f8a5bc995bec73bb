#include "cloud/TunnelFrame.h"

#include <algorithm>
#include <stdexcept>

#include "stream/ByteWriter.h"
#include "stream/Reader.h"

namespace pl::cloud {

namespace {

constexpr size_t kFrameHeadSize = 5;
constexpr uint64_t kMaxHostBytes = 64;
constexpr uint64_t kMaxExtraBytes = 255;

}  // namespace

void AppendFrame(std::vector<uint8_t>& out, uint32_t streamId, FrameType type, const void* payload,
                 size_t size) {
  // All the room first, while the buffer is still the caller's: a failed
  // allocation then leaves the frames already in it in place, and the
  // writes below fit without allocating. The growth is geometric, so a
  // buffer built frame by frame is not copied whole on every append.
  if (size > out.max_size() - kFrameHeadSize - out.size()) throw std::length_error("frame too large");
  const size_t needed = out.size() + kFrameHeadSize + size;
  if (needed > out.capacity()) out.reserve(std::max(needed, std::min(out.max_size(), 2 * out.capacity())));
  pl::stream::ByteWriter w;
  w.bytes = std::move(out);
  w.le(streamId, 4);
  w.u8(static_cast<uint8_t>(type));
  if (size != 0) w.raw(payload, size);
  out = std::move(w.bytes);
}

bool DecodeFrames(const uint8_t* data, size_t size, std::vector<Frame>& frames) {
  frames.clear();
  pl::stream::Reader r(data, size);
  while (r.remaining() > 0) {
    // Stray bytes that cannot hold a frame head are a fault, not padding.
    if (r.remaining() < kFrameHeadSize) return false;
    Frame f;
    f.streamId = r.u32();
    const uint8_t type = r.u8();
    size_t length = 0;
    switch (type) {
      case static_cast<uint8_t>(FrameType::Data):
        length = r.remaining();
        break;
      case static_cast<uint8_t>(FrameType::Close):
        length = 1;
        break;
      case static_cast<uint8_t>(FrameType::Window):
        length = 4;
        break;
      case static_cast<uint8_t>(FrameType::Open):
      case static_cast<uint8_t>(FrameType::Extension): {
        // The length comes from the peer and may be near 2^64: take() checks
        // it against what is left without adding to the position.
        const uint64_t n = r.varint();
        if (r.failed || n > r.remaining()) return false;
        length = static_cast<size_t>(n);
        break;
      }
      default:
        return false;
    }
    f.type = static_cast<FrameType>(type);
    f.size = length;
    f.data = r.take(length);
    if (r.failed) return false;
    frames.push_back(f);
  }
  return !r.failed;
}

std::vector<uint8_t> EncodeOpen(const OpenPayload& open) {
  pl::stream::ByteWriter fields;
  fields.u8(open.kind);
  fields.blob(open.host.data(), open.host.size());
  fields.le(open.port, 2);
  fields.blob(open.extra.data(), open.extra.size());
  pl::stream::ByteWriter framed;
  framed.blob(fields.bytes.data(), fields.bytes.size());
  return std::move(framed.bytes);
}

bool DecodeOpen(const uint8_t* data, size_t size, OpenPayload& out) {
  pl::stream::Reader r(data, size);
  if (size == 0) return false;
  OpenPayload open;
  open.kind = r.u8();
  if (open.kind != 1 && open.kind != 2) return false;

  const uint64_t hostLength = r.varint();
  if (r.failed || hostLength > kMaxHostBytes) return false;
  const uint8_t* host = r.take(static_cast<size_t>(hostLength));
  if (r.failed) return false;
  open.host.assign(reinterpret_cast<const char*>(host), static_cast<size_t>(hostLength));

  open.port = r.u16();
  if (r.failed) return false;

  const uint64_t extraLength = r.varint();
  if (r.failed || extraLength > kMaxExtraBytes) return false;
  const uint8_t* extra = r.take(static_cast<size_t>(extraLength));
  if (r.failed) return false;
  open.extra.assign(extra, extra + extraLength);

  if (r.pos != r.size) return false;
  out = std::move(open);
  return true;
}

std::vector<uint8_t> EncodeClose(CloseCode code) { return {code}; }

bool DecodeClose(const uint8_t* data, size_t size, CloseCode& out) {
  if (size != 1 || data[0] > 2) return false;
  out = data[0];
  return true;
}

std::vector<uint8_t> EncodeWindow(uint32_t window) {
  pl::stream::ByteWriter w;
  w.le(window, 4);
  return std::move(w.bytes);
}

bool DecodeWindow(const uint8_t* data, size_t size, uint32_t& out) {
  if (size != 4) return false;
  pl::stream::Reader r(data, size);
  out = r.u32();
  return true;
}

}  // namespace pl::cloud
