/*
 * Checks the Reed-Solomon erasure code in several independent ways: against shift-and-add field
 * arithmetic, against parity computed straight from the Cauchy definition, against fixed parity
 * vectors, and by decoding erasure patterns. Block keeps k data shards and m parity shards in one
 * vector, with a matching pointer array for the library calls. CheckPattern wipes the lost shards
 * of a copy of an encoded Block and decodes it with the reference and with every kernel. Each
 * success is then checked byte for byte. Kernels the processor lacks are skipped through
 * AvailableKernels, except in DotProductOverManyInputs.
 */
#include "stream/fec/ReedSolomon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/stream/HexUtil.h"

namespace pl::stream::fec {
namespace {

// Field arithmetic written out independently of the library's tables:
// shift-and-add multiplication with reduction by 0x11D.
uint8_t SlowMul(uint8_t a, uint8_t b) {
  unsigned product = 0;
  unsigned x = a;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1u << bit)) product ^= x;
    x <<= 1;
    // Worked: for a = 2, b = 0x80, x reaches 0x100 in the bit-6 pass and reduces to 0x1D, which is
    // the value added in the bit-7 pass; FieldArithmetic expects exactly that from Mul(2, 0x80).
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(product);
}

// A block of k + m shards with pointer arrays over them.
struct Block {
  int k, m;
  size_t len;
  std::vector<std::vector<uint8_t>> shards;
  std::vector<uint8_t*> pointers;

  // The pointers are taken once, from this object's own shards; a copied Block still points into
  // the source's shards, so CheckPattern rebuilds them after copying.
  Block(int k_, int m_, size_t len_) : k(k_), m(m_), len(len_), shards(k_ + m_, std::vector<uint8_t>(len_)) {
    for (auto& s : shards) pointers.push_back(s.data());
  }
  void fill(uint32_t seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < k; ++i) {
      for (auto& b : shards[i]) b = static_cast<uint8_t>(random());
    }
  }
  // Parity lands in shards k to k + m − 1, because the parity pointer array starts right after the
  // k data pointers.
  void encode(GfKernel kernel = GfKernel::kTable) { EncodeWith(kernel, pointers.data(), k, pointers.data() + k, m, len); }
};

// Parity computed straight from the definition with SlowMul.
std::vector<std::vector<uint8_t>> DefinitionParity(const Block& b) {
  std::vector<std::vector<uint8_t>> parity(b.m, std::vector<uint8_t>(b.len));
  for (int j = 0; j < b.m; ++j) {
    for (int i = 0; i < b.k; ++i) {
      // The Cauchy coefficient: the inverse of (k + j) ^ i, found by search.
      const uint8_t x = static_cast<uint8_t>((b.k + j) ^ i);
      // Since i < k ≤ k + j, x is never zero, so exactly one y gives product 1; for k = 3, j = 0
      // the x values are 3, 2 and 1.
      uint8_t c = 0;
      for (int y = 1; y < 256; ++y) {
        if (SlowMul(x, static_cast<uint8_t>(y)) == 1) c = static_cast<uint8_t>(y);
      }
      // Each data shard's bytes, scaled by its coefficient, are XORed into the parity row, which
      // is the field sum over all k inputs.
      for (size_t p = 0; p < b.len; ++p) parity[j][p] ^= SlowMul(c, b.shards[i][p]);
    }
  }
  return parity;
}

std::vector<GfKernel> AvailableKernels() {
  std::vector<GfKernel> kernels;
  for (GfKernel k : kAllGfKernels) {
    if (GfKernelAvailable(k)) {
      kernels.push_back(k);
    } else {
      // A missing kernel prints a note and is dropped, so the test still passes on processors
      // without it.
      std::printf("note: kernel %s is not available on this processor; not tested here\n", GfKernelName(k));
    }
  }
  return kernels;
}

