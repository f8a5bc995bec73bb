#include "stream/fec/FrameAssembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace pl::stream {
namespace {

constexpr int64_t kStart = 1'000'000;  // a clock well past 0

std::vector<uint8_t> Bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

struct TestFrame {
  uint32_t number;
  std::vector<uint8_t> data;
  std::vector<Shard> shards;
};

TestFrame MakeFrame(uint32_t number, size_t size, bool keyframe, double parity = 0.2, size_t maxPayload = 1130) {
  TestFrame f{number, Bytes(size, number * 31 + static_cast<uint32_t>(size)), {}};
  EncodedFrameInfo info;
  info.frame = number;
  info.keyframe = keyframe;
  info.codec = 1;
  info.timestamp = number * 1000ull;
  info.durationUs = 16660;
  info.auxWord = 77;
  PacketizeFrame(f.data.data(), f.data.size(), info, parity, 1, f.shards, maxPayload);
  return f;
}

struct Harness {
  FrameAssembler a;
  std::vector<AssembledFrame> out;
  std::vector<NackEntry> nacks;
  bool keyframeNeeded = false;

  void add(const Shard& s, int64_t now) { a.addShard(s.header, s.payload.data(), s.payload.size(), now, out); }
  void addAll(const TestFrame& f, int64_t now) {
    for (const Shard& s : f.shards) add(s, now);
  }
  // Every shard but the given indices.
  void addExcept(const TestFrame& f, int64_t now, const std::set<size_t>& skip) {
    for (size_t i = 0; i < f.shards.size(); ++i) {
      if (!skip.count(i)) add(f.shards[i], now);
    }
  }
  void tick(int64_t now, int64_t rtt = 10'000) { a.tick(now, rtt, out, nacks, keyframeNeeded); }
  std::vector<uint32_t> released() const {
    std::vector<uint32_t> numbers;
    for (const auto& f : out) numbers.push_back(f.frame);
    return numbers;
  }
};

// Frames of 1 to 64 blocks, their shards shuffled and partly duplicated,
// with up to m shards of each block lost: every frame comes out whole and
// in order.
TEST(FrameAssemblerTest, RoundTripsWithLossReorderAndDuplicates) {
  std::mt19937 random(99);
  Harness h;
  const int blockCounts[] = {1, 2, 3, 5, 8, 13, 21, 33, 47, 63, 64};
  uint32_t number = 10;
  int64_t now = kStart;
  for (int blocks : blockCounts) {
    // A size that needs exactly `blocks` blocks of 1402-byte shards.
    const size_t size = (blocks - 1) * 48 * 1402 + 1 + random() % (48 * 1402 - 1);
    TestFrame f = MakeFrame(number, size, number == 10, 0.25, 1402);
    ASSERT_EQ(f.shards.front().header.blocks, blocks);
    uint32_t lostData = 0;
    std::vector<const Shard*> sent;
    for (size_t i = 0; i < f.shards.size();) {
      const int k = f.shards[i].header.dataShards, m = f.shards[i].header.parityShards;
      std::vector<int> order(k + m);
      for (int x = 0; x < k + m; ++x) order[x] = x;
      std::shuffle(order.begin(), order.end(), random);
      const int lose = static_cast<int>(random() % (m + 1));
      for (int x = 0; x < k + m; ++x) {
        if (x < lose) {
          if (order[x] < k) ++lostData;
          continue;
        }
        sent.push_back(&f.shards[i + order[x]]);
        if (random() % 10 == 0) sent.push_back(&f.shards[i + order[x]]);  // a duplicate
      }
      i += k + m;
    }
    std::shuffle(sent.begin(), sent.end(), random);
    const size_t before = h.out.size();
    for (const Shard* s : sent) h.add(*s, now);
    SCOPED_TRACE(testing::Message() << blocks << " blocks");
    ASSERT_EQ(h.out.size(), before + 1);
    const AssembledFrame& got = h.out.back();
    EXPECT_EQ(got.frame, number);
    EXPECT_EQ(got.data, f.data);
    // Data shards still on their way when a block became decodable are
    // rebuilt too, so at least the lost ones are.
    EXPECT_GE(got.rebuiltShards, lostData);
    EXPECT_LE(got.rebuiltShards, lostData + f.shards.size());
    EXPECT_FALSE(got.afterLoss);
    EXPECT_EQ(got.timestamp, number * 1000ull);
    EXPECT_EQ(got.durationUs, 16660u);
    EXPECT_EQ(got.auxWord, 77);
    EXPECT_EQ(got.totalShards, f.shards.size());
    ++number;
    now += 16'000;
  }
  EXPECT_EQ(h.a.counters().framesDelivered, std::size(blockCounts));
  EXPECT_EQ(h.a.counters().framesLost, 0u);
  EXPECT_EQ(h.a.partialCount(), 0u);
  EXPECT_EQ(h.a.heldBytes(), 0u);
}

TEST(FrameAssemblerTest, LostDataShardsAreRebuiltFromParity) {
  // One block, k = 4, m = 2: data shards 1 and 3 lost.
  TestFrame f = MakeFrame(0, 4 * 1000, true, 0.5, 1000);
  ASSERT_EQ(f.shards.size(), 6u);
  Harness h;
  h.addExcept(f, kStart, {1, 3});
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_EQ(h.out[0].data, f.data);
  EXPECT_EQ(h.out[0].rebuiltShards, 2u);
  EXPECT_EQ(h.a.counters().shardsRebuilt, 2u);

  // Three of six lost: nothing yet.
  TestFrame g = MakeFrame(1, 4 * 1000, false, 0.5, 1000);
  h.addExcept(g, kStart, {0, 1, 4});
  EXPECT_EQ(h.out.size(), 1u);
  h.add(g.shards[4], kStart);  // a parity shard makes four
  ASSERT_EQ(h.out.size(), 2u);
  EXPECT_EQ(h.out[1].data, g.data);
}

TEST(FrameAssemblerTest, FirstShardNotAKeyframeWaitsAndAsksEvery300ms) {
  Harness h;
  TestFrame f1 = MakeFrame(1, 3000, false), f2 = MakeFrame(2, 9000, false, 0.0), f3 = MakeFrame(3, 3000, true);
  h.addAll(f1, kStart);
  h.addExcept(f2, kStart, {0});  // incomplete
  EXPECT_TRUE(h.a.waitingForKeyframe());
  EXPECT_TRUE(h.out.empty());
  h.tick(kStart + 299'999);
  EXPECT_FALSE(h.keyframeNeeded);
  h.tick(kStart + 300'000);
  EXPECT_TRUE(h.keyframeNeeded);
  h.tick(kStart + 400'000);
  EXPECT_FALSE(h.keyframeNeeded);
  h.tick(kStart + 600'000);
  EXPECT_TRUE(h.keyframeNeeded);
  EXPECT_TRUE(h.out.empty());  // frame 1 is complete but no keyframe came yet

  h.addAll(f3, kStart + 650'000);
  EXPECT_EQ(h.released(), std::vector<uint32_t>{3});
  EXPECT_FALSE(h.out[0].afterLoss);
  EXPECT_FALSE(h.a.waitingForKeyframe());
  EXPECT_EQ(h.a.counters().framesLost, 1u);  // frame 2 (incomplete); frame 1 goes uncounted
  EXPECT_EQ(h.a.partialCount(), 0u);
  EXPECT_EQ(h.a.next(), 4u);
}

TEST(FrameAssemblerTest, CompletionOutOfOrderIsReleasedInOrder) {
  Harness h;
  h.addAll(MakeFrame(0, 2000, true), kStart);
  TestFrame f1 = MakeFrame(1, 5000, false), f2 = MakeFrame(2, 5000, false), f3 = MakeFrame(3, 5000, false);
  h.addAll(f1, kStart + 1000);
  h.addAll(f3, kStart + 2000);
  EXPECT_EQ(h.released(), (std::vector<uint32_t>{0, 1}));
  h.tick(kStart + 10'000);  // within the loss wait
  h.addAll(f2, kStart + 12'000);
  EXPECT_EQ(h.released(), (std::vector<uint32_t>{0, 1, 2, 3}));
  for (const auto& f : h.out) EXPECT_FALSE(f.afterLoss);
  EXPECT_EQ(h.out[3].data, f3.data);
  EXPECT_EQ(h.a.counters().framesLost, 0u);
}

TEST(FrameAssemblerTest, MissingFrameIsLostAfterTheLossWait) {
  Harness h;
  h.addAll(MakeFrame(1, 2000, true), kStart);
  const int64_t done = kStart + 5'000;
  h.addAll(MakeFrame(3, 2000, false), done);  // frame 2 never arrives
  ASSERT_EQ(h.released(), std::vector<uint32_t>{1});
  // RTT 10 ms: wait min(20, 38) + 2 = 22 ms after frame 3 completed.
  h.tick(done + 21'999, 10'000);
  EXPECT_FALSE(h.keyframeNeeded);
  EXPECT_EQ(h.out.size(), 1u);
  h.tick(done + 22'000, 10'000);
  EXPECT_TRUE(h.keyframeNeeded);
  ASSERT_EQ(h.released(), (std::vector<uint32_t>{1, 3}));
  EXPECT_TRUE(h.out[1].afterLoss);
  EXPECT_EQ(h.a.counters().framesLost, 1u);

  // The loss wait for other round trips: 3 ms below 500 us, at most 40 ms.
  struct Row {
    int64_t rtt, wait;
  };
  for (const Row& row : {Row{0, 3'000}, Row{499, 3'000}, Row{500, 3'000}, Row{5'000, 12'000}, Row{19'000, 40'000},
                         Row{500'000, 40'000}}) {
    Harness g;
    g.a.setLatencyBudgetUs(10'000'000);
    g.addAll(MakeFrame(1, 2000, true), kStart);
    g.addAll(MakeFrame(3, 2000, false), done);
    g.tick(done + row.wait - 1, row.rtt);
    EXPECT_EQ(g.out.size(), 1u) << row.rtt;
    g.tick(done + row.wait, row.rtt);
    EXPECT_EQ(g.out.size(), 2u) << row.rtt;
  }
}

TEST(FrameAssemblerTest, IncompleteFrameIsLostPastTheBudget) {
  Harness h;
  h.addAll(MakeFrame(1, 2000, true), kStart);
  TestFrame f2 = MakeFrame(2, 9000, false, 0.0);
  h.addExcept(f2, kStart + 1'000, {0});
  h.tick(kStart + 81'000);  // 80 ms exactly: not yet
  EXPECT_FALSE(h.keyframeNeeded);
  EXPECT_EQ(h.a.next(), 2u);
  h.tick(kStart + 81'001);
  EXPECT_TRUE(h.keyframeNeeded);
  EXPECT_EQ(h.a.next(), 3u);
  EXPECT_EQ(h.a.counters().framesLost, 1u);
  EXPECT_EQ(h.a.partialCount(), 0u);
}

// A frame of which nothing arrived, followed only by frames that never
// complete: once the first of those is past the budget, the missing frame
// is declared lost too, so the picture does not stall waiting for it.
TEST(FrameAssemblerTest, WhollyMissingFrameBeforeIncompleteOnesIsLost) {
  Harness h;
  h.addAll(MakeFrame(1, 2000, true), kStart);
  TestFrame f3 = MakeFrame(3, 9000, false, 0.0), f4 = MakeFrame(4, 9000, false, 0.0);
  h.addExcept(f3, kStart + 2'000, {0});
  h.addExcept(f4, kStart + 3'000, {0});
  h.tick(kStart + 82'000);
  EXPECT_FALSE(h.keyframeNeeded);
  EXPECT_EQ(h.a.next(), 2u);
  h.tick(kStart + 82'001);  // frame 3 past the budget: 2 and 3 are lost
  EXPECT_TRUE(h.keyframeNeeded);
  EXPECT_EQ(h.a.next(), 4u);
  EXPECT_EQ(h.a.counters().framesLost, 2u);
  h.tick(kStart + 83'001);
  EXPECT_EQ(h.a.next(), 5u);
  EXPECT_EQ(h.a.counters().framesLost, 3u);
}

TEST(FrameAssemblerTest, DroppedShardsAndTheirCounters) {
  Harness h;
  // No parity for frame 5, so no shard of it comes after it is complete.
  TestFrame f5 = MakeFrame(5, 3000, true, 0.0), f6 = MakeFrame(6, 3000, false);
  h.addAll(f5, kStart);
  ASSERT_EQ(h.out.size(), 1u);
  auto c = h.a.counters();
  EXPECT_EQ(c.shardsReceived, f5.shards.size());

  // A payload of another size than the header says: only received counts.
  const Shard& s = f6.shards[0];
  h.a.addShard(s.header, s.payload.data(), s.payload.size() - 1, kStart, h.out);
  auto d = h.a.counters();
  EXPECT_EQ(d.shardsReceived, c.shardsReceived + 1);
  EXPECT_EQ(d.shardsDuplicate + d.shardsStale, 0u);
  EXPECT_EQ(h.a.partialCount(), 0u);

  // Headers out of range are dropped the same way.
  for (auto change : {+[](VideoShardHeader& x) { x.block = x.blocks; }, +[](VideoShardHeader& x) { x.shard = 200; },
                      +[](VideoShardHeader& x) { x.blocks = 65; }, +[](VideoShardHeader& x) { x.codec = 0; }}) {
    VideoShardHeader bad = s.header;
    change(bad);
    h.a.addShard(bad, s.payload.data(), s.payload.size(), kStart, h.out);
  }
  EXPECT_EQ(h.a.partialCount(), 0u);
  EXPECT_EQ(h.a.counters().shardsDuplicate + h.a.counters().shardsStale, 0u);

  // A shard of a released frame is stale.
  h.add(f5.shards[1], kStart);
  EXPECT_EQ(h.a.counters().shardsStale, 1u);

  // A second copy of a stored shard is a duplicate; so is any shard of a
  // complete frame held back for order.
  h.add(f6.shards[0], kStart);
  h.add(f6.shards[0], kStart);
  EXPECT_EQ(h.a.counters().shardsDuplicate, 1u);

  // A shard that disagrees with its frame or block is dropped uncounted.
  Shard other = f6.shards[1];
  other.header.frameSize += 1;
  other.header.blockSize += 1;
  h.add(other, kStart);
  other = f6.shards[1];
  other.header.parityShards = 0;
  h.add(other, kStart);
  EXPECT_EQ(h.a.counters().shardsDuplicate, 1u);
  h.addAll(f6, kStart);  // the rest completes it (shard 0 once more)
  ASSERT_EQ(h.out.size(), 2u);
  EXPECT_EQ(h.out[1].data, f6.data);
  EXPECT_EQ(h.a.counters().shardsDuplicate, 2u);
}

TEST(FrameAssemblerTest, BlocksThatDoNotAddUpGiveEmptyData) {
  // Two blocks of 100 bytes for a frame said to be 300 bytes long.
  Harness h;
  for (uint8_t b = 0; b < 2; ++b) {
    Shard s;
    s.header.frame = 1;
    s.header.flags = kShardFlagKeyframe;
    s.header.codec = 1;
    s.header.block = b;
    s.header.blocks = 2;
    s.header.dataShards = 1;
    s.header.frameSize = 300;
    s.header.blockSize = 100;
    s.header.shardSize = 100;
    s.payload.assign(100, b);
    h.add(s, kStart);
  }
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_TRUE(h.out[0].data.empty());
  EXPECT_EQ(h.out[0].totalShards, 2u);
}

TEST(FrameAssemblerTest, NacksAskForMissingShards) {
  Harness h;
  h.addAll(MakeFrame(1, 2000, true), kStart);
  // Frame 2: three blocks of k = 45 (m = 0); block 0 misses shards 3 and 7,
  // block 1 never produced a shard, block 2 is whole.
  TestFrame f2 = MakeFrame(2, 3 * 45 * 1100, false, 0.0, 1130);
  ASSERT_EQ(f2.shards.front().header.blocks, 3);
  const int k = f2.shards.front().header.dataShards;
  std::set<size_t> skip{3, 7};
  for (int i = 0; i < k; ++i) skip.insert(k + i);
  h.addExcept(f2, kStart + 1'000, skip);
  h.tick(kStart + 1'000 + 4'999, 10'000);  // frame 2 is the highest: wait max(rtt / 2, 3 ms)
  EXPECT_TRUE(h.nacks.empty());
  h.tick(kStart + 1'000 + 5'000, 10'000);
  ASSERT_EQ(h.nacks.size(), 1u);
  EXPECT_EQ(h.nacks[0].frame, 2u);
  const std::vector<std::pair<uint8_t, uint8_t>> expected{{0, 3}, {0, 7}, {1, 0}, {1, 1}, {1, 2}, {1, 3}};
  EXPECT_EQ(h.nacks[0].pairs, expected);
  EXPECT_EQ(h.a.counters().nacksSent, 1u);
}

TEST(FrameAssemblerTest, NacksAreLimitedInNumberSpacingAndSize) {
  Harness h;
  h.a.setLatencyBudgetUs(1'000'000);
  h.addAll(MakeFrame(1, 2000, true), kStart);
  // 64 blocks with one shard each: more than 200 wanted shards.
  TestFrame f2 = MakeFrame(2, 64 * 48 * 1402, false, 0.0, 1402);
  std::set<size_t> skip;
  for (size_t i = 0; i < f2.shards.size(); ++i) {
    if (f2.shards[i].header.shard != 0) skip.insert(i);
  }
  h.addExcept(f2, kStart, skip);
  // An incomplete frame 3 makes frame 2 one below the highest (no wait)
  // without letting frame 2 be declared lost.
  TestFrame f3 = MakeFrame(3, 9000, false, 0.0);
  h.addExcept(f3, kStart + 50'000, {0});
  const int64_t rtt = 10'000;
  std::vector<int64_t> times;
  for (int64_t t = kStart; t < kStart + 200'000; t += 1'000) {
    h.nacks.clear();
    h.tick(t, rtt);
    for (const NackEntry& n : h.nacks) {
      if (n.frame != 2) continue;
      times.push_back(t);
      EXPECT_EQ(n.pairs.size(), FrameAssembler::kMaxNackPairs);
      EXPECT_EQ(n.pairs[0], (std::pair<uint8_t, uint8_t>{0, 1}));
    }
  }
  ASSERT_EQ(times.size(), 3u);  // never a fourth for the same frame
  EXPECT_EQ(times[0], kStart);
  EXPECT_EQ(times[1] - times[0], rtt);
  EXPECT_EQ(times[2] - times[1], rtt);

  // Short round trips still space entries 4 ms apart; none once the age
  // passes the budget minus the RTT.
  Harness g;
  g.addAll(MakeFrame(1, 2000, true), kStart);
  TestFrame f = MakeFrame(2, 9000, false, 0.0);
  g.addExcept(f, kStart, {0});
  g.addExcept(f3, kStart, {0});
  auto forFrame2 = [](const std::vector<NackEntry>& nacks) {
    return std::count_if(nacks.begin(), nacks.end(), [](const NackEntry& n) { return n.frame == 2; });
  };
  g.tick(kStart, 1'000);
  g.tick(kStart + 3'999, 1'000);
  EXPECT_EQ(forFrame2(g.nacks), 1);
  g.tick(kStart + 4'000, 1'000);
  EXPECT_EQ(forFrame2(g.nacks), 2);
  Harness late;
  late.addAll(MakeFrame(1, 2000, true), kStart);
  late.addExcept(f, kStart, {0});
  late.addExcept(f3, kStart, {0});
  late.tick(kStart + 70'001, 10'000);  // age above 80 ms - 10 ms
  EXPECT_TRUE(late.nacks.empty());
}

// A frame number 2^31 ahead: the frames in between are counted lost in one
// step, never walked one by one.
TEST(FrameAssemblerTest, HugeFrameNumberJumpCostsConstantWork) {
  Harness h;
  h.addAll(MakeFrame(5, 2000, true), kStart);
  const uint32_t far = 6u + (1u << 31);
  h.addAll(MakeFrame(far, 2000, false), kStart + 1'000);
  EXPECT_EQ(h.a.highest(), far);
  const uint64_t stepsBefore = h.a.loopSteps();
  h.tick(kStart + 1'000 + 22'000);
  EXPECT_EQ(h.released(), (std::vector<uint32_t>{5, far}));
  EXPECT_TRUE(h.out[1].afterLoss);
  EXPECT_EQ(h.a.counters().framesLost, uint64_t{1} << 31);
  EXPECT_EQ(h.a.next(), far + 1);
  EXPECT_LE(h.a.loopSteps() - stepsBefore, 8u);

  // The same to the top of the number range, nothing held above.
  Harness top;
  top.addAll(MakeFrame(0, 2000, true), kStart);
  top.addExcept(MakeFrame(0xFFFFFFFF, 9000, false, 0.0), kStart, {0});
  const uint64_t before = top.a.loopSteps();
  top.tick(kStart + 100'000);
  EXPECT_LE(top.a.loopSteps() - before, 8u);
  EXPECT_EQ(top.a.counters().framesLost, (uint64_t{1} << 32) - 1) << "frames 1 .. 2^32 - 1";
  EXPECT_EQ(top.a.next(), uint64_t{1} << 32);
  const uint64_t stale = top.a.counters().shardsStale;
  top.add(MakeFrame(7, 2000, true).shards[0], kStart + 100'001);  // nothing can follow the last number
  EXPECT_EQ(top.a.counters().shardsStale, stale + 1);
}

TEST(FrameAssemblerTest, NewerCompleteKeyframeJumpsAhead) {
  Harness h;
  h.addAll(MakeFrame(1, 2000, true), kStart);
  TestFrame f2 = MakeFrame(2, 9000, false, 0.0);
  h.addExcept(f2, kStart, {0});   // incomplete
  h.addAll(MakeFrame(3, 2000, false), kStart);  // complete, held
  h.addAll(MakeFrame(5, 2000, true), kStart);
  EXPECT_EQ(h.released(), (std::vector<uint32_t>{1, 5}));
  EXPECT_FALSE(h.out[1].afterLoss);
  EXPECT_EQ(h.a.counters().framesLost, 1u);  // only the incomplete frame 2
  EXPECT_EQ(h.a.next(), 6u);
}

TEST(FrameAssemblerTest, ResetWaitsForTheNextKeyframe) {
  Harness h;
  h.addAll(MakeFrame(1, 2000, true), kStart);
  TestFrame key = MakeFrame(3, 9000, true, 0.0), other = MakeFrame(4, 9000, false, 0.0);
  h.addExcept(key, kStart, {0});
  h.addExcept(other, kStart, {0});
  h.a.resetUntilKeyframe();
  EXPECT_TRUE(h.a.waitingForKeyframe());
  EXPECT_EQ(h.a.partialCount(), 1u);  // the keyframe stays
  h.addAll(MakeFrame(2, 2000, false), kStart);
  EXPECT_EQ(h.released(), std::vector<uint32_t>{1});
  h.add(key.shards[0], kStart);
  EXPECT_EQ(h.released(), (std::vector<uint32_t>{1, 3}));
}

// Frames that never complete while the viewer waits for a keyframe: the
// frames held stay within the bounds whatever arrives.
TEST(FrameAssemblerTest, HeldFramesStayBounded) {
  Harness h;
  for (uint32_t n = 1; n <= FrameAssembler::kMaxPartials + 50; ++n) {
    TestFrame f = MakeFrame(n, 2000, false);
    h.addAll(f, kStart + n);
    ASSERT_LE(h.a.partialCount(), FrameAssembler::kMaxPartials);
  }
  EXPECT_EQ(h.a.partialCount(), FrameAssembler::kMaxPartials);

  Harness big;
  for (uint32_t n = 1; n <= 20; ++n) {
    // One shard of a 64-block frame holds its whole block's storage.
    TestFrame f = MakeFrame(n, 64 * 48 * 1402, n % 2 == 0, 0.5, 1402);
    for (const Shard& s : f.shards) {
      if (s.header.shard == 0) big.add(s, kStart);
    }
    ASSERT_LE(big.a.heldBytes(), FrameAssembler::kMaxHeldBytes);
  }
  EXPECT_LT(big.a.partialCount(), 20u);
}

}  // namespace
}  // namespace pl::stream
