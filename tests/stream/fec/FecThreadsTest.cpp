// The packetizer and the erasure code hold no shared mutable state beyond
// tables built once on first use: threads that start packetizing at the
// same moment (the first use in this process) all get the bytes a lone
// thread gets.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "stream/fec/FrameAssembler.h"
#include "stream/fec/VideoShard.h"

namespace pl::stream {
namespace {

TEST(FecThreadsTest, ConcurrentFirstUseGivesTheSameShards) {
  constexpr int kThreads = 6;
  std::vector<std::vector<uint8_t>> frames(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    std::mt19937 random(t);
    frames[t].resize(150'000 + t * 1000);
    for (auto& b : frames[t]) b = static_cast<uint8_t>(random());
  }
  std::vector<std::vector<Shard>> shards(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      EncodedFrameInfo info;
      info.frame = static_cast<uint32_t>(t);
      info.keyframe = true;
      info.codec = 1;
      PacketizeFrame(frames[t].data(), frames[t].size(), info, 0.3, 1, shards[t], 1130);
    });
  }
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    std::vector<Shard> again;
    EncodedFrameInfo info;
    info.frame = static_cast<uint32_t>(t);
    info.keyframe = true;
    info.codec = 1;
    PacketizeFrame(frames[t].data(), frames[t].size(), info, 0.3, 1, again, 1130);
    ASSERT_EQ(again.size(), shards[t].size());
    for (size_t i = 0; i < again.size(); ++i) {
      ASSERT_EQ(again[i].header, shards[t][i].header);
      ASSERT_EQ(again[i].payload, shards[t][i].payload) << "thread " << t << " shard " << i;
    }
    // The threads' parity is usable: with the first m data shards of every
    // block lost the frame still comes back.
    FrameAssembler a;
    std::vector<AssembledFrame> out;
    for (const Shard& s : shards[t]) {
      if (s.header.shard >= s.header.parityShards) a.addShard(s.header, s.payload.data(), s.payload.size(), 1000, out);
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, frames[t]);
  }
}

}  // namespace
}  // namespace pl::stream
