// The systematic Cauchy Reed-Solomon erasure code of the video shards, over
// GF(2^8) with the polynomial 0x11D: parity shard j of a block with k data
// shards is the sum over i of C[j][i] x data[i], C[j][i] = Inv((k + j) ^ i).
// Any k of a block's k + m shards give back its data.
//
// Encode and Decode use the fastest kernel this processor has; the *With
// forms take a kernel, and GfKernel::kTable with DecodeReference are the
// plain table code that the vector kernels must match byte for byte.
// Stateless after the tables are built (once, thread-safe); any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/fec/GfKernel.h"

namespace pl::stream::fec {

uint8_t Mul(uint8_t a, uint8_t b);
// 0 for 0.
uint8_t Inv(uint8_t a);

// Fills the m parity buffers from the k data buffers, all `len` bytes.
// Checks no limits beyond k >= 1, m >= 1 and k + m <= 128 (outside them it
// writes nothing); callers keep to the packetizer's 48 + 24.
void Encode(const uint8_t* const* data, int k, uint8_t* const* parity, int m, size_t len);
void EncodeWith(GfKernel kernel, const uint8_t* const* data, int k, uint8_t* const* parity, int m, size_t len);

// `shards`: k data then m parity buffers of `len` bytes, each writable;
// `present`: which of them hold received bytes. Rebuilds every missing data
// shard from the first e present parity shards (e = missing data shards)
// and returns true; false when k <= 0, k + m > 128 or fewer than e parity
// shards are present. Present shards and missing parity shards are left
// alone; a missing data buffer is only written, never read.
bool Decode(uint8_t* const* shards, const bool* present, int k, int m, size_t len);
bool DecodeWith(GfKernel kernel, uint8_t* const* shards, const bool* present, int k, int m, size_t len);
// The same result by Gauss-Jordan elimination over the whole buffers (an
// e x len scratch buffer), with the product table only.
bool DecodeReference(uint8_t* const* shards, const bool* present, int k, int m, size_t len);

}  // namespace pl::stream::fec
