/*
 * Checks the video shard header's wire form and range rules, and PacketizeFrame, which cuts a
 * frame into blocks of data shards plus parity shards. Unpacketize walks the shards block by
 * block. It checks each header, joins the data shards back into the frame, strips the zero padding
 * and re-encodes the parity with the table kernel for comparison. The packetizer tests use it to
 * prove that the cut covers every byte exactly once. Other tests pin the shard counts, payload
 * clamping, parity sizing, frame-info copying and reuse of an earlier output vector.
 */
#include "stream/fec/VideoShard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "stream/fec/ReedSolomon.h"
#include "tests/stream/HexUtil.h"

namespace pl::stream {
namespace {

// Every field is set to a distinct non-default value, so a swapped or dropped field shows in both
// the hex and the round trip.
VideoShardHeader SampleHeader() {
  VideoShardHeader h;
  h.frame = 0x01020304;
  h.flags = kShardFlagKeyframe | kShardFlagAux;
  h.codec = 2;
  h.block = 1;
  h.blocks = 2;
  h.shard = 46;
  h.dataShards = 45;
  h.parityShards = 5;
  h.auxByte = 0xAB;
  h.frameSize = 100000;
  h.blockSize = 50000;
  h.shardSize = 1112;
  h.sendTime = 0x0A0B0C0D;
  h.timestamp = 0x1122334455667788;
  h.duration10us = 1667;
  h.auxWord = 0xBEEF;
  return h;
}

TEST(VideoShardTest, HeaderWireLayout) {
  uint8_t bytes[kVideoShardHeaderSize];
  Writer w(bytes, sizeof bytes);
  WriteVideoShardHeader(w, SampleHeader());
  ASSERT_FALSE(w.failed);
  ASSERT_EQ(w.pos, kVideoShardHeaderSize);
  // The hex shows multi-byte fields written low byte first, so 0x01020304 appears as 04030201.
  EXPECT_EQ(test::Hex(bytes, sizeof bytes),
            "04030201"          // frame
            "05"                // flags: keyframe, aux
            "02" "01" "02"      // codec, block, blocks
            "2e" "2d" "05" "ab" // shard, k, m, auxByte
            "a0860100"          // frameSize 100000
            "50c30000"          // blockSize 50000
            "5804"              // shardSize 1112
            "0d0c0b0a"          // sendTime
            "8877665544332211"  // timestamp
            "8306"              // duration10us 1667
            "efbe");            // auxWord
  // kShardSendTimeOffset must index the first, lowest byte of sendTime, the 0x0d of 0x0A0B0C0D.
  EXPECT_EQ(bytes[kShardSendTimeOffset], 0x0d);

  Reader r(bytes, sizeof bytes);
  VideoShardHeader back;
  ASSERT_TRUE(ReadVideoShardHeader(r, back));
  EXPECT_EQ(back, SampleHeader());
  EXPECT_EQ(r.pos, kVideoShardHeaderSize);
}

TEST(VideoShardTest, HeaderRangeChecks) {
  struct Row {
    const char* name;
    void (*change)(VideoShardHeader&);
    bool ok;
  };
  // The rows fix the accepted ranges: codec 1 to 3, k 1 to 48, m 0 to 24, shard below k + m,
  // blocks 1 to 64 with block below blocks, shardSize 1 to 1402, and blockSize from 1 up to both
  // frameSize and k × shardSize. Rows that change a count also move shard or block, so only the
  // one rule under test breaks: "m 0" sets shard 44, below the new k + m of 45.
  const Row rows[] = {
      {"sample", [](VideoShardHeader&) {}, true},
      {"any flags and send time", [](VideoShardHeader& h) { h.flags = 0xFF, h.sendTime = 0xFFFFFFFF; }, true},
      {"codec 0", [](VideoShardHeader& h) { h.codec = 0; }, false},
      {"codec 3", [](VideoShardHeader& h) { h.codec = 3; }, true},
      {"codec 4", [](VideoShardHeader& h) { h.codec = 4; }, false},
      {"k 0", [](VideoShardHeader& h) { h.dataShards = 0, h.shard = 0; }, false},
      {"k 48", [](VideoShardHeader& h) { h.dataShards = 48; }, true},
      {"k 49", [](VideoShardHeader& h) { h.dataShards = 49; }, false},
      {"m 0", [](VideoShardHeader& h) { h.parityShards = 0, h.shard = 44; }, true},
      {"m 24", [](VideoShardHeader& h) { h.parityShards = 24; }, true},
      {"m 25", [](VideoShardHeader& h) { h.parityShards = 25; }, false},
      {"last shard", [](VideoShardHeader& h) { h.shard = 49; }, true},
      {"shard k + m", [](VideoShardHeader& h) { h.shard = 50; }, false},
      {"blocks 0", [](VideoShardHeader& h) { h.blocks = 0, h.block = 0; }, false},
      {"blocks 64", [](VideoShardHeader& h) { h.blocks = 64, h.block = 63; }, true},
      {"blocks 65", [](VideoShardHeader& h) { h.blocks = 65, h.block = 0; }, false},
      {"block = blocks", [](VideoShardHeader& h) { h.block = 2; }, false},
      {"shardSize 0", [](VideoShardHeader& h) { h.shardSize = 0; }, false},
      {"shardSize 1402", [](VideoShardHeader& h) { h.shardSize = 1402; }, true},
      {"shardSize 1403", [](VideoShardHeader& h) { h.shardSize = 1403; }, false},
      {"blockSize 0", [](VideoShardHeader& h) { h.blockSize = 0; }, false},
      {"blockSize = frameSize", [](VideoShardHeader& h) { h.blockSize = 50000, h.frameSize = 50000; }, true},
      {"blockSize above frameSize", [](VideoShardHeader& h) { h.frameSize = 49999; }, false},
      {"blockSize = k x shardSize", [](VideoShardHeader& h) { h.blockSize = 45 * 1112; }, true},
      {"blockSize above k x shardSize", [](VideoShardHeader& h) { h.blockSize = 45 * 1112 + 1; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VideoShardHeader h = SampleHeader();
    row.change(h);
    EXPECT_EQ(VideoShardHeaderValid(h), row.ok);
    // Three spare bytes stand in for a payload; the read must consume exactly the header and leave
    // them.
    uint8_t bytes[kVideoShardHeaderSize + 3] = {};
    Writer w(bytes, sizeof bytes);
    WriteVideoShardHeader(w, h);
    Reader r(bytes, sizeof bytes);
    VideoShardHeader back;
    // The read reports validity but fills every field even when invalid, so the equality below
    // holds for rejected rows too.
    EXPECT_EQ(ReadVideoShardHeader(r, back), row.ok);
    EXPECT_EQ(back, h);  // every field is read either way
    EXPECT_EQ(r.remaining(), 3u);  // the payload follows
  }
}

TEST(VideoShardTest, ShortOrFailedReaderFails) {
  uint8_t bytes[kVideoShardHeaderSize];
  Writer w(bytes, sizeof bytes);
  WriteVideoShardHeader(w, SampleHeader());
  // Each truncated length, from 0 up to one byte short, must fail and also mark the reader failed.
  for (size_t size = 0; size < kVideoShardHeaderSize; ++size) {
    Reader r(bytes, size);
    VideoShardHeader h;
    EXPECT_FALSE(ReadVideoShardHeader(r, h)) << size;
    EXPECT_TRUE(r.failed) << size;
  }
  Reader failed(bytes, sizeof bytes);
  // A reader already marked failed must be refused even with a full header in its buffer.
  failed.failed = true;
  VideoShardHeader h;
  EXPECT_FALSE(ReadVideoShardHeader(failed, h));

  uint8_t small[kVideoShardHeaderSize - 1];
  Writer tight(small, sizeof small);
  WriteVideoShardHeader(tight, SampleHeader());
  EXPECT_TRUE(tight.failed);
}

std::vector<uint8_t> Frame(size_t size, uint32_t seed) {
  std::vector<uint8_t> frame(size);
  std::mt19937 random(seed);
  for (auto& b : frame) b = static_cast<uint8_t>(random());
  return frame;
}

// Joins the data shards back and checks every header and the parity
// against a fresh encode of each block.
std::vector<uint8_t> Unpacketize(const std::vector<Shard>& shards) {
  std::vector<uint8_t> frame;
  size_t at = 0;
  while (at < shards.size()) {
    // The first shard of each block gives k, m, shardSize and blockSize; the remaining shards of
    // the block must agree with it.
    const VideoShardHeader& first = shards[at].header;
    const int k = first.dataShards, m = first.parityShards;
    EXPECT_LE(at + k + m, shards.size());
    if (at + k + m > shards.size()) break;
    std::vector<const uint8_t*> data;
    std::vector<std::vector<uint8_t>> parity(m, std::vector<uint8_t>(first.shardSize));
    std::vector<uint8_t*> parityPointers;
    for (auto& p : parity) parityPointers.push_back(p.data());
    size_t left = first.blockSize;
    for (int i = 0; i < k + m; ++i) {
      const Shard& s = shards[at + i];
      EXPECT_EQ(s.header.shard, i);
      EXPECT_EQ(s.header.block, first.block);
      EXPECT_EQ(s.payload.size(), first.shardSize);
      EXPECT_TRUE(VideoShardHeaderValid(s.header));
      if (i < k) {
        data.push_back(s.payload.data());
        // Each data shard gives up to shardSize bytes of the block; for a 50000-byte block with
        // shardSize 1112, 44 shards take 48928 bytes and the last takes 1072, leaving 40 padding
        // bytes.
        const size_t take = std::min<size_t>(left, first.shardSize);
        frame.insert(frame.end(), s.payload.begin(), s.payload.begin() + take);
        // The tail of the last data shard is zero padding.
        for (size_t p = take; p < s.payload.size(); ++p) EXPECT_EQ(s.payload[p], 0);
        left -= take;
      }
    }
    EXPECT_EQ(left, 0u);
    if (m > 0) {
      // The parity is recomputed from the received data payloads, so a packetizer that mixes up
      // parity order or content fails here.
      fec::EncodeWith(fec::GfKernel::kTable, data.data(), k, parityPointers.data(), m, first.shardSize);
      for (int j = 0; j < m; ++j) EXPECT_EQ(shards[at + k + j].payload, parity[j]) << "parity " << j;
    }
    at += k + m;
  }
  return frame;
}

TEST(VideoShardTest, PacketizerShapes) {
  struct Row {
    size_t size;
    size_t maxPayload;
    double fraction;
    int minParity;
    size_t blocks;
    int k0;       // data shards of block 0
    int z0;       // shard size of block 0
    int m0;       // parity shards of block 0
    size_t shards;
  };
  // Rows pin the clamping and parity rules. maxPayload is clamped to 256 to 1402, so 1000 bytes at
  // 256 give 4 shards of 250. More than 64 × 48 × 1402 bytes gives no shards. A zero, negative or
  // NaN fraction gives no parity. Otherwise the parity is at least minParity and at most 24, so an
  // infinite fraction gives 24.
  const Row rows[] = {
      {1, 1130, 0.05, 1, 1, 1, 1, 1, 2},                  // a 1-byte frame
      {100000, 1130, 0.1, 1, 2, 45, 1112, 5, 100},         // the usual example
      {1000, 100, 0.0, 1, 1, 4, 250, 0, 4},                // maxPayload 100 is raised to 256
      {14020, 9000, 0.0, 0, 1, 10, 1402, 0, 10},           // maxPayload 9000 is limited to 1402
      {64 * 48 * 1402, 1402, 0.0, 0, 64, 48, 1402, 0, 64 * 48},
      {64 * 48 * 1402 + 1, 1402, 0.1, 1, 0, 0, 0, 0, 0},   // one byte too many
      {20000, 1000, 0.0, 5, 1, 20, 1000, 0, 20},           // fraction 0: no parity whatever minParity
      {48 * 1000, 1000, 2.0, 1, 1, 48, 1000, 24, 72},      // parity capped at 24
      {5000, 1000, 0.01, 3, 1, 5, 1000, 3, 8},             // minParity raises a small m
      {5000, 1000, -1.0, 3, 1, 5, 1000, 0, 5},             // a negative fraction gives none
      {5000, 1000, std::numeric_limits<double>::quiet_NaN(), 3, 1, 5, 1000, 0, 5},
      {5000, 1000, std::numeric_limits<double>::infinity(), 1, 1, 5, 1000, 24, 29},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.size << " bytes, max payload " << row.maxPayload << ", fraction "
                                    << row.fraction);
    // Seeding with the frame size gives each row different but repeatable bytes.
    const auto frame = Frame(row.size, static_cast<uint32_t>(row.size));
    EncodedFrameInfo info;
    info.codec = 1;
    // Three stale shards are placed in the output first, so the test shows that the output is
    // replaced rather than appended to.
    std::vector<Shard> out(3);  // replaced
    PacketizeFrame(frame.data(), frame.size(), info, row.fraction, row.minParity, out, row.maxPayload);
    ASSERT_EQ(out.size(), row.shards);
    if (out.empty()) continue;
    EXPECT_EQ(out[0].header.blocks, row.blocks);
    EXPECT_EQ(out[0].header.dataShards, row.k0);
    EXPECT_EQ(out[0].header.shardSize, row.z0);
    EXPECT_EQ(out[0].header.parityShards, row.m0);
    EXPECT_EQ(Unpacketize(out), frame);
  }
}

TEST(VideoShardTest, HundredKilobyteExample) {
  const auto frame = Frame(100000, 1);
  std::vector<Shard> out;
  PacketizeFrame(frame.data(), frame.size(), EncodedFrameInfo{7, false, false, 1}, 0.1, 1, out, 1130);
  ASSERT_EQ(out.size(), 100u);
  for (int b = 0; b < 2; ++b) {
    // Shard 44 is the last of 45 data shards in each 50-shard block, which is 45 data plus 5
    // parity.
    const Shard& last = out[b * 50 + 44];
    EXPECT_EQ(last.header.blockSize, 50000u);
    // 44 x 1112 + 1072 bytes: the last data shard ends in 40 zero bytes.
    EXPECT_TRUE(std::equal(last.payload.begin(), last.payload.begin() + 1072, frame.begin() + b * 50000 + 44 * 1112));
    EXPECT_TRUE(std::all_of(last.payload.begin() + 1072, last.payload.end(), [](uint8_t x) { return x == 0; }));
  }
}

TEST(VideoShardTest, PacketizerCarriesFrameInfo) {
  EncodedFrameInfo info;
  info.frame = 0xFFFFFFF0;
  info.keyframe = true;
  info.auxFlag = true;
  info.codec = 3;
  info.auxByte = 9;
  info.timestamp = 123456789012345;
  info.durationUs = 16667;
  info.auxWord = 0x4242;
  const auto frame = Frame(3000, 2);
  std::vector<Shard> out;
  PacketizeFrame(frame.data(), frame.size(), info, 0.5, 1, out, 1130);
  ASSERT_FALSE(out.empty());
  for (const Shard& s : out) {
    EXPECT_EQ(s.header.frame, info.frame);
    EXPECT_EQ(s.header.flags, kShardFlagKeyframe | kShardFlagAux);
    EXPECT_EQ(s.header.codec, 3);
    EXPECT_EQ(s.header.auxByte, 9);
    EXPECT_EQ(s.header.timestamp, info.timestamp);
    // A durationUs of 16667 becomes 1666 units of 10 µs, so the division truncates rather than
    // rounds.
    EXPECT_EQ(s.header.duration10us, 1666);
    EXPECT_EQ(s.header.auxWord, 0x4242);
    EXPECT_EQ(s.header.sendTime, 0u);
    EXPECT_EQ(s.header.frameSize, 3000u);
  }
  info.keyframe = false;
  info.auxFlag = false;
  info.durationUs = 0xFFFFFFFF;  // too long for the header: capped
  PacketizeFrame(frame.data(), frame.size(), info, 0.5, 1, out, 1130);
  EXPECT_EQ(out[0].header.flags, 0);
  // 0xFFFFFFFF µs divided by 10 does not fit 16 bits, so it is held at 65535 rather than wrapped.
  EXPECT_EQ(out[0].header.duration10us, 65535);

  PacketizeFrame(frame.data(), 0, info, 0.5, 1, out, 1130);
  // A zero-length frame clears the output, which held the previous call's shards.
  EXPECT_TRUE(out.empty());
}

TEST(VideoShardTest, ReusedShardsGiveTheSameResultAsFreshOnes) {
  // A vector holding an earlier frame's shards (more, fewer, larger or
  // smaller ones) lends its storage: nothing of the earlier frame may show
  // in the new one's shards, padding and parity included.
  const struct {
    size_t before, after;
    double parity;
  } cases[] = {{300000, 100000, 0.5}, {100000, 300000, 0.1}, {5000, 4999, 0.2}, {200000, 1, 0.5}, {1, 200000, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.after));
    const auto first = Frame(c.before, 4);
    const auto second = Frame(c.after, 5);
    std::vector<Shard> reused, fresh;
    PacketizeFrame(first.data(), first.size(), EncodedFrameInfo{1, true, false, 1}, 0.5, 1, reused, 1402);
    PacketizeFrame(second.data(), second.size(), EncodedFrameInfo{2, false, false, 1}, c.parity, 1, reused, 1130);
    PacketizeFrame(second.data(), second.size(), EncodedFrameInfo{2, false, false, 1}, c.parity, 1, fresh, 1130);
    ASSERT_EQ(reused.size(), fresh.size());
    for (size_t i = 0; i < fresh.size(); ++i) {
      EXPECT_EQ(reused[i].payload, fresh[i].payload) << "shard " << i;
      uint8_t a[kVideoShardHeaderSize], b[kVideoShardHeaderSize];
      Writer wa(a, sizeof a), wb(b, sizeof b);
      WriteVideoShardHeader(wa, reused[i].header);
      WriteVideoShardHeader(wb, fresh[i].header);
      // The serialized headers are compared, so every field that goes on the wire is checked byte
      // for byte.
      EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << "shard " << i;
    }
  }
}

// Every size across block boundaries: the cut covers the frame exactly,
// with k, shard size and parity as the arithmetic gives them.
TEST(VideoShardTest, PacketizerCoversEveryByte) {
  std::mt19937 random(3);
  for (int round = 0; round < 60; ++round) {
    const size_t size = 1 + random() % 400000;
    const size_t maxPayload = 200 + random() % 1400;
    // With minParity 1 and a fraction from 0 to 0.99, any positive fraction gives at least one
    // parity shard, and zero gives none.
    const double fraction = (random() % 100) / 100.0;
    const auto frame = Frame(size, round);
    std::vector<Shard> out;
    PacketizeFrame(frame.data(), size, EncodedFrameInfo{1, true, false, 1}, fraction, 1, out, maxPayload);
    SCOPED_TRACE(testing::Message() << size << " bytes, max payload " << maxPayload << ", fraction " << fraction);
    ASSERT_FALSE(out.empty());
    for (const Shard& s : out) {
      // The same clamp as in the shapes test, 256 to 1402, bounds every shard size for maxPayload
      // from 200 to 1599.
      const size_t p = std::clamp<size_t>(maxPayload, 256, 1402);
      ASSERT_LE(s.header.shardSize, p);
      // Expected m is ceil(k × fraction), raised to 1 when the fraction is positive and held at
      // 24: for k = 45 and fraction 0.1, ceil(4.5) gives 5.
      ASSERT_EQ(s.header.parityShards,
                std::min(24, std::max(fraction > 0 ? 1 : 0, static_cast<int>(std::ceil(s.header.dataShards * fraction)))));
    }
    ASSERT_EQ(Unpacketize(out), frame);
  }
}

}  // namespace
}  // namespace pl::stream
