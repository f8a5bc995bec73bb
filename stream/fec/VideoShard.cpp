/*
 * Serializes the 38-byte shard header field by field, checks its ranges, and cuts a frame into
 * shards. The frame is split into at most 64 near-equal blocks, and each block into k equal-size,
 * zero-padded data shards plus m parity shards that fec::Encode fills from them. Shards left in
 * the output vector by an earlier frame are overwritten in place before new ones are appended, and
 * the vector is then trimmed to this frame's count.
 */
#include "stream/fec/VideoShard.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "stream/fec/ReedSolomon.h"

namespace pl::stream {
namespace {

size_t CeilDiv(size_t a, size_t b) { return (a + b - 1) / b; }

// ceil(k x fraction), at least minParity for a positive fraction, within
// 0..24. Clamped in floating point first so that a NaN or huge fraction
// (or minParity) never reaches an integer conversion.
int ParityShards(int k, double fraction, int minParity) {
  // Worked: k = 42 at 0.2 gives ceil(8.4) = 9. k = 3 at 0.1 with minParity 2 gives 1, which is
  // raised to 2. A zero, negative or NaN fraction ends at 0.
  double m = std::ceil(static_cast<double>(k) * fraction);
  if (std::isnan(m)) m = 0;
  if (fraction > 0 && m < minParity) m = minParity;
  m = std::clamp(m, 0.0, static_cast<double>(kMaxParityShards));
  return static_cast<int>(m);
}

}  // namespace

bool VideoShardHeaderValid(const VideoShardHeader& h) {
  if (h.codec < 1 || h.codec > 3) return false;
  if (h.dataShards < 1 || h.dataShards > kMaxDataShards) return false;
  if (h.parityShards > kMaxParityShards) return false;
  // Both fields are promoted to int before the addition, so 48 + 24 cannot wrap as a uint8_t.
  if (h.shard >= h.dataShards + h.parityShards) return false;
  if (h.blocks < 1 || h.blocks > kMaxBlocks) return false;
  if (h.block >= h.blocks) return false;
  if (h.shardSize < 1 || h.shardSize > kMaxShardSize) return false;
  if (h.blockSize == 0 || h.blockSize > h.frameSize) return false;
  // For example, k = 48 with 1402-byte shards allows a block of up to 67296 bytes.
  return h.blockSize <= static_cast<uint32_t>(h.dataShards) * h.shardSize;
}

void WriteVideoShardHeader(Writer& w, const VideoShardHeader& h) {
  // The order and widths written here fix the layout: sendTime starts at byte 22 and the header
  // ends at byte 38.
  w.u32(h.frame);
  w.u8(h.flags);
  w.u8(h.codec);
  w.u8(h.block);
  w.u8(h.blocks);
  w.u8(h.shard);
  w.u8(h.dataShards);
  w.u8(h.parityShards);
  w.u8(h.auxByte);
  w.u32(h.frameSize);
  w.u32(h.blockSize);
  w.u16(h.shardSize);
  w.u32(h.sendTime);
  w.u64(h.timestamp);
  w.u16(h.duration10us);
  w.u16(h.auxWord);
}

bool ReadVideoShardHeader(Reader& r, VideoShardHeader& h) {
  // This one length check up front covers every read below.
  if (r.failed || r.remaining() < kVideoShardHeaderSize) {
    r.failed = true;
    return false;
  }
  h.frame = r.u32();
  h.flags = r.u8();
  h.codec = r.u8();
  h.block = r.u8();
  h.blocks = r.u8();
  h.shard = r.u8();
  h.dataShards = r.u8();
  h.parityShards = r.u8();
  h.auxByte = r.u8();
  h.frameSize = r.u32();
  h.blockSize = r.u32();
  h.shardSize = r.u16();
  h.sendTime = r.u32();
  h.timestamp = r.u64();
  h.duration10us = r.u16();
  h.auxWord = r.u16();
  return !r.failed && VideoShardHeaderValid(h);
}

void PacketizeFrame(const uint8_t* data, size_t size, const EncodedFrameInfo& info, double parityFraction,
                    int minParity, std::vector<Shard>& out, size_t maxPayload) {
  if (size == 0) {
    out.clear();
    return;
  }
  // Worked: size 100000 with maxPayload 1200 gives total 84, blocks 2 and perBlock 50000.
  const size_t payload = std::max(std::min(maxPayload, kMaxShardSize), kMinShardSize);
  const size_t total = CeilDiv(size, payload);
  const size_t blocks = std::min(CeilDiv(total, kMaxDataShards), static_cast<size_t>(kMaxBlocks));
  // Past 64 x 48 x 1402 bytes the size no longer fits the header's uint32
  // fields either, so this check also keeps every cast below exact.
  if (blocks * kMaxDataShards < total) {
    out.clear();
    return;
  }
  const size_t perBlock = CeilDiv(size, blocks);

  VideoShardHeader h;
  h.frame = info.frame;
  h.flags = static_cast<uint8_t>((info.keyframe ? kShardFlagKeyframe : 0) | (info.auxFlag ? kShardFlagAux : 0));
  h.codec = info.codec;
  h.auxByte = info.auxByte;
  h.timestamp = info.timestamp;
  h.auxWord = info.auxWord;
  // The value is capped rather than wrapped: 16667 us is sent as 1666, and anything from 655350 us
  // up is sent as 65535.
  h.duration10us = static_cast<uint16_t>(std::min<uint32_t>(info.durationUs / 10, 65535));
  h.blocks = static_cast<uint8_t>(blocks);
  h.frameSize = static_cast<uint32_t>(size);

  out.reserve(total + blocks * kMaxParityShards);
  size_t used = 0;  // shards of this frame so far; those past it are reused
  auto nextShard = [&]() -> Shard& {
    if (used < out.size()) return out[used++];
    ++used;
    return out.emplace_back();
  };
  std::vector<const uint8_t*> dataPointers;
  std::vector<uint8_t*> parityPointers;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t start = b * perBlock;
    const size_t length = std::min(perBlock, size - start);
    const size_t k = CeilDiv(length, payload);
    // Recomputed so the block's bytes spread evenly: 50000 bytes over k = 42 gives 1191-byte
    // shards and only 22 bytes of padding, which is always fewer than k.
    const size_t shardSize = CeilDiv(length, k);
    const int m = ParityShards(static_cast<int>(k), parityFraction, minParity);
    h.block = static_cast<uint8_t>(b);
    h.dataShards = static_cast<uint8_t>(k);
    h.parityShards = static_cast<uint8_t>(m);
    h.blockSize = static_cast<uint32_t>(length);
    h.shardSize = static_cast<uint16_t>(shardSize);

    const size_t first = used;
    for (size_t i = 0; i < k + static_cast<size_t>(m); ++i) {
      h.shard = static_cast<uint8_t>(i);
      Shard& s = nextShard();
      s.header = h;
      // Every payload is zero-filled first, so the padding past the block's last byte is zeros and
      // the parity is computed over them. assign reuses the capacity left by an earlier frame.
      s.payload.assign(shardSize, 0);
      if (i < k) {
        const size_t offset = i * shardSize;
        // A shard lying wholly past the block's bytes copies nothing and stays zero.
        const size_t count = offset < length ? std::min(shardSize, length - offset) : 0;
        if (count != 0) std::memcpy(s.payload.data(), data + start + offset, count);
      }
    }
    if (m > 0) {
      dataPointers.clear();
      parityPointers.clear();
      for (size_t i = 0; i < k; ++i) dataPointers.push_back(out[first + i].payload.data());
      for (int j = 0; j < m; ++j) parityPointers.push_back(out[first + k + j].payload.data());
      fec::Encode(dataPointers.data(), static_cast<int>(k), parityPointers.data(), m, shardSize);
    }
  }
  // Drops the shards that an earlier, larger frame left past this frame's count.
  out.resize(used);
}

}  // namespace pl::stream
