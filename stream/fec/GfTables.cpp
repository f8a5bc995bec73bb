/*
 * Fills the GF(2^8) tables once: exp and log by repeated doubling reduced by 0x11D, inverses and
 * the full product table from those, then each coefficient's nibble rows and bit-matrix rows from
 * the product table. Tables hands out one function-local static that is built on the first call.
 */
#include "stream/fec/GfTables.h"

namespace pl::stream::fec {
namespace {

GfTables Build() {
  GfTables t{};
  unsigned x = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  // The second copy lets exp[log a + log b] be read directly, since that sum is at most 508.
  for (int i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
  t.inv[0] = 0;
  for (int a = 1; a < 256; ++a) t.inv[a] = t.exp[255 - t.log[a]];
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      t.mul[a][b] = (a == 0 || b == 0) ? 0 : t.exp[t.log[a] + t.log[b]];
    }
  }
  for (int c = 0; c < 256; ++c) {
    for (int n = 0; n < 16; ++n) {
      t.nibble[c][n] = t.mul[c][n];
      t.nibble[c][16 + n] = t.mul[c][n << 4];
    }
    uint64_t matrix = 0;
    for (int bit = 0; bit < 8; ++bit) {
      uint8_t row = 0;
      for (int j = 0; j < 8; ++j) row |= static_cast<uint8_t>(((t.mul[c][1u << j] >> bit) & 1u) << j);
      matrix |= static_cast<uint64_t>(row) << (8 * (7 - bit));
    }
    t.affine[c] = matrix;
  }
  return t;
}

}  // namespace

const GfTables& Tables() {
  static const GfTables tables = Build();
  return tables;
}

}  // namespace pl::stream::fec
