/*
 * Checks the HKDF-SHA-256 helpers and the session key derivation built on them. HkdfExtract and
 * HkdfExpand are compared with fixed vectors and checked for their output-length limits.
 * DeriveSessionKeys is recomputed independently with OpenSSL's HKDF: the salt is the SHA-256 of a
 * fixed label followed by the three transcript strings, and each direction has its own info label.
 * Further tests require transcript order to change the keys and clear to zero the key records.
 */
#include "stream/KeySchedule.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>

#include "foundation/Error.h"
#include "tests/stream/HexUtil.h"

namespace pl::stream {
namespace {

using test::Hex;
using test::Unhex;

// Half-open range of byte values, each truncated to 8 bits, so Range(0xb0, 0x100) gives 80 bytes
// ending at 0xff.
std::vector<uint8_t> Range(int from, int to) {
  std::vector<uint8_t> out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

// Copies the bytes into a string, keeping any zeros, so byte strings can serve as HKDF info and be
// concatenated into the salt input.
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// RFC 5869 appendix A, test cases 1 to 3 (HKDF-SHA-256).
TEST(KeyScheduleTest, Rfc5869Sha256Vectors) {
  struct Row {
    const char* name;
    std::vector<uint8_t> ikm, salt, info;
    size_t length;
    const char* prk;
    const char* okm;
  };
  const Row rows[] = {
      {"case 1", std::vector<uint8_t>(22, 0x0b), Range(0x00, 0x0d), Range(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", Range(0x00, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3", std::vector<uint8_t>(22, 0x0b), {}, {}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> prk = HkdfExtract(row.salt, row.ikm);
    EXPECT_EQ(Hex(prk), row.prk);
    EXPECT_EQ(Hex(HkdfExpand(prk, Text(row.info), row.length)), row.okm);
  }
}

// An empty salt must give the same key as 32 zero bytes, the SHA-256 output length.
TEST(KeyScheduleTest, ExtractTreatsEmptySaltAsZeros) {
  const std::vector<uint8_t> ikm = Range(1, 40);
  EXPECT_EQ(HkdfExtract({}, ikm), HkdfExtract(std::vector<uint8_t>(32, 0), ikm));
}

// A length of 0 gives no bytes, and a shorter output is a prefix of a longer one with the same key
// and info. The cap is 255 × 32 = 8160 bytes; one byte more throws pl::Error.
TEST(KeyScheduleTest, ExpandLengths) {
  const std::vector<uint8_t> prk = HkdfExtract(Range(0, 16), Range(16, 48));
  EXPECT_TRUE(HkdfExpand(prk, "info", 0).empty());
  const std::vector<uint8_t> long64 = HkdfExpand(prk, "info", 64);
  const std::vector<uint8_t> short36 = HkdfExpand(prk, "info", 36);
  ASSERT_EQ(short36.size(), 36u);
  EXPECT_TRUE(std::equal(short36.begin(), short36.end(), long64.begin()));
  // 8160 bytes (255 blocks) is the most a one-byte counter can give.
  EXPECT_EQ(HkdfExpand(prk, "info", kHkdfMaxOutput).size(), 8160u);
  EXPECT_THROW(HkdfExpand(prk, "info", kHkdfMaxOutput + 1), pl::Error);
}

// The same derivation done by OpenSSL's own HKDF.
std::vector<uint8_t> OpensslHkdf(const std::vector<uint8_t>& salt, const std::vector<uint8_t>& key,
                                 const std::string& info, size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  // The digest name sits in a modifiable array because the parameter constructor takes a non-const
  // pointer. A length of 0 lets OpenSSL measure the name itself.
  char digest[] = "SHA256";
  // The OSSL_PARAM entries point into key, salt and info without copying them, so those must stay
  // alive until EVP_KDF_derive returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::vector<uint8_t> out(length);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  // On failure the zero-filled buffer is still returned, so the caller's comparison fails as well.
  if (ok != 1) ADD_FAILURE() << "OpenSSL HKDF failed";
  return out;
}

std::vector<uint8_t> Sha256Of(const std::string& text) {
  std::vector<uint8_t> out(32);
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data());
  return out;
}

// Each direction's 36 HKDF bytes are split into a 32-byte key followed by a 4-byte salt. The empty
// row checks that empty transcript parts add nothing to the salt input.
TEST(KeyScheduleTest, SessionKeysMatchOpensslHkdf) {
  struct Row {
    const char* name;
    std::vector<uint8_t> a, b, c;
  };
  const Row rows[] = {
      {"three strings", Range(0, 32), Range(100, 165), Range(10, 75)},
      {"empty transcript", {}, {}, {}},
  };
  const std::vector<uint8_t> secret = Range(200, 232);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The label and the three parts are concatenated directly, with nothing between them, before
    // hashing.
    const std::vector<uint8_t> salt = Sha256Of("pellora-stream v1" + Text(row.a) + Text(row.b) + Text(row.c));
    const std::vector<uint8_t> h2v = OpensslHkdf(salt, secret, "host to viewer", 36);
    const std::vector<uint8_t> v2h = OpensslHkdf(salt, secret, "viewer to host", 36);
    const SessionKeys keys = DeriveSessionKeys(secret, row.a, row.b, row.c);
    EXPECT_EQ(Hex(keys.hostToViewer.key) + Hex(keys.hostToViewer.salt), Hex(h2v));
    EXPECT_EQ(Hex(keys.viewerToHost.key) + Hex(keys.viewerToHost.salt), Hex(v2h));
  }
}

// Identical inputs must repeat the same keys. Swapping the second and third transcript parts must
// change the keys for both directions, and the two directions must never share a key.
TEST(KeyScheduleTest, TranscriptOrderMatters) {
  const std::vector<uint8_t> secret = Range(1, 33), a = Range(0, 32), b = Range(50, 115), c = Range(120, 185);
  const SessionKeys one = DeriveSessionKeys(secret, a, b, c);
  const SessionKeys again = DeriveSessionKeys(secret, a, b, c);
  const SessionKeys swapped = DeriveSessionKeys(secret, a, c, b);
  EXPECT_EQ(Hex(one.hostToViewer.key), Hex(again.hostToViewer.key));
  EXPECT_NE(Hex(one.hostToViewer.key), Hex(swapped.hostToViewer.key));
  EXPECT_NE(Hex(one.viewerToHost.key), Hex(swapped.viewerToHost.key));
  EXPECT_NE(Hex(one.hostToViewer.key), Hex(one.viewerToHost.key));
}

// clear keeps the record sizes but zeroes their bytes: the 32-byte key reads as 64 '0' hex digits
// and the 4-byte salt as 8.
TEST(KeyScheduleTest, KeyRecordsWipeOnClear) {
  SessionKeys keys = DeriveSessionKeys(Range(1, 33), {}, {}, {});
  keys.clear();
  EXPECT_EQ(Hex(keys.hostToViewer.key), std::string(64, '0'));
  EXPECT_EQ(Hex(keys.viewerToHost.salt), std::string(8, '0'));
}

}  // namespace
}  // namespace pl::stream
