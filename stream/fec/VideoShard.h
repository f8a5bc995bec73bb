// Video shards: the 38-byte header that lets a viewer place a shard with no
// other state, and the packetizer that cuts an encoded frame into blocks of
// data shards with Reed-Solomon parity. A frame has at most 64 blocks of at
// most 48 data + 24 parity shards of at most 1402 bytes.
// Plain values and pure functions: any thread, no lock needed (the host
// packetizes and computes parity outside its session lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream/Reader.h"
#include "stream/Writer.h"

namespace pl::stream {

// What the host's encoder supplies with each frame.
struct EncodedFrameInfo {
  uint32_t frame = 0;  // one higher for each frame
  bool keyframe = false;
  bool auxFlag = false;
  uint8_t codec = 0;  // VideoCodec: 1 H.264, 2 HEVC, 3 AV1
  uint8_t auxByte = 0;
  uint64_t timestamp = 0;
  uint32_t durationUs = 0;  // sent in units of 10 us
  uint16_t auxWord = 0;
};

inline constexpr size_t kVideoShardHeaderSize = 38;
inline constexpr int kMaxBlocks = 64;
inline constexpr int kMaxDataShards = 48;
inline constexpr int kMaxParityShards = 24;
inline constexpr size_t kMaxShardSize = 1402;
inline constexpr size_t kMinShardSize = 256;  // smallest payload the packetizer plans with

inline constexpr uint8_t kShardFlagKeyframe = 1;
inline constexpr uint8_t kShardFlagRetransmission = 2;
inline constexpr uint8_t kShardFlagAux = 4;

// The wire header, fields in wire order (all integers little-endian).
struct VideoShardHeader {
  uint32_t frame = 0;
  uint8_t flags = 0;
  uint8_t codec = 0;         // 1..3
  uint8_t block = 0;         // below blocks
  uint8_t blocks = 0;        // 1..64
  uint8_t shard = 0;         // 0..k-1 data, k..k+m-1 parity
  uint8_t dataShards = 0;    // k, 1..48
  uint8_t parityShards = 0;  // m, 0..24
  uint8_t auxByte = 0;
  uint32_t frameSize = 0;    // bytes of the whole frame
  uint32_t blockSize = 0;    // frame bytes in this block, 1..min(frameSize, k x shardSize)
  uint16_t shardSize = 0;    // payload bytes of each shard of the block, 1..1402
  uint32_t sendTime = 0;     // stamped by the send path; 0 from the packetizer
  uint64_t timestamp = 0;
  uint16_t duration10us = 0;
  uint16_t auxWord = 0;

  bool operator==(const VideoShardHeader&) const = default;
};

struct Shard {
  VideoShardHeader header;
  std::vector<uint8_t> payload;  // exactly header.shardSize bytes
};

// Offset of sendTime inside the wire header, for the send path's stamp.
inline constexpr size_t kShardSendTimeOffset = 22;

// Whether every index and length of the header is in range (flags,
// sendTime and the carried fields are not examined).
bool VideoShardHeaderValid(const VideoShardHeader& h);

// Appends the 38 bytes; a writer without room sets its failure flag.
void WriteVideoShardHeader(Writer& w, const VideoShardHeader& h);
// Reads 38 bytes and returns true only for a header in range (see
// VideoShardHeaderValid). Fewer bytes left, or a reader already failed,
// fail and leave the reader failed.
bool ReadVideoShardHeader(Reader& r, VideoShardHeader& h);

// Replaces `out` with the frame's shards, block by block, each block's data
// shards then its parity. Payload per shard is `maxPayload` clamped to
// 256..1402; a block with k data shards gets ceil(k x parityFraction)
// parity shards, at least `minParity` when the fraction is positive, at most
// 24. `out` stays empty for an empty frame or one needing more than 64 x 48
// shards. Shards already in `out` (an earlier frame's) lend their payload
// storage, so a steady stream of frames need not allocate per shard.
void PacketizeFrame(const uint8_t* data, size_t size, const EncodedFrameInfo& info, double parityFraction,
                    int minParity, std::vector<Shard>& out, size_t maxPayload);

}  // namespace pl::stream
