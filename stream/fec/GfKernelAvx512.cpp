// The 64-byte kernels for AVX-512BW: split-nibble vpshufb, and with GFNI one
// gf2p8affineqb per coefficient. GFNI's own multiply instruction reduces by
// another polynomial (0x11B), so the affine form carries our field's
// multiplication as a bit matrix instead. The last partial vector uses
// masked loads and stores, so nothing outside the buffers is touched.
#include <immintrin.h>

#include "stream/fec/GfKernelInternal.h"
#include "stream/fec/GfTables.h"

#if defined(__x86_64__)

#define PL_AVX512 __attribute__((target("avx512f,avx512bw")))
#define PL_AVX512_GFNI __attribute__((target("avx512f,avx512bw,gfni")))

namespace pl::stream::fec::detail {
namespace {

constexpr int kMostRows = 8;
constexpr int kMostInputs = kMostVectorInputs;
// The zero-masking broadcast with every lane kept is the plain broadcast
// (GCC 12's unmasked form warns about its own undefined source).
constexpr __mmask16 kAll16 = 0xFFFF;

// G rows at once, their accumulators in registers; the per-coefficient
// tables are gathered once per call in input-major order.
template <int G>
PL_AVX512 void NibbleRows(int inputs, const uint8_t* coef, const uint8_t* const* in, uint8_t* const* out,
                          size_t len) {
  const GfTables& t = Tables();
  const uint8_t* tables[kMostInputs * G];
  for (int i = 0; i < inputs; ++i) {
    for (int g = 0; g < G; ++g) tables[i * G + g] = t.nibble[coef[g * inputs + i]];
  }
  const __m512i mask = _mm512_set1_epi8(0x0f);
  for (size_t pos = 0; pos < len; pos += 64) {
    const __mmask64 keep = len - pos >= 64 ? ~0ULL : (1ULL << (len - pos)) - 1;
    __m512i acc[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc[g] = _mm512_setzero_si512();
    for (int i = 0; i < inputs; ++i) {
      const __m512i x = _mm512_maskz_loadu_epi8(keep, in[i] + pos);
      const __m512i lo = _mm512_and_si512(x, mask);
      const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(x, 4), mask);
      const uint8_t* const* tp = tables + i * G;
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        const __m512i tl = _mm512_maskz_broadcast_i32x4(kAll16, _mm_load_si128(reinterpret_cast<const __m128i*>(tp[g])));
        const __m512i th = _mm512_maskz_broadcast_i32x4(kAll16, _mm_load_si128(reinterpret_cast<const __m128i*>(tp[g] + 16)));
        acc[g] = _mm512_ternarylogic_epi32(acc[g], _mm512_shuffle_epi8(tl, lo), _mm512_shuffle_epi8(th, hi), 0x96);
      }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) _mm512_mask_storeu_epi8(out[g] + pos, keep, acc[g]);
  }
}

template <int G>
PL_AVX512_GFNI void AffineRows(int inputs, const uint8_t* coef, const uint8_t* const* in, uint8_t* const* out,
                               size_t len) {
  const GfTables& t = Tables();
  uint64_t matrices[kMostInputs * G];
  for (int i = 0; i < inputs; ++i) {
    for (int g = 0; g < G; ++g) matrices[i * G + g] = t.affine[coef[g * inputs + i]];
  }
  for (size_t pos = 0; pos < len; pos += 64) {
    const __mmask64 keep = len - pos >= 64 ? ~0ULL : (1ULL << (len - pos)) - 1;
    __m512i acc[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc[g] = _mm512_setzero_si512();
    for (int i = 0; i < inputs; ++i) {
      const __m512i x = _mm512_maskz_loadu_epi8(keep, in[i] + pos);
      const uint64_t* mp = matrices + i * G;
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        const __m512i m = _mm512_set1_epi64(static_cast<long long>(mp[g]));
        acc[g] = _mm512_xor_si512(acc[g], _mm512_gf2p8affine_epi64_epi8(x, m, 0));
      }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) _mm512_mask_storeu_epi8(out[g] + pos, keep, acc[g]);
  }
}

using RowsFunction = void (*)(int, const uint8_t*, const uint8_t* const*, uint8_t* const*, size_t);

// Splits the rows into near-equal groups of at most kMostRows.
void ForGroups(const RowsFunction* byCount, int rows, int inputs, const uint8_t* coef, const uint8_t* const* in,
               uint8_t* const* out, size_t len) {
  const int groups = (rows + kMostRows - 1) / kMostRows;
  int done = 0;
  for (int g = 0; g < groups; ++g) {
    const int left = groups - g;
    const int count = (rows - done + left - 1) / left;
    byCount[count](inputs, coef + static_cast<size_t>(done) * inputs, in, out + done, len);
    done += count;
  }
}

const RowsFunction kNibble[kMostRows + 1] = {nullptr,       NibbleRows<1>, NibbleRows<2>, NibbleRows<3>, NibbleRows<4>,
                                             NibbleRows<5>, NibbleRows<6>, NibbleRows<7>, NibbleRows<8>};
const RowsFunction kAffine[kMostRows + 1] = {nullptr,       AffineRows<1>, AffineRows<2>, AffineRows<3>, AffineRows<4>,
                                             AffineRows<5>, AffineRows<6>, AffineRows<7>, AffineRows<8>};

}  // namespace

void DotProductAvx512(int rows, int inputs, const uint8_t* coef, const uint8_t* const* in, uint8_t* const* out,
                      size_t len) {
  ForGroups(kNibble, rows, inputs, coef, in, out, len);
}

void DotProductAvx512Gfni(int rows, int inputs, const uint8_t* coef, const uint8_t* const* in,
                          uint8_t* const* out, size_t len) {
  ForGroups(kAffine, rows, inputs, coef, in, out, len);
}

}  // namespace pl::stream::fec::detail

#endif
