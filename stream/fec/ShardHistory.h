// The host's store of recently sent frames' shards, from which it answers
// the viewer's NACKs. Bounded by a frame count and by payload bytes,
// whichever is reached first; the lowest frame number goes first (numbers
// compare as plain unsigned integers).
// Owned by the stream session; not thread-safe: the session calls it under
// its control lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "stream/fec/VideoShard.h"

namespace pl::stream {

class ShardHistory {
 public:
  ShardHistory(size_t maxFrames, size_t maxBytes) : maxFrames_(maxFrames), maxBytes_(maxBytes) {}
  ShardHistory(const ShardHistory&) = delete;
  ShardHistory& operator=(const ShardHistory&) = delete;

  // Keeps `shards` (moved in by a caller that needs them no more) under
  // `frame`, replacing an entry with that number, then evicts the lowest
  // frames while over either limit (which can evict this frame when it
  // alone is over the byte limit). Returns the shards of the last frame
  // evicted or replaced (empty when none), whose storage the caller may
  // reuse for a later frame.
  std::vector<Shard> store(uint32_t frame, std::vector<Shard> shards);
  // The stored shard of `frame` whose header has `block` and `shard` (the
  // first stored, should there be two), or null.
  const Shard* find(uint32_t frame, uint8_t block, uint8_t shard) const;

  size_t bytes() const { return bytes_; }
  size_t frames() const { return frames_.size(); }

 private:
  struct Entry {
    std::vector<Shard> shards;
    // Positions in `shards` sorted by (block, shard), for find.
    std::vector<uint32_t> order;
    size_t bytes = 0;
  };

  size_t maxFrames_;
  size_t maxBytes_;
  size_t bytes_ = 0;
  std::map<uint32_t, Entry> frames_;
};

}  // namespace pl::stream
