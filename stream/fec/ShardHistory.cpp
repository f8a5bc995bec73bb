/*
 * Keeps each frame's shards in an ordered map keyed by frame number, together with a running
 * payload byte total. store inserts or replaces an entry, sorts an index of the entry's shards by
 * (block, shard) key, and evicts from the map's lowest key. find binary-searches that index.
 */
#include "stream/fec/ShardHistory.h"

#include <algorithm>
#include <utility>

namespace pl::stream {
namespace {

// The block goes in the high byte, so keys order by block and then by shard: block 1 shard 2 gives
// 258.
uint32_t Key(uint8_t block, uint8_t shard) { return static_cast<uint32_t>(block) << 8 | shard; }
uint32_t Key(const Shard& s) { return Key(s.header.block, s.header.shard); }

}  // namespace

std::vector<Shard> ShardHistory::store(uint32_t frame, std::vector<Shard> shards) {
  std::vector<Shard> released;
  Entry entry;
  entry.shards = std::move(shards);
  entry.order.resize(entry.shards.size());
  for (size_t i = 0; i < entry.order.size(); ++i) entry.order[i] = static_cast<uint32_t>(i);
  // The sort is stable, so of two shards with the same key the first one stored sorts first, and
  // find returns that one.
  std::stable_sort(entry.order.begin(), entry.order.end(),
                   [&](uint32_t a, uint32_t b) { return Key(entry.shards[a]) < Key(entry.shards[b]); });
  for (const Shard& s : entry.shards) entry.bytes += s.payload.size();

  bytes_ += entry.bytes;
  auto it = frames_.find(frame);
  if (it != frames_.end()) {
    bytes_ -= it->second.bytes;
    released = std::move(it->second.shards);
    it->second = std::move(entry);
  } else {
    frames_.emplace(frame, std::move(entry));
  }
  // This runs after the replace, so bytes_ already excludes the old entry. released keeps only the
  // last frame moved out.
  while (!frames_.empty() && (frames_.size() > maxFrames_ || bytes_ > maxBytes_)) {
    bytes_ -= frames_.begin()->second.bytes;
    released = std::move(frames_.begin()->second.shards);
    frames_.erase(frames_.begin());
  }
  return released;
}

const Shard* ShardHistory::find(uint32_t frame, uint8_t block, uint8_t shard) const {
  auto it = frames_.find(frame);
  if (it == frames_.end()) return nullptr;
  const Entry& e = it->second;
  const uint32_t key = Key(block, shard);
  auto pos = std::lower_bound(e.order.begin(), e.order.end(), key,
                              [&](uint32_t i, uint32_t k) { return Key(e.shards[i]) < k; });
  if (pos == e.order.end() || Key(e.shards[*pos]) != key) return nullptr;
  return &e.shards[*pos];
}

}  // namespace pl::stream
