/*
 * Finds the processor's vector features once per process through cpuid and xgetbv, reports which
 * kernels can run, and sends a dot product to the requested kernel. The portable table kernel
 * serves any kernel that cannot run, any non-x86 build and any call with more inputs than the
 * vector kernels take.
 */
#include "stream/fec/GfKernel.h"

#include <cstring>
#include <initializer_list>

#include "stream/fec/GfKernelInternal.h"
#include "stream/fec/GfTables.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace pl::stream::fec {
namespace {

#if defined(__x86_64__)
struct CpuFeatures {
  bool avx2 = false;
  bool avx512bw = false;
  bool gfni = false;
};

CpuFeatures Detect() {
  CpuFeatures f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  // CPUID leaf 1 ECX bit 27 is OSXSAVE and bit 28 AVX; xgetbv may only run when OSXSAVE is set.
  const bool osxsave = (c >> 27) & 1;
  const bool avx = (c >> 28) & 1;
  if (!osxsave || !avx) return f;
  // The operating system must save the vector registers: YMM state (bits
  // 1-2), and for AVX-512 also the mask and upper ZMM state (bits 5-7).
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  const bool ymm = (lo & 0x6) == 0x6;
  const bool zmm = (lo & 0xE6) == 0xE6;
  if (!ymm || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
  // Leaf 7 EBX bit 5 is AVX2, bits 16 and 30 are AVX-512F and BW, and ECX bit 8 is GFNI.
  f.avx2 = (b >> 5) & 1;
  f.avx512bw = zmm && ((b >> 16) & 1) && ((b >> 30) & 1);
  f.gfni = (c >> 8) & 1;
  return f;
}

const CpuFeatures& Features() {
  // A function-local static is initialised once, even with concurrent first callers.
  static const CpuFeatures features = Detect();
  return features;
}
#endif

}  // namespace

namespace detail {

void DotProductTable(int rows, int inputs, const uint8_t* coef, const uint8_t* const* in, uint8_t* const* out,
                     size_t len) {
  const GfTables& t = Tables();
  for (int r = 0; r < rows; ++r) {
    uint8_t* o = out[r];
    // The output starts at zero so each input can be XORed in.
    std::memset(o, 0, len);
    for (int i = 0; i < inputs; ++i) {
      const uint8_t c = coef[static_cast<size_t>(r) * inputs + i];
      const uint8_t* x = in[i];
      if (c == 0) continue;
      // Coefficient 1 is the identity, so the input is XORed in 8 bytes at a time; memcpy avoids
      // unaligned access.
      if (c == 1) {
        size_t p = 0;
        for (; p + 8 <= len; p += 8) {
          uint64_t a, b;
          std::memcpy(&a, o + p, 8);
          std::memcpy(&b, x + p, 8);
          a ^= b;
          std::memcpy(o + p, &a, 8);
        }
        for (; p < len; ++p) o[p] ^= x[p];
        continue;
      }
      const uint8_t* row = t.mul[c];
      // Row c of the product table maps each byte x to c times x.
      for (size_t p = 0; p < len; ++p) o[p] ^= row[x[p]];
    }
  }
}

}  // namespace detail

bool GfKernelAvailable(GfKernel kernel) {
  switch (kernel) {
    case GfKernel::kTable:
      return true;
#if defined(__x86_64__)
    case GfKernel::kAvx2:
      return Features().avx2;
    case GfKernel::kAvx512:
      return Features().avx512bw;
    case GfKernel::kAvx512Gfni:
      return Features().avx512bw && Features().gfni;
#else
    default:
      return false;
#endif
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

GfKernel BestGfKernel() {
  static const GfKernel best = [] {
    // Tried from fastest to slowest.
    for (GfKernel k : {GfKernel::kAvx512Gfni, GfKernel::kAvx512, GfKernel::kAvx2}) {
      if (GfKernelAvailable(k)) return k;
    }
    return GfKernel::kTable;
  }();
  return best;
}

const char* GfKernelName(GfKernel kernel) {
  switch (kernel) {
    case GfKernel::kTable:
      return "table";
    case GfKernel::kAvx2:
      return "avx2";
    case GfKernel::kAvx512:
      return "avx512";
    case GfKernel::kAvx512Gfni:
      return "avx512-gfni";
  }
  return "unknown";
}

void GfDotProduct(GfKernel kernel, int rows, int inputs, const uint8_t* coef, const uint8_t* const* in,
                  uint8_t* const* out, size_t len) {
  // Nothing to compute, so no output is touched.
  if (rows <= 0 || len == 0) return;
  if (!GfKernelAvailable(kernel) || inputs > detail::kMostVectorInputs) kernel = GfKernel::kTable;
  switch (kernel) {
#if defined(__x86_64__)
    case GfKernel::kAvx2:
      return detail::DotProductAvx2(rows, inputs, coef, in, out, len);
    case GfKernel::kAvx512:
      return detail::DotProductAvx512(rows, inputs, coef, in, out, len);
    case GfKernel::kAvx512Gfni:
      return detail::DotProductAvx512Gfni(rows, inputs, coef, in, out, len);
#endif
    default:
      return detail::DotProductTable(rows, inputs, coef, in, out, len);
  }
}

}  // namespace pl::stream::fec
