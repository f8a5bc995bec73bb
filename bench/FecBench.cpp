// The erasure code per block, in one process: the table code (the
// reference), each vector kernel the processor has, and ISA-L used as a
// careful user would: encode tables prepared once per (k, m); for a decode,
// per block, an e x e inversion over the lost columns, the decode matrix
// and its tables, then one ec_encode_data pass. Time is per block; bytes
// are the block's data bytes. Also the packetizer with parity on whole
// frames, against the same frames cut with no parity.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "stream/fec/ReedSolomon.h"
#include "stream/fec/VideoShard.h"

namespace {

using pl::stream::fec::GfKernel;

// One block's layout: k data shards and m parity shards, each len bytes long.
struct Shape {
  int k, m, len;
};

// Each shape is registered for encoding and for decoding with 1, m / 2 and m data shards lost.
const Shape kShapes[] = {{10, 2, 1200}, {45, 5, 1112}, {48, 10, 1402}, {48, 24, 1402}};

// All k + m shards start as random bytes. The encode benchmarks overwrite the parity, and the
// decode benchmarks encode first. pointers keeps the shard addresses as the raw array that the
// kernels and ISA-L take.
struct Block {
  Shape shape;
  std::vector<std::vector<uint8_t>> shards;
  std::vector<uint8_t*> pointers;