TEST(ReedSolomonTest, FieldArithmetic) {
  EXPECT_EQ(Mul(2, 0x80), 0x1D);
  // Zero has no inverse; the library is expected to return 0 for it, and the loop below skips a =
  // 0.
  EXPECT_EQ(Inv(0), 0);
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // All 65536 products are compared with SlowMul, so the library's tables are checked in full.
      ASSERT_EQ(Mul(a, b), SlowMul(a, b)) << a << " x " << b;
    }
    if (a != 0) {
      ASSERT_EQ(Mul(a, Inv(a)), 1) << a;
    }
  }
}

TEST(ReedSolomonTest, WorkedExample) {
  for (GfKernel kernel : AvailableKernels()) {
    SCOPED_TRACE(GfKernelName(kernel));
    Block b(3, 2, 1);
    b.shards[0][0] = 0x01;
    b.shards[1][0] = 0x02;
    b.shards[2][0] = 0x03;
    b.encode(kernel);
    EXPECT_EQ(b.shards[3][0], 0xF6);
    EXPECT_EQ(b.shards[4][0], 0x9A);

    // Shard 1 gets a wrong byte and is marked absent together with parity 1; three of five shards
    // remain, which is k, so the decode must rebuild 0x02 from shards 0, 2 and parity 0.
    b.shards[1][0] = 0x55;
    const bool present[] = {true, false, true, true, false};
    ASSERT_TRUE(DecodeWith(kernel, b.pointers.data(), present, 3, 2, 1));
    EXPECT_EQ(b.shards[1][0], 0x02);
  }
}

// Vectors computed with ISA-L and with an independent model of the code:
// data byte p of shard s is (s * 31 + p * 7 + 1) & 0xFF.
TEST(ReedSolomonTest, PublishedParityVectors) {
  struct Row {
    int k, m;
    size_t len;
    const char* first;  // parity shard 0, bytes 0..7
    const char* last;   // parity shard m - 1, bytes 0..7
  };
  const Row rows[] = {
      {1, 1, 8, "01080f161d242b32", "01080f161d242b32"},
      {4, 2, 8, "56f4b05fed4e0831", "4814e46cb98120ac"},
      {10, 4, 16, "d65309429c5a9f8f", "df758583160066ff"},
      {45, 5, 1112, "127dc5b626516206", "d7424083930d63fd"},
      {48, 24, 1402, "29f3e4573b1881de", "43c959a429400f85"},
  };
  // Every row is encoded with every available kernel, so each kernel must give the same first
  // eight bytes of the first and last parity shards.
  for (const Row& row : rows) {
    for (GfKernel kernel : AvailableKernels()) {
      SCOPED_TRACE(testing::Message() << row.k << "+" << row.m << " " << GfKernelName(kernel));
      Block b(row.k, row.m, row.len);
      for (int s = 0; s < row.k; ++s) {
        for (size_t p = 0; p < row.len; ++p) b.shards[s][p] = static_cast<uint8_t>((s * 31 + p * 7 + 1) & 0xFF);
      }
      b.encode(kernel);
      EXPECT_EQ(test::Hex(b.shards[row.k].data(), 8), row.first);
      EXPECT_EQ(test::Hex(b.shards[row.k + row.m - 1].data(), 8), row.last);
    }
  }
}

TEST(ReedSolomonTest, EncodeMatchesDefinition) {
  for (auto [k, m, len] : {std::tuple{1, 1, 5}, {3, 2, 7}, {10, 4, 33}, {48, 24, 71}}) {
    Block b(k, m, len);
    b.fill(k * 100 + m);
    b.encode();
    const auto parity = DefinitionParity(b);
    for (int j = 0; j < m; ++j) EXPECT_EQ(b.shards[k + j], parity[j]) << k << "+" << m << " parity " << j;
  }
}

