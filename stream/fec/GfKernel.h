// Region arithmetic over GF(2^8) for the erasure code: one pass that computes
// several linear combinations of the same input buffers. The table kernel is
// the portable reference; the vector kernels give byte-identical results and
// are chosen at run time from what the processor offers.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pl::stream::fec {

enum class GfKernel {
  kTable,       // the product table, one byte at a time (XOR for coefficient 1)
  kAvx2,        // split-nibble pshufb on 32-byte vectors
  kAvx512,      // split-nibble vpshufb on 64-byte vectors (AVX-512BW)
  kAvx512Gfni,  // gf2p8affineqb on 64-byte vectors (AVX-512BW and GFNI)
};

inline constexpr GfKernel kAllGfKernels[] = {GfKernel::kTable, GfKernel::kAvx2, GfKernel::kAvx512,
                                             GfKernel::kAvx512Gfni};

// Whether this processor and operating system can run the kernel.
bool GfKernelAvailable(GfKernel kernel);
// The fastest available kernel (decided once per process).
GfKernel BestGfKernel();
const char* GfKernelName(GfKernel kernel);

// out[r] = sum over i < inputs of coef[r * inputs + i] x in[i], byte by byte,
// for r < rows; every buffer holds `len` bytes. No output may overlap an
// input. An unavailable kernel, or more than 128 inputs, falls back to the
// table kernel.
void GfDotProduct(GfKernel kernel, int rows, int inputs, const uint8_t* coef, const uint8_t* const* in,
                  uint8_t* const* out, size_t len);

}  // namespace pl::stream::fec