  explicit Block(Shape s) : shape(s), shards(s.k + s.m, std::vector<uint8_t>(s.len)) {
    // The seed depends only on the shape, so every benchmark of one shape sees the same bytes. For
    // 45+5 the seed is 45005.
    std::mt19937 random(static_cast<uint32_t>(s.k * 1000 + s.m));
    for (auto& shard : shards) {
      for (auto& b : shard) b = static_cast<uint8_t>(random());
    }
    for (auto& shard : shards) pointers.push_back(shard.data());
  }
  uint8_t* const* data() { return pointers.data(); }
  // The parity shards follow the k data pointers.
  uint8_t* const* parity() { return pointers.data() + shape.k; }
};

// Lost shards: the first `lost` data shards; every parity shard arrived.
std::vector<char> Present(const Shape& s, int lost) {
  std::vector<char> present(s.k + s.m, 1);
  // Data shards are lost first, since only their loss needs a rebuild. For 10+2 with lost 2,
  // shards 0 and 1 are missing and parity shards 10 and 11 are present.
  for (int i = 0; i < lost; ++i) present[i] = 0;
  return present;
}

// ISA-L's own Cauchy matrix is ours: rows k.. hold 1 / ((k + j) ^ i).
std::vector<uint8_t> IsalMatrix(const Shape& s) {
  // The matrix is (k + m) rows by k columns, row-major.
  std::vector<uint8_t> matrix(static_cast<size_t>(s.k + s.m) * s.k);
  gf_gen_cauchy1_matrix(matrix.data(), s.k + s.m, s.k);
  return matrix;
}

void Encode(benchmark::State& state, Shape s, GfKernel kernel) {
  Block b(s);
  for (auto _ : state) {
    pl::stream::fec::EncodeWith(kernel, b.data(), s.k, b.parity(), s.m, s.len);
    benchmark::ClobberMemory();
  }
  // The byte count covers data bytes only, never parity. For 10+2x1200 that is 12000 bytes per
  // iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.k * s.len);
}

void EncodeIsal(benchmark::State& state, Shape s) {
  Block b(s);
  const std::vector<uint8_t> matrix = IsalMatrix(s);
  std::vector<uint8_t> tables(32 * static_cast<size_t>(s.k) * s.m);
  // Only the m parity rows, from row k on, go into the tables. Each coefficient takes 32 table
  // bytes, which is why tables is sized 32 * k * m; the tables are built once, outside the timed
  // loop.
  ec_init_tables(s.k, s.m, const_cast<uint8_t*>(matrix.data()) + s.k * s.k, tables.data());
  for (auto _ : state) {
    ec_encode_data(s.len, s.k, s.m, tables.data(), b.pointers.data(), b.pointers.data() + s.k);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.k * s.len);
}

// The block is encoded before the loop so that the parity matches the data. Each iteration then
// rebuilds the same missing shards from the same present set.
void Decode(benchmark::State& state, Shape s, int lost, GfKernel kernel, bool reference) {
  Block b(s);
  pl::stream::fec::Encode(b.data(), s.k, b.parity(), s.m, s.len);
  const std::vector<char> flags = Present(s, lost);
  // The char flags are copied into a bool array because both decode entry points take bool flags.
  std::unique_ptr<bool[]> present(new bool[s.k + s.m]);
  for (int i = 0; i < s.k + s.m; ++i) present[i] = flags[i];
  for (auto _ : state) {
    // When reference is set, the table decode runs and kernel is not used.
    const bool ok = reference ? pl::stream::fec::DecodeReference(b.data(), present.get(), s.k, s.m, s.len)
                              : pl::stream::fec::DecodeWith(kernel, b.data(), present.get(), s.k, s.m, s.len);
    if (!ok) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.k * s.len);
}

void DecodeIsal(benchmark::State& state, Shape s, int lost) {
  Block b(s);
  const std::vector<uint8_t> matrix = IsalMatrix(s);
  pl::stream::fec::Encode(b.data(), s.k, b.parity(), s.m, s.len);
  // Shard 0 is among the lost for every lost count of 1 or more. Its bytes from before the loop
  // are checked after the decodes.
  const std::vector<uint8_t> original = b.shards[0];
  const std::vector<char> present = Present(s, lost);
  // a and inverse are e x e with e = lost, decode holds e rows of k coefficients, and tables takes
  // 32 bytes per coefficient.
  std::vector<uint8_t> a(lost * lost), inverse(lost * lost), decode(lost * s.k), tables(32 * s.k * lost);
  std::vector<uint8_t*> inputs(s.k), outputs(lost);
  std::vector<int> missing, parity;
  for (auto _ : state) {
    // Everything from here on depends on the erasure pattern, so a
    // receiver does it per block.
    missing.clear();
    parity.clear();
    for (int i = 0; i < s.k; ++i) {
      if (!present[i]) missing.push_back(i);
    }
    // One present parity shard is taken per missing data shard, in order. For 48+24 with lost 12,
    // these are parity shards 0 to 11.
    for (int j = 0; j < s.m && parity.size() < missing.size(); ++j) {
      if (present[s.k + j]) parity.push_back(j);
    }
    const int e = static_cast<int>(missing.size());
    // a is the square of the chosen parity rows restricted to the missing columns; its inverse
    // maps parity back to the missing data.
    for (int r = 0; r < e; ++r) {
      for (int c = 0; c < e; ++c) a[r * e + c] = matrix[(s.k + parity[r]) * s.k + missing[c]];
    }
    // A nonzero result means the submatrix has no inverse.
    if (gf_invert_matrix(a.data(), inverse.data(), e) != 0) {
      state.SkipWithError("singular");
      break;
    }
    int column = 0;
    // In GF(2^8), subtracting a known shard's share of a parity row is the same as adding it. So
    // each present data shard i gets, for missing shard c, the coefficient sum over r of
    // inverse[c][r] * matrix[parity r][i].
    for (int i = 0; i < s.k; ++i) {
      if (!present[i]) continue;
      inputs[column] = b.pointers[i];
      for (int c = 0; c < e; ++c) {
        uint8_t sum = 0;
        for (int r = 0; r < e; ++r) sum ^= gf_mul(inverse[c * e + r], matrix[(s.k + parity[r]) * s.k + i]);
        decode[c * s.k + column] = sum;
      }
      ++column;
    }
    // The e parity shards fill the remaining columns with the inverse entries themselves, giving
    // (k - e) + e = k inputs, as ec_encode_data expects.
    for (int r = 0; r < e; ++r, ++column) {
      inputs[column] = b.pointers[s.k + parity[r]];
      for (int c = 0; c < e; ++c) decode[c * s.k + column] = inverse[c * e + r];
    }
    // The outputs are the missing shards' own buffers, so the decode rewrites them in place.
    for (int c = 0; c < e; ++c) outputs[c] = b.pointers[missing[c]];
    ec_init_tables(s.k, e, decode.data(), tables.data());
    ec_encode_data(s.len, s.k, e, tables.data(), inputs.data(), outputs.data());
    benchmark::ClobberMemory();
  }
  if (b.shards[0] != original) state.SkipWithError("ISA-L decode gave other bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.k * s.len);
}

void Packetize(benchmark::State& state, size_t frameSize, double parity) {
  std::vector<uint8_t> frame(frameSize);
  std::mt19937 random(5);
  for (auto& b : frame) b = static_cast<uint8_t>(random());
  pl::stream::EncodedFrameInfo info;
  info.codec = 1;
  std::vector<pl::stream::Shard> shards;
  for (auto _ : state) {
    // A new frame number on every call, so no two calls packetize the same frame.
    ++info.frame;
    pl::stream::PacketizeFrame(frame.data(), frame.size(), info, parity, 1, shards, 1130);
    benchmark::DoNotOptimize(shards.data());
  }
  // This is the shard count of the last call; it is the same for every call of one frame size and
  // parity.
  state.counters["shards"] = static_cast<double>(shards.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frameSize));
}

std::string ShapeName(const Shape& s) {
  // For example, {10, 2, 1200} becomes "10+2x1200".
  return std::to_string(s.k) + "+" + std::to_string(s.m) + "x" + std::to_string(s.len);
}

int Register() {
  std::vector<GfKernel> kernels;
  for (GfKernel k : pl::stream::fec::kAllGfKernels) {
    // The table kernel is left out here because it is registered as "reference". Kernels this
    // processor lacks are skipped so that the binary still runs.
    if (k != GfKernel::kTable && pl::stream::fec::GfKernelAvailable(k)) kernels.push_back(k);
  }
  for (const Shape& s : kShapes) {
    const std::string shape = ShapeName(s);
    benchmark::RegisterBenchmark(("encode/" + shape + "/reference").c_str(), Encode, s, GfKernel::kTable);
    for (GfKernel k : kernels) {
      benchmark::RegisterBenchmark(("encode/" + shape + "/" + pl::stream::fec::GfKernelName(k)).c_str(), Encode,
                                   s, k);
    }
    benchmark::RegisterBenchmark(("encode/" + shape + "/isal").c_str(), EncodeIsal, s);
    for (int lost : {1, s.m / 2, s.m}) {
      const std::string name = "decode/" + shape + "/lost" + std::to_string(lost) + "/";
      benchmark::RegisterBenchmark((name + "reference").c_str(), Decode, s, lost, GfKernel::kTable, true);
      for (GfKernel k : kernels) {
        benchmark::RegisterBenchmark((name + pl::stream::fec::GfKernelName(k)).c_str(), Decode, s, lost, k, false);
      }
      benchmark::RegisterBenchmark((name + "isal").c_str(), DecodeIsal, s, lost);
    }
  }
  // A parity of 0.0 is the baseline of frames cut with no parity. Each name carries the kernel
  // that BestGfKernel picks.
  for (size_t size : {40'000u, 100'000u, 1'000'000u}) {
    for (double parity : {0.0, 0.1, 0.5}) {
      const std::string name = "packetize/" + std::to_string(size / 1000) + "KB/parity" +
                               std::to_string(static_cast<int>(parity * 100)) + "%/" +
                               pl::stream::fec::GfKernelName(pl::stream::fec::BestGfKernel());
      benchmark::RegisterBenchmark(name.c_str(), Packetize, size, parity);
    }
  }
  return 0;
}

// Registering during static initialization makes the benchmarks exist before BENCHMARK_MAIN's main
// parses its arguments.
const int registered = Register();

}  // namespace

BENCHMARK_MAIN();
