/*
 * Tests PacketCipher, which seals a unit in place with AES-256-GCM. The 13-byte header stays clear
 * and is the additional data, the payload is encrypted where it lies, and a 16-byte tag follows
 * it, 29 bytes of overhead in all. A one-shot OpenSSL reference, itself checked against a
 * known-answer vector, confirms the nonce and layout. CipherPair keys a sender and a receiver with
 * the same direction for tests of round trips, tamper rejection, size limits, direction
 * separation, zero per-packet allocation and concurrent sealing on one cipher.
 */
#include "stream/PacketCipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "stream/KeySchedule.h"
#include "stream/PacketHeader.h"
#include "tests/stream/HexUtil.h"
#include "tests/support/AllocationCounter.h"

namespace pl::stream {
namespace {

using test::Hex;
using test::Unhex;

// One-shot AES-256-GCM with a fresh context: ciphertext then tag.
std::vector<uint8_t> ReferenceGcm(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                                  const std::vector<uint8_t>& aad, const std::vector<uint8_t>& plaintext) {
  // The calls are chained with && so the first failure skips the rest. The context is freed either
  // way, and a failure is reported but the buffer is still returned. The IV length is set before
  // the key and IV are loaded, and the additional-data update has no output buffer. The output is
  // sized plaintext + 16 so the tag lands right after the ciphertext.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(plaintext.size() + 16);
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) ADD_FAILURE() << "reference GCM failed";
  return out;
}

// McGrew and Viega, "The Galois/Counter Mode of Operation", test case 16
// (AES-256, 96-bit IV, 20 bytes of additional data).
const char kKey16[] = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const char kIv16[] = "cafebabefacedbaddecaf888";
const char kAad16[] = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
const char kPlain16[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
    "ba637b39";
const char kCipher16[] =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
    "bcc9f662";
const char kTag16[] = "76fc6ece0f4e1768cddf8853bb2d551b";

// Copies exactly 32 key and 4 salt bytes, so callers must pass at least that many.
// SealLayoutMatchesGcmKnownAnswer passes the whole 12-byte IV, of which only the first 4 bytes
// become the salt.
DirectionKeys KeysOf(const std::vector<uint8_t>& key, const std::vector<uint8_t>& salt) {
  DirectionKeys keys;
  std::memcpy(keys.key.data(), key.data(), 32);
  std::memcpy(keys.salt.data(), salt.data(), 4);
  return keys;
}

std::vector<uint8_t> Unit(const PacketHeader& header, const std::vector<uint8_t>& payload) {
  // The tag room is prefilled with 0xEE so it holds known bytes that seal must overwrite.
  std::vector<uint8_t> unit(kHeaderSize + payload.size() + kTagSize, 0xEE);
  WriteHeader(unit.data(), header);
  std::copy(payload.begin(), payload.end(), unit.begin() + kHeaderSize);
  return unit;
}

TEST(PacketCipherTest, ReferenceMatchesPublishedVector) {
  // Proves the reference against the vector before the reference is used to judge PacketCipher.
  EXPECT_EQ(Hex(ReferenceGcm(Unhex(kKey16), Unhex(kIv16), Unhex(kAad16), Unhex(kPlain16))),
            std::string(kCipher16) + kTag16);
}

// The nonce is salt || header sequence bytes and the header is the
// additional data. With salt cafebabe and sequence bytes facedbaddecaf888
// the nonce is the vector's IV, so the ciphertext must be the published one;
// the tag must equal the reference over the 13-byte header.
TEST(PacketCipherTest, SealLayoutMatchesGcmKnownAnswer) {
  const std::vector<uint8_t> iv = Unhex(kIv16);
  PacketCipher cipher;
  std::string error;
  ASSERT_TRUE(cipher.init(KeysOf(Unhex(kKey16), iv), error)) << error;
  PacketHeader header;
  header.type = 2;
  header.connId = 0x11223344;
  header.sequence = 0x88f8cadeaddbcefaULL;  // little-endian bytes fa ce db ad de ca f8 88
  std::vector<uint8_t> unit = Unit(header, Unhex(kPlain16));
  // The header puts the eight sequence bytes at offsets 5 to 12, after one type byte and four
  // connId bytes.
  ASSERT_EQ(Hex(unit.data() + 5, 8), "facedbaddecaf888");
  const size_t payload = unit.size() - kPacketOverhead;
  // On success seal returns the full unit length: header, payload and tag.
  ASSERT_EQ(cipher.seal(unit.data(), payload, unit.size()), unit.size());
  EXPECT_EQ(Hex(unit.data(), kHeaderSize), "0244332211facedbaddecaf888");  // header stays clear
  EXPECT_EQ(Hex(unit.data() + kHeaderSize, payload), kCipher16);
  const std::vector<uint8_t> aad(unit.begin(), unit.begin() + kHeaderSize);
  const std::vector<uint8_t> expected = ReferenceGcm(Unhex(kKey16), iv, aad, Unhex(kPlain16));
  EXPECT_EQ(Hex(unit.data() + kHeaderSize, payload + kTagSize), Hex(expected));

  PacketCipher receiver;
  ASSERT_TRUE(receiver.init(KeysOf(Unhex(kKey16), iv), error));
  const uint8_t* plaintext = nullptr;
  ASSERT_EQ(receiver.open(unit.data(), unit.size(), &plaintext), static_cast<ptrdiff_t>(payload));
  // open decrypts in place and points plaintext into the caller's buffer rather than a copy.
  EXPECT_EQ(plaintext, unit.data() + kHeaderSize);
  EXPECT_EQ(Hex(plaintext, payload), kPlain16);
}

class CipherPair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> secret(32, 7);
    const std::vector<uint8_t> a{1}, b{2}, c{3};
    // Both ciphers below take hostToViewer, so one opens what the other seals; viewerToHost is
    // kept for tests that need the other direction.
    keys_ = DeriveSessionKeys(secret, a, b, c);
    std::string error;
    ASSERT_TRUE(sender_.init(keys_.hostToViewer, error)) << error;
    ASSERT_TRUE(receiver_.init(keys_.hostToViewer, error)) << error;
  }
  SessionKeys keys_;
  PacketCipher sender_, receiver_;
};

