// The arithmetic tables of GF(2^8) with the reduction polynomial 0x11D and
// generator 2, built once per process on first use and read-only afterwards.
// The vector kernels take their per-coefficient forms from here too.
// Any thread; the first call builds the tables (thread-safe).
#pragma once

#include <cstdint>

namespace pl::stream::fec {

struct GfTables {
  uint8_t exp[512];        // exp[i] = 2^i; exp[i + 255] = exp[i]
  uint8_t log[256];        // log[exp[i]] = i; log[0] = 0 and never used
  uint8_t inv[256];        // inv[0] = 0
  uint8_t mul[256][256];   // mul[a][b] = a x b
  // For the split-nibble kernels: c x n for the 16 low nibbles n, then
  // c x (n << 4) for the 16 high nibbles.
  alignas(64) uint8_t nibble[256][32];
  // For the affine kernels: multiplication by c as an 8 x 8 bit matrix in
  // the row order that gf2p8affineqb reads (row of result bit i in byte 7 - i).
  alignas(64) uint64_t affine[256];
};

const GfTables& Tables();

}  // namespace pl::stream::fec