// Decodes with every kernel and with the reference after wiping the lost
// shards, and checks that the data comes back and nothing else changed.
void CheckPattern(const Block& original, const std::vector<bool>& presentFlags, const std::vector<GfKernel>& kernels) {
  const int k = original.k;
  const int m = original.m;
  int lostData = 0, presentParity = 0;
  for (int i = 0; i < k; ++i) lostData += presentFlags[i] ? 0 : 1;
  for (int j = 0; j < m; ++j) presentParity += presentFlags[k + j] ? 1 : 0;
  // Decoding works when the present parity shards cover the lost data shards, which is the same as
  // at least k shards present; for 4 + 2 with data 0, data 1 and parity 0 lost, 2 > 1, so failure
  // is expected.
  const bool expectOk = lostData <= presentParity;
  // std::vector<bool> has no contiguous bool storage, so the flags are copied into a plain bool
  // array for the const bool* decode interface.
  std::unique_ptr<bool[]> present(new bool[k + m]);
  for (int i = 0; i < k + m; ++i) present[i] = presentFlags[i];

  auto attempt = [&](auto decode, const char* name) {
    Block b = original;
    b.pointers.clear();
    // Without this rebuild the copy's pointers would still address the original's shards, and the
    // decode would overwrite the reference data.
    for (auto& s : b.shards) b.pointers.push_back(s.data());
    for (int i = 0; i < k + m; ++i) {
      // The lost shards are filled with 0xEE so that a decode that skips a lost shard cannot pass
      // by leaving correct bytes in place.
      if (!present[i]) std::fill(b.shards[i].begin(), b.shards[i].end(), 0xEE);
    }
    // An ASSERT failing here only returns from the lambda; callers check HasFatalFailure to stop
    // the loop.
    ASSERT_EQ(decode(b.pointers.data(), present.get()), expectOk) << name;
    if (!expectOk) return;
    for (int i = 0; i < k; ++i) ASSERT_EQ(b.shards[i], original.shards[i]) << name << " data " << i;
    for (int j = 0; j < m; ++j) {
      if (present[k + j]) {
        ASSERT_EQ(b.shards[k + j], original.shards[k + j]) << name << " parity " << j << " changed";
      } else {
        // A lost parity shard must keep its 0xEE fill, so decode rebuilds only data shards.
        ASSERT_TRUE(std::all_of(b.shards[k + j].begin(), b.shards[k + j].end(), [](uint8_t x) { return x == 0xEE; }))
            << name << " missing parity " << j << " was written";
      }
    }
  };
  attempt([&](uint8_t* const* s, const bool* p) { return DecodeReference(s, p, k, m, original.len); }, "reference");
  for (GfKernel kernel : kernels) {
    attempt([&](uint8_t* const* s, const bool* p) { return DecodeWith(kernel, s, p, k, m, original.len); },
            GfKernelName(kernel));
  }
}

TEST(ReedSolomonTest, EveryErasurePatternOfSmallBlocks) {
  const auto kernels = AvailableKernels();
  for (auto [k, m] : {std::pair{4, 2}, {6, 3}, {1, 1}, {3, 2}}) {
    Block b(k, m, 37);
    b.fill(k * 7 + m);
    b.encode();
    const int n = k + m;
    int failures = 0;
    // Bit i of the mask marks shard i as present; n is at most 9 here, so at most 512 patterns.
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
      std::vector<bool> present(n);
      for (int i = 0; i < n; ++i) present[i] = mask & (1u << i);
      SCOPED_TRACE(testing::Message() << k << "+" << m << " present mask " << mask);
      CheckPattern(b, present, kernels);
      if (HasFatalFailure()) return;
      // Fewer than k present shards is exactly the case where expectOk is false, so this counts
      // the patterns that CheckPattern expected to fail.
      if (__builtin_popcount(mask) < k) ++failures;
    }
    // Every pattern with fewer than k shards fails and every other succeeds
    // (checked inside); the count shows both kinds were met.
    EXPECT_GT(failures, 0);
  }
}