TEST_F(CipherPair, RoundTripsAllSizes) {
  std::mt19937 random(1);
  // Sizes cover the empty payload, one byte, both sides of the 16-byte block, a typical 1200 and
  // 16384.
  for (size_t size : {0, 1, 15, 16, 17, 64, 1200, 16384}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> payload(size);
    for (auto& b : payload) b = static_cast<uint8_t>(random());
    // Using size + 1 as the sequence gives every unit its own nonce under the shared key.
    std::vector<uint8_t> unit = Unit({2, 9, size + 1}, payload);
    ASSERT_EQ(sender_.seal(unit.data(), size, unit.size()), size + 29);
    // Short payloads are not compared, since ciphertext equal to plaintext has a real chance
    // there.
    if (size >= 16) {
      EXPECT_NE(std::vector<uint8_t>(unit.begin() + 13, unit.begin() + 13 + size), payload);
    }
    const uint8_t* plaintext = nullptr;
    ASSERT_EQ(receiver_.open(unit.data(), unit.size(), &plaintext), static_cast<ptrdiff_t>(size));
    EXPECT_EQ(std::vector<uint8_t>(plaintext, plaintext + size), payload);
  }
}

TEST_F(CipherPair, AnyFlippedByteFailsToOpen) {
  const std::vector<uint8_t> payload = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  std::vector<uint8_t> sealed = Unit({2, 0xA1B2C3D4, 77}, payload);
  ASSERT_EQ(sender_.seal(sealed.data(), payload.size(), sealed.size()), sealed.size());
  for (size_t i = 0; i < sealed.size(); ++i) {
    // The low and high bit of every byte, in header, ciphertext and tag, are flipped in turn, and
    // every change must make open fail.
    for (uint8_t mask : {0x01, 0x80}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " mask " << int(mask));
      std::vector<uint8_t> tampered = sealed;
      tampered[i] ^= mask;
      const uint8_t* plaintext = nullptr;
      EXPECT_EQ(receiver_.open(tampered.data(), tampered.size(), &plaintext), -1);
      // Nothing unauthenticated is left behind.
      EXPECT_EQ(std::count(tampered.begin() + 13, tampered.end() - 16, 0), static_cast<long>(payload.size()));
    }
  }
  std::vector<uint8_t> intact = sealed;
  // The untouched copy still opens, so the failures came from tampering and not from the
  // receiver's state. A null plaintext pointer is accepted.
  EXPECT_EQ(receiver_.open(intact.data(), intact.size(), nullptr), static_cast<ptrdiff_t>(payload.size()));
}

TEST_F(CipherPair, TypeByteIsNotChecked) {
  // Channels with their own type bytes (the terminal channel's 0x54) share
  // the cipher.
  std::vector<uint8_t> unit = Unit({0x54, 5, 1}, {1, 2, 3});
  // 3 payload bytes plus 29 of overhead give 32.
  ASSERT_EQ(sender_.seal(unit.data(), 3, unit.size()), 32u);
  EXPECT_EQ(receiver_.open(unit.data(), unit.size(), nullptr), 3);
}

TEST_F(CipherPair, SizeLimits) {
  std::vector<uint8_t> empty = Unit({1, 1, 1}, {});
  ASSERT_EQ(empty.size(), 29u);
  ASSERT_EQ(sender_.seal(empty.data(), 0, empty.size()), 29u);
  EXPECT_EQ(receiver_.open(empty.data(), 29, nullptr), 0);
  // A unit with no payload is exactly the 29 overhead bytes and opens to 0, and one byte fewer
  // fails.
  EXPECT_EQ(receiver_.open(empty.data(), 28, nullptr), -1);

  std::vector<uint8_t> unit = Unit({2, 1, 2}, std::vector<uint8_t>(10, 0x5A));
  const std::vector<uint8_t> before = unit;
  // Sealing 10 bytes needs 39; a capacity of 38 or 5 makes seal return 0 and leave the buffer
  // unchanged.
  EXPECT_EQ(sender_.seal(unit.data(), 10, 10 + 28), 0u);
  EXPECT_EQ(sender_.seal(unit.data(), 10, 5), 0u);
  EXPECT_EQ(unit, before);
}

