// The vector kernels behind GfDotProduct, each compiled for its own
// instruction set with function attributes, so the library runs on any
// x86-64 and only calls a kernel the processor has. Internal to the erasure
// code; same contract as GfDotProduct.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pl::stream::fec::detail {

// The vector kernels keep per-input tables on the stack; more inputs than
// this go to the table kernel.
inline constexpr int kMostVectorInputs = 128;

void DotProductTable(int rows, int inputs, const uint8_t* coef, const uint8_t* const* in, uint8_t* const* out,
                     size_t len);

#if defined(__x86_64__)
void DotProductAvx2(int rows, int inputs, const uint8_t* coef, const uint8_t* const* in, uint8_t* const* out,
                    size_t len);
void DotProductAvx512(int rows, int inputs, const uint8_t* coef, const uint8_t* const* in, uint8_t* const* out,
                      size_t len);
void DotProductAvx512Gfni(int rows, int inputs, const uint8_t* coef, const uint8_t* const* in,
                          uint8_t* const* out, size_t len);
#endif

}  // namespace pl::stream::fec::detail