TEST(ReedSolomonTest, RandomPatternsOfLargeBlocks) {
  const auto kernels = AvailableKernels();
  std::mt19937 random(2024);
  for (auto [k, m, len] : {std::tuple{48, 24, 1402}, {45, 5, 1112}, {48, 10, 1402}, {20, 20, 3}}) {
    Block b(k, m, len);
    b.fill(static_cast<uint32_t>(k + m));
    b.encode();
    for (int round = 0; round < 25; ++round) {
      // Exactly `lost` shards missing, from 1 to m + 1 (the last fails).
      const int lost = 1 + static_cast<int>(random() % (m + 1));
      std::vector<int> order(k + m);
      for (int i = 0; i < k + m; ++i) order[i] = i;
      // Shuffling all k + m indices and taking the first `lost` chooses a uniform set of missing
      // shards, data and parity alike.
      std::shuffle(order.begin(), order.end(), random);
      std::vector<bool> present(k + m, true);
      for (int x = 0; x < lost; ++x) present[order[x]] = false;
      SCOPED_TRACE(testing::Message() << k << "+" << m << " round " << round << " lost " << lost);
      CheckPattern(b, present, kernels);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(ReedSolomonTest, MoreLossesThanParityFail) {
  for (auto [k, m] : {std::pair{3, 2}, {4, 2}, {48, 24}, {10, 0}}) {
    Block b(k, m, 16);
    b.fill(1);
    b.encode();
    // m + 1 data shards lost (or all of them when k is smaller), every parity
    // shard present.
    std::unique_ptr<bool[]> present(new bool[k + m]);
    // Shards below min(k, m + 1) are absent: for 3 + 2, all three data shards; for 48 + 24, the
    // first 25; for 10 + 0, shard 0 alone, with no parity at all to rebuild it.
    for (int i = 0; i < k + m; ++i) present[i] = i >= std::min(k, m + 1);
    EXPECT_FALSE(Decode(b.pointers.data(), present.get(), k, m, b.len)) << k << "+" << m;
    EXPECT_FALSE(DecodeReference(b.pointers.data(), present.get(), k, m, b.len)) << k << "+" << m;
  }
}

TEST(ReedSolomonTest, InvalidShapesFail) {
  std::vector<uint8_t> bytes(129 * 4);
  std::vector<uint8_t*> pointers;
  for (int i = 0; i < 129; ++i) pointers.push_back(bytes.data() + i * 4);
  bool present[129];
  std::fill(std::begin(present), std::end(present), true);
  EXPECT_FALSE(Decode(pointers.data(), present, 100, 29, 4));  // 129 shards
  EXPECT_FALSE(Decode(pointers.data(), present, 0, 2, 4));
  EXPECT_FALSE(DecodeReference(pointers.data(), present, 100, 29, 4));
  EXPECT_FALSE(DecodeReference(pointers.data(), present, 0, 2, 4));
  // With every shard present, the 128-shard shape needs no rebuilding, so it succeeds and shows
  // that 128 is within the accepted range.
  EXPECT_TRUE(Decode(pointers.data(), present, 100, 28, 4));  // 128 is allowed
}

// Every kernel against the table kernel on random shapes, lengths that are
// not a multiple of any vector width, and buffers at odd addresses; the
// bytes around each output must stay untouched.
TEST(ReedSolomonTest, KernelsMatchTableCode) {
  const auto kernels = AvailableKernels();
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    const int k = 1 + static_cast<int>(random() % 48);
    const int m = 1 + static_cast<int>(random() % 24);
    size_t len = random() % 1500;
    // Lengths 0 to 69 are all tried once, to cover the tails of every vector width.
    if (round < 70) len = static_cast<size_t>(round);  // every short length, 0 included
    // Each buffer has 80 spare bytes, and the shard starts 1 to 63 bytes in, so at least one byte
    // lies before it and at least 17 after; comparing whole rows catches writes outside the shard.
    std::vector<std::vector<uint8_t>> storage(k + m, std::vector<uint8_t>(len + 64 + 16));
    std::vector<uint8_t*> data, parity;
    for (int i = 0; i < k + m; ++i) {
      for (auto& x : storage[i]) x = static_cast<uint8_t>(random());
      const size_t offset = 1 + random() % 63;
      (i < k ? data : parity).push_back(storage[i].data() + offset);
    }
    std::vector<std::vector<uint8_t>> expected(m);
    EncodeWith(GfKernel::kTable, data.data(), k, parity.data(), m, len);
    for (int j = 0; j < m; ++j) expected[j] = storage[k + j];
    for (GfKernel kernel : kernels) {
      // The parity area is refilled with 0x5A before each kernel, so a kernel that leaves some
      // byte unwritten shows up as a mismatch.
      for (int j = 0; j < m; ++j) std::fill(parity[j], parity[j] + len, 0x5A);
      EncodeWith(kernel, data.data(), k, parity.data(), m, len);
      for (int j = 0; j < m; ++j) {
        ASSERT_EQ(storage[k + j], expected[j])
            << GfKernelName(kernel) << " k=" << k << " m=" << m << " len=" << len << " parity " << j;
      }
    }
  }
}

// More inputs than the vector kernels hold tables for: still the same bytes.
TEST(ReedSolomonTest, DotProductOverManyInputs) {
  constexpr int kInputs = 200, kRows = 3;
  constexpr size_t kLen = 77;
  std::mt19937 random(5);
  std::vector<std::vector<uint8_t>> in(kInputs, std::vector<uint8_t>(kLen));
  std::vector<const uint8_t*> inPointers;
  for (auto& v : in) {
    for (auto& b : v) b = static_cast<uint8_t>(random());
    inPointers.push_back(v.data());
  }
  // The coefficients are row-major, with row r's 200 inputs at coef[r × 200 + i], the same layout
  // the expected sum reads.
  std::vector<uint8_t> coef(kRows * kInputs);
  for (auto& c : coef) c = static_cast<uint8_t>(random());
  std::vector<uint8_t> expected(kLen);
  for (int r = 0; r < kRows; ++r) {
    std::fill(expected.begin(), expected.end(), 0);
    for (int i = 0; i < kInputs; ++i) {
      for (size_t p = 0; p < kLen; ++p) expected[p] ^= SlowMul(coef[r * kInputs + i], in[i][p]);
    }
    for (GfKernel kernel : kAllGfKernels) {
      // The outputs start as 0xAA, so a kernel that XORs into its output instead of overwriting it
      // fails.
      std::vector<std::vector<uint8_t>> out(kRows, std::vector<uint8_t>(kLen, 0xAA));
      std::vector<uint8_t*> outPointers;
      for (auto& v : out) outPointers.push_back(v.data());
      GfDotProduct(kernel, kRows, kInputs, coef.data(), inPointers.data(), outPointers.data(), kLen);
      EXPECT_EQ(out[r], expected) << GfKernelName(kernel) << " row " << r;
    }
  }
}

TEST(ReedSolomonTest, SingleParityOfSingleShardIsACopy) {
  Block b(1, 1, 100);
  b.fill(3);
  b.encode();
  // For k = 1, m = 1, the only coefficient is the inverse of (1 + 0) ^ 0 = 1, which is 1, so the
  // parity equals the data.
  EXPECT_EQ(b.shards[1], b.shards[0]);
}

TEST(ReedSolomonTest, AllDataPresentTouchesNothing) {
  Block b(5, 3, 20);
  b.fill(9);
  // Parity buffers hold garbage and are absent: decode must still succeed
  // and leave every buffer as it was.
  for (int j = 0; j < 3; ++j) std::fill(b.shards[5 + j].begin(), b.shards[5 + j].end(), 0x77);
  // The snapshot is taken after the 0x77 fill, so any write by either decode, even to the absent
  // parity, makes the shards differ.
  const Block before = b;
  const bool present[] = {true, true, true, true, true, false, false, false};
  EXPECT_TRUE(Decode(b.pointers.data(), present, 5, 3, 20));
  EXPECT_TRUE(DecodeReference(b.pointers.data(), present, 5, 3, 20));
  EXPECT_EQ(b.shards, before.shards);
}

}  // namespace
}  // namespace pl::stream::fec