TEST_F(CipherPair, DirectionsDiffer) {
  PacketCipher other;
  std::string error;
  ASSERT_TRUE(other.init(keys_.viewerToHost, error));
  // The same header and payload under the two directions' keys must differ, and the hostToViewer
  // receiver must refuse viewerToHost output.
  std::vector<uint8_t> a = Unit({2, 1, 5}, {1, 2, 3, 4});
  std::vector<uint8_t> b = a;
  ASSERT_EQ(sender_.seal(a.data(), 4, a.size()), a.size());
  ASSERT_EQ(other.seal(b.data(), 4, b.size()), b.size());
  EXPECT_NE(a, b);
  EXPECT_EQ(receiver_.open(b.data(), b.size(), nullptr), -1);
}

// The data path works in the caller's buffer on contexts keyed once: after
// the first unit (which may set up lazily made state), sealing and opening
// allocate nothing, neither in C++ nor inside OpenSSL.
TEST_F(CipherPair, SealAndOpenDoNotAllocate) {
  // Without the counting allocator installed in OpenSSL, a zero count would prove nothing.
  ASSERT_TRUE(pl::test::OpenSslAllocationsCounted()) << "OpenSSL refused the counting allocator";
  // The counter does see OpenSSL's allocations: keying makes two contexts.
  const uint64_t beforeInit = pl::test::Allocations();
  PacketCipher keyed;
  std::string error;
  ASSERT_TRUE(keyed.init(keys_.viewerToHost, error)) << error;
  ASSERT_GE(pl::test::Allocations() - beforeInit, 2u);

  std::vector<uint8_t> unit(1200 + kPacketOverhead, 0x33);
  const uint8_t* plaintext = nullptr;
  auto roundTrip = [&](uint64_t sequence) {
    WriteHeader(unit.data(), {2, 9, sequence});
    return sender_.seal(unit.data(), 1200, unit.size()) == unit.size() &&
           receiver_.open(unit.data(), unit.size(), &plaintext) == 1200;
  };
  // The first round trip runs before counting so any lazily made state is not counted.
  ASSERT_TRUE(roundTrip(1));
  const uint64_t before = pl::test::Allocations();
  bool allOpened = true;
  // allOpened is accumulated so every iteration runs even after a failure; sequences 2 to 200 make
  // 199 round trips.
  for (uint64_t sequence = 2; sequence <= 200; ++sequence) allOpened = roundTrip(sequence) && allOpened;
  const uint64_t allocations = pl::test::Allocations() - before;
  EXPECT_TRUE(allOpened);
  EXPECT_EQ(allocations, 0u);
  // A unit that fails to open allocates nothing either.
  unit[20] ^= 1;
  const uint64_t beforeFailure = pl::test::Allocations();
  EXPECT_EQ(receiver_.open(unit.data(), unit.size(), &plaintext), -1);
  EXPECT_EQ(pl::test::Allocations() - beforeFailure, 0u);
}

// Without init the cipher reports itself not initialised, seal returns 0 and open returns -1.
TEST(PacketCipherTest, UninitialisedRefuses) {
  PacketCipher cipher;
  std::vector<uint8_t> unit = Unit({2, 1, 1}, {1, 2, 3});
  EXPECT_FALSE(cipher.initialised());
  EXPECT_EQ(cipher.seal(unit.data(), 3, unit.size()), 0u);
  EXPECT_EQ(cipher.open(unit.data(), unit.size(), nullptr), -1);
}

// Several threads sealing on one cipher (the stream engine's sender and its
// retransmissions): every unit must still open.
TEST_F(CipherPair, ConcurrentSealsStayIntact) {
  // Sequence t * 200 + i + 1 is unique across threads, so no nonce repeats, and each thread writes
  // only slots sequence - 1 of its own range. A failed seal empties its unit so the check below
  // reports it. Each payload byte is the sequence's low byte, which plaintext[99] confirms.
  constexpr int kThreads = 4, kUnits = 200;
  std::vector<std::vector<uint8_t>> units(kThreads * kUnits);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kUnits; ++i) {
        const uint64_t sequence = static_cast<uint64_t>(t) * kUnits + i + 1;
        std::vector<uint8_t>& unit = units[sequence - 1];
        unit = Unit({2, 1, sequence}, std::vector<uint8_t>(100, static_cast<uint8_t>(sequence)));
        if (sender_.seal(unit.data(), 100, unit.size()) != unit.size()) unit.clear();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < units.size(); ++i) {
    ASSERT_FALSE(units[i].empty()) << i;
    const uint8_t* plaintext = nullptr;
    ASSERT_EQ(receiver_.open(units[i].data(), units[i].size(), &plaintext), 100) << i;
    EXPECT_EQ(plaintext[99], static_cast<uint8_t>(i + 1));
  }
}

}  // namespace
}  // namespace pl::stream
