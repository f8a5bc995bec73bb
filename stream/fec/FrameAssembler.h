// The viewer's half of the video path: collects the shards of each frame,
// rebuilds lost data shards from parity, releases whole frames strictly in
// frame order (jumping ahead to a newer complete keyframe), declares frames
// lost once they waited long enough, and asks for missing shards (NACK
// entries) and for keyframes.
// Owned by the viewer's stream session. Not thread-safe: the session calls
// addShard and tick from its network thread under its control lock and
// copies the counters under the same lock.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "stream/fec/VideoShard.h"

namespace pl::stream {

struct AssembledFrame {
  uint32_t frame = 0;
  bool keyframe = false;
  bool afterLoss = false;  // a frame before it was declared lost
  bool auxFlag = false;
  uint8_t codec = 0;
  uint8_t auxByte = 0;
  uint64_t timestamp = 0;
  uint32_t durationUs = 0;
  uint16_t auxWord = 0;
  int64_t firstShardUs = 0;
  int64_t completedUs = 0;
  uint32_t rebuiltShards = 0;  // data shards rebuilt from parity
  uint32_t totalShards = 0;    // k + m summed over the blocks
  std::vector<uint8_t> data;   // frameSize bytes, or empty when the blocks did not add up to it
};

struct NackEntry {
  uint32_t frame = 0;
  std::vector<std::pair<uint8_t, uint8_t>> pairs;  // (block, shard), at most kMaxNackPairs
};

class FrameAssembler {
 public:
  static constexpr size_t kMaxNackPairs = 200;
  static constexpr int kMaxNacksPerFrame = 3;
  static constexpr int64_t kKeyframeRepeatUs = 300'000;
  // Bounds on frames being collected, whatever the host sends: the oldest
  // frames are dropped first when either is passed.
  static constexpr size_t kMaxPartials = 128;
  static constexpr size_t kMaxHeldBytes = 64u << 20;

  struct Counters {
    uint64_t framesDelivered = 0;
    uint64_t framesLost = 0;
    uint64_t shardsReceived = 0;
    uint64_t shardsDuplicate = 0;
    uint64_t shardsStale = 0;
    uint64_t shardsRebuilt = 0;
    uint64_t nacksSent = 0;
  };

  FrameAssembler() = default;
  FrameAssembler(const FrameAssembler&) = delete;
  FrameAssembler& operator=(const FrameAssembler&) = delete;

  // Takes one received shard (`size` payload bytes) and appends to `out`
  // the frames it lets go. A header out of range or a payload whose size is
  // not the header's shardSize is dropped.
  void addShard(const VideoShardHeader& header, const uint8_t* payload, size_t size, int64_t nowUs,
                std::vector<AssembledFrame>& out);
  // Declares losses, prunes and makes NACK entries; appends released frames
  // and new entries. `keyframeNeeded` says whether to ask the host for a
  // keyframe. `rttUs`: the smoothed RTT, or 100,000 before the first sample.
  void tick(int64_t nowUs, int64_t rttUs, std::vector<AssembledFrame>& out, std::vector<NackEntry>& nacks,
            bool& keyframeNeeded);
  // For a decoder that needs a fresh start: wait for a keyframe again and
  // drop every frame being collected that is not one.
  void resetUntilKeyframe();

  // How long a frame may stay incomplete (80 ms at first); set before
  // every tick.
  void setLatencyBudgetUs(int64_t us) { latencyBudgetUs_ = us; }
  int64_t latencyBudgetUs() const { return latencyBudgetUs_; }

  const Counters& counters() const { return counters_; }
  bool started() const { return started_; }
  // The next frame to release; 2^32 once the last possible frame number has
  // gone, after which every shard is stale.
  uint64_t next() const { return next_; }
  uint32_t highest() const { return highest_; }
  bool waitingForKeyframe() const { return waitingForKeyframe_; }
  size_t partialCount() const { return partials_.size(); }
  size_t heldBytes() const { return heldBytes_; }
  // Iterations of the release and loss-declaration loops so far: the work
  // they did, which stays proportional to the frames actually held however
  // far frame numbers jump.
  uint64_t loopSteps() const { return loopSteps_; }

 private:
  static constexpr int kMaxShards = kMaxDataShards + kMaxParityShards;

  struct Block {
    uint8_t dataShards = 0;
    uint8_t parityShards = 0;
    uint16_t shardSize = 0;
    uint32_t blockSize = 0;
    int received = 0;
    bool complete = false;
    // (k + m) x shardSize bytes, shard i at i x shardSize; null until the
    // block's first shard arrives. A slot is written before it is read.
    std::unique_ptr<uint8_t[]> shards;
    std::bitset<kMaxShards> present;
  };

  struct Partial {
    VideoShardHeader header;
    std::vector<Block> blocks;
    int64_t firstShardUs = 0;
    int64_t completedUs = 0;
    int64_t lastNackUs = 0;
    int nackCount = 0;
    uint32_t rebuilt = 0;
    bool complete = false;
    size_t bytes = 0;  // shard storage held
  };

  using Partials = std::map<uint32_t, Partial>;

  bool tryComplete(Partial& p, int64_t nowUs);
  void releaseInOrder(std::vector<AssembledFrame>& out);
  AssembledFrame take(uint32_t frame, Partial& p, bool afterLoss);
  void markLost(uint32_t frame, bool& keyframeNeeded);
  // Counts every frame from next_ up to the next one held (at most
  // highest_) as lost, in one step.
  void skipAbsentFrames();
  void erase(Partials::iterator it);
  // Drops the lowest-numbered frames other than `keep` while over a bound.
  void enforceBounds(uint32_t keep);
  void makeNack(uint32_t frame, Partial& p, int64_t nowUs, std::vector<NackEntry>& nacks);

  Partials partials_;
  bool started_ = false;
  uint64_t next_ = 0;
  uint32_t highest_ = 0;
  bool waitingForKeyframe_ = false;
  int64_t keyframeTimerUs_ = 0;
  bool afterLoss_ = false;
  int64_t latencyBudgetUs_ = 80'000;
  Counters counters_;
  size_t heldBytes_ = 0;
  uint64_t loopSteps_ = 0;
};

}  // namespace pl::stream
