// ISA-L's Cauchy code is the same code: its parity must equal ours for
// every block shape the packetizer can make, with every kernel.
#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <random>
#include <vector>

#include "stream/fec/ReedSolomon.h"

namespace pl::stream::fec {
namespace {

// Each of the 48 × 24 shapes gets one random length from 1 to 200, and every available kernel is
// compared with ISA-L on it; the fixed seed makes failures repeatable.
TEST(ReedSolomonIsalTest, ParityEqualsIsalForEveryShape) {
  std::mt19937 random(11);
  std::vector<GfKernel> kernels;
  for (GfKernel k : kAllGfKernels) {
    if (GfKernelAvailable(k)) kernels.push_back(k);
  }
  for (int k = 1; k <= 48; ++k) {
    for (int m = 1; m <= 24; ++m) {
      const int len = 1 + static_cast<int>(random() % 200);
      // The rows are k data rows, then m rows for this library's parity, then m rows for ISA-L's,
      // so the check compares row k + j with row k + m + j.
      std::vector<std::vector<uint8_t>> shards(k + 2 * m, std::vector<uint8_t>(len));
      std::vector<uint8_t*> data, ours, theirs;
      for (int i = 0; i < k; ++i) {
        for (auto& b : shards[i]) b = static_cast<uint8_t>(random());
        data.push_back(shards[i].data());
      }
      for (int j = 0; j < m; ++j) {
        ours.push_back(shards[k + j].data());
        theirs.push_back(shards[k + m + j].data());
      }
      std::vector<uint8_t> matrix(static_cast<size_t>(k + m) * k);
      std::vector<uint8_t> tables(32 * static_cast<size_t>(k) * m);
      gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
      // Only the m parity rows go into the tables; they start k × k bytes in, after the identity
      // rows that gf_gen_cauchy1_matrix places first.
      ec_init_tables(k, m, matrix.data() + k * k, tables.data());
      ec_encode_data(len, k, m, tables.data(), data.data(), theirs.data());
      for (GfKernel kernel : kernels) {
        // The same parity buffers are overwritten by each kernel in turn and checked before the
        // next kernel runs.
        EncodeWith(kernel, data.data(), k, ours.data(), m, len);
        for (int j = 0; j < m; ++j) {
          ASSERT_EQ(shards[k + j], shards[k + m + j])
              << GfKernelName(kernel) << " k=" << k << " m=" << m << " len=" << len << " parity " << j;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pl::stream::fec
