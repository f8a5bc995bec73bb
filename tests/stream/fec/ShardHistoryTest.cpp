#include "stream/fec/ShardHistory.h"

#include <gtest/gtest.h>

#include <vector>

namespace pl::stream {
namespace {

// A frame of `blocks` blocks of `perBlock` shards of `size` bytes, each
// payload marked with its frame, block and shard.
std::vector<Shard> Shards(uint32_t frame, int blocks, int perBlock, size_t size) {
  std::vector<Shard> shards;
  for (int b = 0; b < blocks; ++b) {
    for (int s = 0; s < perBlock; ++s) {
      Shard shard;
      shard.header.frame = frame;
      shard.header.block = static_cast<uint8_t>(b);
      shard.header.shard = static_cast<uint8_t>(s);
      shard.payload.assign(size, static_cast<uint8_t>(frame * 7 + b * 3 + s));
      shards.push_back(shard);
    }
  }
  return shards;
}

TEST(ShardHistoryTest, FindsEveryStoredShard) {
  ShardHistory history(32, 16u << 20);
  history.store(5, Shards(5, 3, 50, 10));
  for (int b = 0; b < 3; ++b) {
    for (int s = 0; s < 50; ++s) {
      const Shard* shard = history.find(5, static_cast<uint8_t>(b), static_cast<uint8_t>(s));
      ASSERT_NE(shard, nullptr);
      EXPECT_EQ(shard->header.block, b);
      EXPECT_EQ(shard->header.shard, s);
      EXPECT_EQ(shard->payload[0], static_cast<uint8_t>(5 * 7 + b * 3 + s));
    }
  }
  EXPECT_EQ(history.find(5, 3, 0), nullptr);   // block not sent
  EXPECT_EQ(history.find(5, 0, 50), nullptr);  // shard not sent
  EXPECT_EQ(history.find(6, 0, 0), nullptr);   // frame never stored
  EXPECT_EQ(history.bytes(), 3u * 50 * 10);
}

TEST(ShardHistoryTest, FindsShardsInAnyOrder) {
  ShardHistory history(32, 16u << 20);
  auto shards = Shards(1, 2, 4, 3);
  std::reverse(shards.begin(), shards.end());
  history.store(1, shards);
  const Shard* s = history.find(1, 1, 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->header.block, 1);
  EXPECT_EQ(s->header.shard, 2);
}

TEST(ShardHistoryTest, FrameLimitEvictsLowestNumber) {
  ShardHistory history(32, 16u << 20);
  // Stored out of order: the lowest number goes, not the oldest store.
  history.store(100, Shards(100, 1, 2, 10));
  for (uint32_t f = 1; f <= 32; ++f) history.store(f, Shards(f, 1, 2, 10));
  EXPECT_EQ(history.frames(), 32u);
  EXPECT_EQ(history.find(1, 0, 0), nullptr);
  EXPECT_NE(history.find(2, 0, 0), nullptr);
  EXPECT_NE(history.find(100, 0, 0), nullptr);
  EXPECT_EQ(history.bytes(), 32u * 2 * 10);
}

TEST(ShardHistoryTest, HandsBackWhatItLetsGo) {
  // The shards of an evicted or replaced frame come back for reuse; a store
  // that lets nothing go gives nothing.
  ShardHistory history(2, 16u << 20);
  EXPECT_TRUE(history.store(1, Shards(1, 1, 3, 10)).empty());
  EXPECT_TRUE(history.store(2, Shards(2, 1, 4, 10)).empty());
  const std::vector<Shard> evicted = history.store(3, Shards(3, 1, 5, 10));
  ASSERT_EQ(evicted.size(), 3u);
  EXPECT_EQ(evicted[0].header.frame, 1u);
  const std::vector<Shard> replaced = history.store(2, Shards(2, 1, 6, 10));
  ASSERT_EQ(replaced.size(), 4u);
  EXPECT_EQ(replaced[0].header.frame, 2u);
  EXPECT_EQ(history.bytes(), (5u + 6u) * 10);
}

TEST(ShardHistoryTest, StoringAgainReplacesWithoutCountingTwice) {
  ShardHistory history(32, 16u << 20);
  history.store(9, Shards(9, 1, 10, 100));
  history.store(9, Shards(9, 1, 4, 100));
  EXPECT_EQ(history.frames(), 1u);
  EXPECT_EQ(history.bytes(), 400u);
  EXPECT_EQ(history.find(9, 0, 5), nullptr);
}

TEST(ShardHistoryTest, ByteLimitEvictsLowestAndCanEvictTheNewFrame) {
  ShardHistory history(32, 1000);
  history.store(1, Shards(1, 1, 4, 100));  // 400
  history.store(2, Shards(2, 1, 4, 100));  // 800
  history.store(3, Shards(3, 1, 4, 100));  // 1200: frame 1 goes
  EXPECT_EQ(history.find(1, 0, 0), nullptr);
  EXPECT_NE(history.find(2, 0, 0), nullptr);
  EXPECT_EQ(history.bytes(), 800u);

  history.store(4, Shards(4, 1, 11, 100));  // alone over the limit: everything goes
  EXPECT_EQ(history.frames(), 0u);
  EXPECT_EQ(history.bytes(), 0u);
  EXPECT_EQ(history.find(4, 0, 0), nullptr);
}

}  // namespace
}  // namespace pl::stream
