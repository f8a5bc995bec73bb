/*
 * Reassembles video frames from shards held in a map keyed by frame number. addShard copies each
 * shard into its block's storage, and tryComplete rebuilds missing data shards through fec::Decode
 * once every block has k shards. releaseInOrder then hands complete frames out in ascending order,
 * or jumps to the newest complete keyframe. tick, called with the session's clock and RTT,
 * declares the frame at next_ lost after an RTT- or budget-based wait, prunes dead frames and
 * builds NACK entries. heldBytes_ follows the storage through erase, and enforceBounds trims the
 * oldest frames whenever a frame or block is added.
 */
#include "stream/fec/FrameAssembler.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "stream/fec/ReedSolomon.h"

namespace pl::stream {
namespace {

bool IsKeyframe(const VideoShardHeader& h) { return (h.flags & kShardFlagKeyframe) != 0; }

}  // namespace

void FrameAssembler::addShard(const VideoShardHeader& header, const uint8_t* payload, size_t size, int64_t nowUs,
                              std::vector<AssembledFrame>& out) {
  ++counters_.shardsReceived;
  // Every index and length below comes from the peer: nothing is used
  // before it is known to be in range.
  if (size != header.shardSize || !VideoShardHeaderValid(header)) return;
  const uint32_t frame = header.frame;
  if (started_) {
    if (frame < next_) {
      ++counters_.shardsStale;
      return;
    }
  } else {
    // The first accepted shard fixes where numbering starts; if its frame is not a keyframe
    // nothing is released until one completes, and the keyframe timer starts now.
    started_ = true;
    next_ = frame;
    waitingForKeyframe_ = !IsKeyframe(header);
    keyframeTimerUs_ = waitingForKeyframe_ ? nowUs : 0;
  }
  highest_ = std::max(highest_, frame);

  // A Partial is created only for a new frame number; that shard's header fixes the frame's block
  // count and size, and later shards disagreeing on either are dropped.
  auto [it, created] = partials_.try_emplace(frame);
  Partial& p = it->second;
  if (created) {
    p.header = header;
    p.firstShardUs = nowUs;
    p.blocks.resize(header.blocks);
    // enforceBounds never evicts this frame, so p stays valid: erasing other map elements leaves
    // references to it intact.
    enforceBounds(frame);
  }
  if (p.complete) {
    ++counters_.shardsDuplicate;
    return;
  }
  if (header.blocks != p.header.blocks || header.frameSize != p.header.frameSize) return;

  Block& b = p.blocks[header.block];
  if (!b.shards) {
    b.dataShards = header.dataShards;
    b.parityShards = header.parityShards;
    b.shardSize = header.shardSize;
    b.blockSize = header.blockSize;
    // Data and parity slots together, e.g. k 10, m 4 and shardSize 1,200 give 16,800 bytes.
    const size_t bytes = static_cast<size_t>(b.dataShards + b.parityShards) * b.shardSize;
    b.shards = std::make_unique_for_overwrite<uint8_t[]>(bytes);
    b.present.reset();
    p.bytes += bytes;
    heldBytes_ += bytes;
    // Checked again because the new block raised heldBytes_.
    enforceBounds(frame);
  } else if (header.dataShards != b.dataShards || header.parityShards != b.parityShards ||
             header.shardSize != b.shardSize || header.blockSize != b.blockSize) {
    return;
  }
  if (b.complete || b.present[header.shard]) {
    ++counters_.shardsDuplicate;
    return;
  }
  std::memcpy(b.shards.get() + static_cast<size_t>(header.shard) * b.shardSize, payload, size);
  b.present.set(header.shard);
  ++b.received;
  // Only a shard that completes its frame can let frames out, so release is tried only then.
  if (tryComplete(p, nowUs)) releaseInOrder(out);
}

bool FrameAssembler::tryComplete(Partial& p, int64_t nowUs) {
  // A frame completes only when every block does; blocks already complete are skipped, so each
  // block is decoded at most once.
  for (Block& b : p.blocks) {
    if (b.complete) continue;
    // Fewer than k distinct shards cannot rebuild the block; false waits for more.
    if (!b.shards || b.received < b.dataShards) return false;
    const int k = b.dataShards;
    const int m = b.parityShards;
    std::array<uint8_t*, kMaxShards> pointers;
    std::array<bool, kMaxShards> present;
    uint32_t missing = 0;
    for (int i = 0; i < k + m; ++i) {
      pointers[i] = b.shards.get() + static_cast<size_t>(i) * b.shardSize;
      present[i] = b.present[i];
      // Only absent data shards count; absent parity is not needed once k shards are present.
      if (i < k && !present[i]) ++missing;
    }
    if (missing != 0) {
      // A failed decode leaves the frame incomplete, to be retried when another shard arrives.
      if (!fec::Decode(pointers.data(), present.data(), k, m, b.shardSize)) return false;
      p.rebuilt += missing;
      counters_.shardsRebuilt += missing;
    }
    b.complete = true;
  }
  p.completedUs = nowUs;
  p.complete = true;
  return true;
}

void FrameAssembler::releaseInOrder(std::vector<AssembledFrame>& out) {
  for (;;) {
    ++loopSteps_;
    auto keyframe = partials_.end();
    // Searching from the highest number down finds the newest complete keyframe.
    for (auto it = partials_.rbegin(); it != partials_.rend(); ++it) {
      if (it->second.complete && IsKeyframe(it->second.header)) {
        // base() of a reverse iterator points one past its element, so prev gives the forward
        // iterator to the keyframe.
        keyframe = std::prev(it.base());
        break;
      }
    }
    // For example, next_ 10 and a complete keyframe 14: frames 10 to 13 are discarded, incomplete
    // ones counted lost, and 14 goes out.
    if (keyframe != partials_.end() && (waitingForKeyframe_ || next_ < keyframe->first)) {
      const uint32_t k = keyframe->first;
      while (partials_.begin()->first < k) {
        if (!partials_.begin()->second.complete) ++counters_.framesLost;
        erase(partials_.begin());
      }
      out.push_back(take(k, keyframe->second, false));
      ++counters_.framesDelivered;
      erase(keyframe);
      // Widened so frame 2^32-1 leaves next_ at 2^32 rather than wrapping to 0.
      next_ = uint64_t{k} + 1;
      waitingForKeyframe_ = false;
      keyframeTimerUs_ = 0;
      afterLoss_ = false;
      continue;
    }
    if (waitingForKeyframe_) return;
    // No frame number is left to release.
    if (next_ > UINT32_MAX) return;
    auto it = partials_.find(static_cast<uint32_t>(next_));
    if (it == partials_.end() || !it->second.complete) return;
    // afterLoss_ marks only the first frame released after a loss.
    out.push_back(take(it->first, it->second, afterLoss_));
    ++counters_.framesDelivered;
    afterLoss_ = false;
    erase(it);
    ++next_;
  }
}

AssembledFrame FrameAssembler::take(uint32_t frame, Partial& p, bool afterLoss) {
  AssembledFrame f;
  const VideoShardHeader& h = p.header;
  f.frame = frame;
  f.keyframe = IsKeyframe(h);
  f.afterLoss = afterLoss;
  f.auxFlag = (h.flags & kShardFlagAux) != 0;
  f.codec = h.codec;
  f.auxByte = h.auxByte;
  f.timestamp = h.timestamp;
  // Duration is stored in 10 us units, e.g. 1,667 gives 16,670 us.
  f.durationUs = static_cast<uint32_t>(h.duration10us) * 10;
  f.auxWord = h.auxWord;
  f.firstShardUs = p.firstShardUs;
  f.completedUs = p.completedUs;
  f.rebuiltShards = p.rebuilt;
  uint64_t total = 0;
  for (const Block& b : p.blocks) {
    f.totalShards += b.dataShards + b.parityShards;
    total += b.blockSize;
  }
  // The data shards of a block lie back to back, so its bytes are the first
  // blockSize bytes of its storage (blockSize <= k x shardSize was checked).
  // Appended rather than resized and overwritten: a frame of megabytes is
  // not zeroed first.
  if (total == h.frameSize) {
    f.data.reserve(total);
    for (const Block& b : p.blocks) f.data.insert(f.data.end(), b.shards.get(), b.shards.get() + b.blockSize);
  }
  return f;
}

// Moves past the frame whatever its state, so the next released frame carries afterLoss and a
// keyframe is requested.
void FrameAssembler::markLost(uint32_t frame, bool& keyframeNeeded) {
  auto it = partials_.find(frame);
  if (it != partials_.end()) erase(it);
  ++counters_.framesLost;
  next_ = uint64_t{frame} + 1;
  afterLoss_ = true;
  keyframeNeeded = true;
}

void FrameAssembler::skipAbsentFrames() {
  ++loopSteps_;
  if (next_ > highest_) return;
  // Every partial is numbered at most highest_, so the first one at or above
  // next_ (if any) ends the run of absent frames.
  auto it = partials_.lower_bound(static_cast<uint32_t>(next_));
  // For example, next_ 20 with frames 25 and 30 held counts 20 to 24 as lost and sets next_ to 25.
  const uint64_t end = it != partials_.end() ? it->first : uint64_t{highest_} + 1;
  counters_.framesLost += end - next_;
  next_ = end;
}

void FrameAssembler::tick(int64_t nowUs, int64_t rttUs, std::vector<AssembledFrame>& out,
                          std::vector<NackEntry>& nacks, bool& keyframeNeeded) {
  keyframeNeeded = false;
  if (!started_) return;

  // The keyframe request repeats every 300 ms, but only while frames are arriving.
  if (waitingForKeyframe_ && !partials_.empty()) {
    if (keyframeTimerUs_ == 0) keyframeTimerUs_ = nowUs;
    if (nowUs - keyframeTimerUs_ >= kKeyframeRepeatUs) {
      keyframeTimerUs_ = nowUs;
      keyframeNeeded = true;
    }
  }

  // For example, rtt 10,000 gives 22,000; rtt 30,000 hits the 38,000 cap, giving 40,000.
  const int64_t lossWaitUs = rttUs < 500 ? 3'000 : std::min<int64_t>(2 * rttUs, 38'000) + 2'000;
  // Each pass either breaks or moves next_ forward, so the loop ends.
  while (!waitingForKeyframe_ && next_ <= UINT32_MAX) {
    ++loopSteps_;
    const uint32_t n = static_cast<uint32_t>(next_);
    auto it = partials_.find(n);
    if (it != partials_.end() && it->second.complete) break;
    auto above = partials_.upper_bound(n);
    std::optional<int64_t> completedAbove;
    for (auto a = above; a != partials_.end(); ++a) {
      if (a->second.complete) {
        completedAbove = a->second.completedUs;
        break;
      }
    }
    // Lost once a later frame has been complete for lossWaitUs, or once its own first shard is
    // older than the budget.
    bool lost = completedAbove && nowUs - *completedAbove >= lossWaitUs;
    if (it != partials_.end()) {
      lost = lost || nowUs - it->second.firstShardUs > latencyBudgetUs_;
    } else if (above != partials_.end()) {
      // Nothing of this frame arrived while a later one has been waiting
      // past the budget: without this the later frames could never be
      // declared lost and the picture would stall until a keyframe came
      // by itself.
      lost = lost || nowUs - above->second.firstShardUs > latencyBudgetUs_;
    }
    if (!lost) break;
    markLost(n, keyframeNeeded);
    skipAbsentFrames();
    // Frames that were waiting behind the lost one may now go out.
    releaseInOrder(out);
  }

