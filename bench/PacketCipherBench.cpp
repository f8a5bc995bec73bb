// The packet cipher's seal+open against a plain OpenSSL AES-256-GCM loop
// doing the same work with pre-keyed contexts (only the nonce changes per
// unit). "allocs/iter" counts heap allocations inside the timed loop, both
// operator new and OpenSSL's own: the data path must not allocate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "stream/PacketCipher.h"
#include "stream/PacketHeader.h"
#include "tests/support/AllocationCounter.h"

namespace {

using pl::stream::kHeaderSize;
using pl::stream::kPacketOverhead;
using pl::stream::kTagSize;

// Builds the same fixed key and salt on every call, so separately initialised ciphers and the EVP
// contexts all hold identical keying.
pl::stream::DirectionKeys BenchKeys() {
  pl::stream::DirectionKeys keys;
  for (int i = 0; i < 32; ++i) keys.key[i] = static_cast<uint8_t>(i * 13 + 5);
  keys.salt = {9, 8, 7, 6};
  return keys;
}

// Divides allocations counted since `before` by the iteration count; the label warns that the
// figure then covers operator new alone.
void ReportAllocations(benchmark::State& state, uint64_t before) {
  if (!pl::test::OpenSslAllocationsCounted()) state.SetLabel("OpenSSL allocations not counted");
  const uint64_t after = pl::test::Allocations();
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(after - before) / static_cast<double>(state.iterations()));
}

void BM_PacketCipherSealOpen(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // Both ciphers get the same keys, so the receiver can open what the sender seals.
  pl::stream::PacketCipher sender, receiver;
  std::string error;
  if (!sender.init(BenchKeys(), error) || !receiver.init(BenchKeys(), error)) {
    state.SkipWithError("init failed");
    return;
  }
  // One in-place buffer holds header, payload and tag; its capacity is passed to seal as the
  // limit.
  std::vector<uint8_t> unit(size + kPacketOverhead, 0x5A);
  pl::stream::PacketHeader header{2, 0x12345678, 0};
  // Snapshot taken after all setup, so only allocations made inside the timed loop count.
  const uint64_t before = pl::test::Allocations();
  for (auto _ : state) {
    // Incremented before writing, so the first unit carries sequence 1 and no two units share a
    // header.
    header.sequence++;
    pl::stream::WriteHeader(unit.data(), header);
    const size_t sealed = sender.seal(unit.data(), size, unit.size());
    const uint8_t* plaintext = nullptr;
    const ptrdiff_t opened = receiver.open(unit.data(), sealed, &plaintext);
    // Open must report exactly the payload length; anything else, including a failure result, ends
    // the run.
    if (opened != static_cast<ptrdiff_t>(size)) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(plaintext);
  }
  ReportAllocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The same unit layout done straight on two pre-keyed EVP contexts.
void BM_PlainEvpGcmSealOpen(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const pl::stream::DirectionKeys keys = BenchKeys();
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Cipher, then 12-byte IV length, then key: the key schedule is set once, and each unit supplies
  // only a nonce.
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(enc, nullptr, nullptr, keys.key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(dec, nullptr, nullptr, keys.key.data(), nullptr);
  std::vector<uint8_t> unit(size + kPacketOverhead, 0x5A);
  pl::stream::PacketHeader header{2, 0x12345678, 0};
  const int n = static_cast<int>(size);
  uint8_t* payload = unit.data() + kHeaderSize;
  uint8_t* tag = payload + size;
  const uint64_t before = pl::test::Allocations();
  for (auto _ : state) {
    header.sequence++;
    pl::stream::WriteHeader(unit.data(), header);
    uint8_t nonce[12];
    std::memcpy(nonce, keys.salt.data(), 4);
    // Nonce is the 4 salt bytes followed by the 8 header bytes at offset 5, which WriteHeader has
    // just rewritten.
    std::memcpy(nonce + 4, unit.data() + 5, 8);
    int out = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    // An update with a null output feeds the header as authenticated data only.
    EVP_EncryptUpdate(enc, nullptr, &out, unit.data(), static_cast<int>(kHeaderSize));
    EVP_EncryptUpdate(enc, payload, &out, payload, n);
    EVP_EncryptFinal_ex(enc, tag, &out);
    // Tag is read after Final and stored right behind the payload.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag);

    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, nullptr, &out, unit.data(), static_cast<int>(kHeaderSize));
    EVP_DecryptUpdate(dec, payload, &out, payload, n);
    // Tag must be set before DecryptFinal, which returns 1 only when it verifies.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag);
    if (EVP_DecryptFinal_ex(dec, tag, &out) != 1) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(payload);
  }
  ReportAllocations(state, before);
  // Payload bytes are counted once per iteration, though each iteration both seals and opens them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  // Reached after a failed round trip as well, since the loop only breaks.
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}

BENCHMARK(BM_PacketCipherSealOpen)->Arg(64)->Arg(1200)->Arg(16384);
BENCHMARK(BM_PlainEvpGcmSealOpen)->Arg(64)->Arg(1200)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
