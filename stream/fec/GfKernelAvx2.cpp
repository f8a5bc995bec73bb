// Split-nibble multiplication with AVX2: c x b = T_lo[b & 15] ^ T_hi[b >> 4],
// each 16-entry table looked up for 32 bytes at once with vpshufb.
#include <immintrin.h>

#include <cstring>

#include "stream/fec/GfKernelInternal.h"
#include "stream/fec/GfTables.h"

#if defined(__x86_64__)

// Compiles only the marked functions for AVX2, so the rest of the build keeps its baseline
// instructions.
#define PL_AVX2 __attribute__((target("avx2")))

namespace pl::stream::fec::detail {
namespace {

// Larger row counts are split into groups by DotProductAvx2.
constexpr int kMostRows = 6;  // accumulators kept in registers at once
constexpr int kMostInputs = kMostVectorInputs;

template <int G>
struct Accumulators {
  __m256i acc[G];
};

template <int G>
PL_AVX2 inline void Step(int inputs, const uint8_t* const* tables, const uint8_t* const* in, size_t pos,
                         const uint8_t* padded, Accumulators<G>& a) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) a.acc[g] = _mm256_setzero_si256();
  for (int i = 0; i < inputs; ++i) {
    // padded is set only for the tail, where each input's zero-padded copy lies 32 bytes after the
    // previous one.
    const uint8_t* source = padded ? padded + i * 32 : in[i] + pos;
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
    const __m256i lo = _mm256_and_si256(x, mask);
    // The 16-bit shift carries bits across bytes; the mask keeps each byte's high nibble only.
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), mask);
    const uint8_t* const* tp = tables + i * G;
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      // vpshufb looks up within each 128-bit lane, so the 16-entry table is copied to both lanes;
      // the aligned load needs each table 16-byte aligned.
      const __m256i tl = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(tp[g])));
      const __m256i th = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(tp[g] + 16)));
      a.acc[g] = _mm256_xor_si256(a.acc[g], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo), _mm256_shuffle_epi8(th, hi)));
    }
  }
}

template <int G>
PL_AVX2 void Rows(int inputs, const uint8_t* coef, const uint8_t* const* in, uint8_t* const* out, size_t len) {
  const GfTables& t = Tables();
  // Table pointers are gathered once per call, input-major, so Step reads them in order.
  const uint8_t* tables[kMostInputs * G];
  for (int i = 0; i < inputs; ++i) {
    for (int g = 0; g < G; ++g) tables[i * G + g] = t.nibble[coef[g * inputs + i]];
  }
  Accumulators<G> a;
  size_t pos = 0;
  for (; pos + 32 <= len; pos += 32) {
    Step<G>(inputs, tables, in, pos, nullptr, a);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[g] + pos), a.acc[g]);
  }
  if (pos == len) return;
  // The last partial vector goes through zero-padded copies, so no byte
  // outside the buffers is read or written.
  const size_t rest = len - pos;
  alignas(32) uint8_t padded[kMostInputs * 32];
  for (int i = 0; i < inputs; ++i) {
    std::memset(padded + i * 32, 0, 32);
    std::memcpy(padded + i * 32, in[i] + pos, rest);
  }
  Step<G>(inputs, tables, in, pos, padded, a);
  for (int g = 0; g < G; ++g) {
    alignas(32) uint8_t bytes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), a.acc[g]);
    std::memcpy(out[g] + pos, bytes, rest);
  }
}

using RowsFunction = void (*)(int, const uint8_t*, const uint8_t* const*, uint8_t* const*, size_t);
// Indexed by row count; entry 0 is never used.
const RowsFunction kRows[kMostRows + 1] = {nullptr, Rows<1>, Rows<2>, Rows<3>, Rows<4>, Rows<5>, Rows<6>};

}  // namespace

void DotProductAvx2(int rows, int inputs, const uint8_t* coef, const uint8_t* const* in, uint8_t* const* out,
                    size_t len) {
  // Near-equal groups of at most six, e.g. 14 rows run as 5, 5 and 4.
  const int groups = (rows + kMostRows - 1) / kMostRows;
  int done = 0;
  for (int g = 0; g < groups; ++g) {
    const int left = groups - g;
    const int count = (rows - done + left - 1) / left;
    // The coefficient rows and outputs are offset by the rows already done.
    kRows[count](inputs, coef + static_cast<size_t>(done) * inputs, in, out + done, len);
    done += count;
  }
}

}  // namespace pl::stream::fec::detail

#endif