  // Incomplete frames below next_ can no longer be released, and their late shards count as stale;
  // they are freed after four latency budgets.
  for (auto it = partials_.begin(); it != partials_.end() && it->first < next_;) {
    // Advancing before erase keeps the loop iterator valid.
    auto current = it++;
    if (!current->second.complete && nowUs - current->second.firstShardUs > 4 * latencyBudgetUs_) erase(current);
  }

  for (auto& [frame, p] : partials_) {
    if (p.complete) continue;
    const int64_t age = nowUs - p.firstShardUs;
    // A resend would arrive past the budget, so none is asked for.
    if (age > latencyBudgetUs_ - rttUs) continue;
    // The newest frame gets at least max(rtt/2, 3 ms) for its remaining shards before any NACK.
    if (frame >= highest_ && age < std::max<int64_t>(rttUs / 2, 3'000)) continue;
    if (p.nackCount >= kMaxNacksPerFrame) continue;
    // Repeated NACKs for one frame are spaced at least max(rtt, 4 ms) apart.
    if (p.lastNackUs != 0 && nowUs - p.lastNackUs < std::max<int64_t>(rttUs, 4'000)) continue;
    makeNack(frame, p, nowUs, nacks);
  }
}

void FrameAssembler::makeNack(uint32_t frame, Partial& p, int64_t nowUs, std::vector<NackEntry>& nacks) {
  NackEntry entry;
  entry.frame = frame;
  for (size_t index = 0; index < p.blocks.size() && entry.pairs.size() < kMaxNackPairs; ++index) {
    const Block& b = p.blocks[index];
    const uint8_t block = static_cast<uint8_t>(index);
    if (b.complete) continue;
    if (!b.shards) {
      // Nothing of the block arrived, so its shape is unknown: ask for the
      // first four shards.
      for (uint8_t s = 0; s < 4; ++s) entry.pairs.emplace_back(block, s);
      continue;
    }
    // Asks only for the shortfall below k, taking absent slots in index order, e.g. k 8 with 6
    // received asks for the first two absent slots.
    int wanted = b.dataShards - b.received;
    for (int s = 0; s < b.dataShards + b.parityShards && wanted > 0; ++s) {
      if (b.present[s]) continue;
      entry.pairs.emplace_back(block, static_cast<uint8_t>(s));
      --wanted;
    }
  }
  if (entry.pairs.empty()) return;
  // Four pairs for an unseen block can overshoot the limit by up to three.
  if (entry.pairs.size() > kMaxNackPairs) entry.pairs.resize(kMaxNackPairs);
  p.lastNackUs = nowUs;
  ++p.nackCount;
  ++counters_.nacksSent;
  nacks.push_back(std::move(entry));
}

void FrameAssembler::resetUntilKeyframe() {
  waitingForKeyframe_ = true;
  keyframeTimerUs_ = 0;
  for (auto it = partials_.begin(); it != partials_.end();) {
    auto current = it++;
    // Keyframes are kept so a complete one can still be jumped to.
    if (!IsKeyframe(current->second.header)) erase(current);
  }
}

void FrameAssembler::erase(Partials::iterator it) {
  // Every removal goes through here so heldBytes_ matches the storage held.
  heldBytes_ -= it->second.bytes;
  partials_.erase(it);
}

void FrameAssembler::enforceBounds(uint32_t keep) {
  while (partials_.size() > kMaxPartials || heldBytes_ > kMaxHeldBytes) {
    auto victim = partials_.begin();
    // If keep is the only frame left, the loop stops even over a bound.
    if (victim->first == keep) ++victim;
    if (victim == partials_.end()) return;
    erase(victim);
  }
}

}  // namespace pl::stream
