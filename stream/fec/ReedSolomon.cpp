#include "stream/fec/ReedSolomon.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "stream/fec/GfTables.h"

namespace pl::stream::fec {
namespace {

constexpr int kMostShards = 128;
// With k + m <= 128 at most 64 data shards can be rebuilt at once.
constexpr int kMostLost = kMostShards / 2;

uint8_t Cauchy(const GfTables& t, int k, int j, int i) { return t.inv[static_cast<uint8_t>((k + j) ^ i)]; }

// dst ^= c x src over `len` bytes, the table way.
void MulAddRegion(const GfTables& t, uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
  if (c == 0) return;
  if (c == 1) {
    for (size_t p = 0; p < len; ++p) dst[p] ^= src[p];
    return;
  }
  const uint8_t* row = t.mul[c];
  for (size_t p = 0; p < len; ++p) dst[p] ^= row[src[p]];
}

void ScaleRegion(const GfTables& t, uint8_t* buffer, uint8_t c, size_t len) {
  const uint8_t* row = t.mul[c];
  for (size_t p = 0; p < len; ++p) buffer[p] = row[buffer[p]];
}

// The missing data shards and the parity shards chosen to rebuild them.
struct Erasures {
  std::array<int, kMostLost> lost{};
  std::array<int, kMostLost> parity{};  // parity indices j (0-based within the parity shards)
  int count = 0;
};

// Steps 1-3 shared by both decoders: false when the call cannot succeed.
bool FindErasures(const bool* present, int k, int m, Erasures& e) {
  if (k <= 0 || k + m > kMostShards) return false;
  int lost = 0;
  for (int i = 0; i < k; ++i) {
    if (!present[i]) {
      if (lost == kMostLost || lost == m) return false;  // more missing than parity shards
      e.lost[lost++] = i;
    }
  }
  e.count = lost;
  int chosen = 0;
  for (int j = 0; j < m && chosen < lost; ++j) {
    if (present[k + j]) e.parity[chosen++] = j;
  }
  return chosen == lost;
}

// The inverse of the n x n Cauchy matrix A[r][c] = 1 / (x[r] + y[c]) in
// closed form (O(n^2) instead of elimination's O(n^3)): with
// a(t) = prod_r (t + x[r]) and b(t) = prod_c (t + y[c]),
//   inverse[c][r] = a(y[c]) b(x[r]) / (a'(x[r]) b'(y[c]) (x[r] + y[c])),
// where a'(x[r]) = prod over r' != r of (x[r] + x[r']) and likewise b'.
// Every factor is non-zero: the x are distinct, the y are distinct, and no
// x equals a y. Worked in logarithms, so products are sums modulo 255.
void CauchyInverse(const GfTables& t, const int* x, const int* y, int n, uint8_t (*inverse)[kMostLost]) {
  int logAy[kMostLost], logBx[kMostLost], logAx[kMostLost], logBy[kMostLost];
  for (int i = 0; i < n; ++i) {
    int ay = 0, bx = 0, ax = 0, by = 0;
    for (int o = 0; o < n; ++o) {
      ay += t.log[y[i] ^ x[o]];
      bx += t.log[x[i] ^ y[o]];
      if (o == i) continue;
      ax += t.log[x[i] ^ x[o]];
      by += t.log[y[i] ^ y[o]];
    }
    logAy[i] = ay % 255;
    logBx[i] = bx % 255;
    logAx[i] = ax % 255;
    logBy[i] = by % 255;
  }
  for (int c = 0; c < n; ++c) {
    for (int r = 0; r < n; ++r) {
      const int e = logAy[c] + logBx[r] - logAx[r] - logBy[c] - t.log[x[r] ^ y[c]];
      inverse[c][r] = t.exp[(e % 255 + 255) % 255];
    }
  }
}

}  // namespace

uint8_t Mul(uint8_t a, uint8_t b) { return Tables().mul[a][b]; }

uint8_t Inv(uint8_t a) { return Tables().inv[a]; }

void EncodeWith(GfKernel kernel, const uint8_t* const* data, int k, uint8_t* const* parity, int m, size_t len) {
  if (k < 1 || m < 1 || k + m > kMostShards) return;
  const GfTables& t = Tables();
  std::array<uint8_t, kMostLost * kMostLost> coef;  // k x m <= 64 x 64 when k + m <= 128
  for (int j = 0; j < m; ++j) {
    for (int i = 0; i < k; ++i) coef[static_cast<size_t>(j) * k + i] = Cauchy(t, k, j, i);
  }
  GfDotProduct(kernel, m, k, coef.data(), data, parity, len);
}

void Encode(const uint8_t* const* data, int k, uint8_t* const* parity, int m, size_t len) {
  EncodeWith(BestGfKernel(), data, k, parity, m, len);
}

bool DecodeWith(GfKernel kernel, uint8_t* const* shards, const bool* present, int k, int m, size_t len) {
  Erasures e;
  if (!FindErasures(present, k, m, e)) return false;
  const int n = e.count;
  if (n == 0) return true;
  const GfTables& t = Tables();
  // The chosen parity rows over the lost columns form a Cauchy matrix
  // 1 / ((k + j) ^ i); invert it.
  int x[kMostLost];
  uint8_t inverse[kMostLost][kMostLost];
  for (int r = 0; r < n; ++r) x[r] = k + e.parity[r];
  CauchyInverse(t, x, e.lost.data(), n, inverse);

  // lost[c] = sum_r inverse[c][r] x (parity[r] - sum over present i of
  // C[r][i] x data[i]); subtraction is addition, so the rebuild is one pass
  // over the k present shards (the present data, then the chosen parity)
  // with the coefficients [inverse x C(present data) | inverse].
  const int kept = k - n;
  std::vector<uint8_t> work(static_cast<size_t>(n) * (n + 2 * kept) + static_cast<size_t>(n) * k);
  uint8_t* flatInverse = work.data();                  // n x n
  uint8_t* cauchy = flatInverse + n * n;               // n x kept
  uint8_t* product = cauchy + n * kept;                // n x kept
  uint8_t* coef = product + n * kept;                  // n x k
  std::array<const uint8_t*, kMostShards> inputs;
  std::array<uint8_t*, kMostShards> outputs;
  int column = 0;
  for (int i = 0; i < k; ++i) {
    if (!present[i]) continue;
    inputs[column] = shards[i];
    for (int r = 0; r < n; ++r) cauchy[r * kept + column] = Cauchy(t, k, e.parity[r], i);
    ++column;
  }
  if (kept > 0) {
    std::array<const uint8_t*, kMostLost> rowsIn;
    for (int r = 0; r < n; ++r) {
      std::memcpy(flatInverse + r * n, inverse[r], n);
      rowsIn[r] = cauchy + r * kept;
      outputs[r] = product + r * kept;
    }
    GfDotProduct(kernel, n, n, flatInverse, rowsIn.data(), outputs.data(), kept);
  }
  for (int c = 0; c < n; ++c) {
    if (kept > 0) std::memcpy(coef + static_cast<size_t>(c) * k, product + c * kept, kept);
    std::memcpy(coef + static_cast<size_t>(c) * k + kept, inverse[c], n);
  }
  for (int r = 0; r < n; ++r) inputs[kept + r] = shards[k + e.parity[r]];
  for (int c = 0; c < n; ++c) outputs[c] = shards[e.lost[c]];
  GfDotProduct(kernel, n, k, coef, inputs.data(), outputs.data(), len);
  return true;
}

bool Decode(uint8_t* const* shards, const bool* present, int k, int m, size_t len) {
  return DecodeWith(BestGfKernel(), shards, present, k, m, len);
}

bool DecodeReference(uint8_t* const* shards, const bool* present, int k, int m, size_t len) {
  Erasures e;
  if (!FindErasures(present, k, m, e)) return false;
  const int n = e.count;
  if (n == 0) return true;
  const GfTables& t = Tables();
  std::vector<uint8_t> scratch(static_cast<size_t>(n) * len);
  std::vector<uint8_t*> rows(n);
  uint8_t a[kMostLost][kMostLost];
  for (int r = 0; r < n; ++r) {
    rows[r] = scratch.data() + static_cast<size_t>(r) * len;
    const int j = e.parity[r];
    if (len != 0) std::memcpy(rows[r], shards[k + j], len);
    for (int i = 0; i < k; ++i) {
      if (present[i]) MulAddRegion(t, rows[r], shards[i], Cauchy(t, k, j, i), len);
    }
    for (int c = 0; c < n; ++c) a[r][c] = Cauchy(t, k, j, e.lost[c]);
  }
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    while (pivot < n && a[pivot][c] == 0) ++pivot;
    if (pivot == n) return false;  // cannot happen for a Cauchy sub-matrix
    if (pivot != c) {
      std::swap(a[pivot], a[c]);
      std::swap(rows[pivot], rows[c]);
    }
    const uint8_t scale = t.inv[a[c][c]];
    for (int x = 0; x < n; ++x) a[c][x] = t.mul[scale][a[c][x]];
    ScaleRegion(t, rows[c], scale, len);
    for (int r = 0; r < n; ++r) {
      const uint8_t f = a[r][c];
      if (r == c || f == 0) continue;
      for (int x = 0; x < n; ++x) a[r][x] ^= t.mul[f][a[c][x]];
      MulAddRegion(t, rows[r], rows[c], f, len);
    }
  }
  for (int c = 0; c < n; ++c) {
    if (len != 0) std::memcpy(shards[e.lost[c]], rows[c], len);
  }
  return true;
}

}  // namespace pl::stream::fec
