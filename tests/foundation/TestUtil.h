// Helpers shared by the foundation tests: a fixture with a private temporary
// directory, byte and hex conversions that do not lean on the code under
// test, and P-256 keys and signatures made by OpenSSL directly.
// Test-only; each helper belongs to the test that calls it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/OpenSslPtr.h"
#include "tests/support/Hex.h"

namespace pl::test {

using Bytes = std::vector<uint8_t>;

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Hex digits of either case, two per byte, into bytes; for expectations
// written as published hex vectors.
inline Bytes FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    const int v = HexDigit(c);
    if (v >= 0) return v;
    ADD_FAILURE() << "not a hex digit in a test vector: " << c;
    return 0;
  };
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

// The whole file, or empty text when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A fresh directory under the system's temporary directory for each test,
// removed with everything in it afterwards. Fixtures that need more set-up
// call TempDirTest::SetUp() first.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pl-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

using Pkey = pl::ossl::Pkey;

// A new P-256 key pair and its public point's coordinates (32 bytes each).
struct P256Key {
  Pkey key;
  Bytes x, y;
};

inline P256Key NewP256Key() {
  P256Key k;
  k.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k.key) {
    ADD_FAILURE() << "P-256 key generation failed";
    return k;
  }
  uint8_t point[65];
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(k.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len), 1);
  EXPECT_EQ(len, sizeof point);
  k.x.assign(point + 1, point + 33);
  k.y.assign(point + 33, point + 65);
  return k;
}

// ECDSA with SHA-256 over message, DER-encoded as OpenSSL writes it.
inline Bytes SignSha256Der(EVP_PKEY* key, const Bytes& message) {
  pl::ossl::MdCtx ctx(EVP_MD_CTX_new());
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), 1);
  size_t len = 0;
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()), 1);
  sig.resize(len);
  return sig;
}

#ifdef PL_TEST_RSA_DIR
// One file of the RSA fixtures, made once with the openssl command line (see
// data/rsa/README); the folder is given to the tests that read them by
// RsaFixtures.cmake.
inline Bytes ReadRsaFixture(const char* name) {
  const std::filesystem::path path = std::filesystem::path(PL_TEST_RSA_DIR) / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The modulus and public exponent of the fixture key pub.pem, big-endian, as
// OpenSSL reads them; false when it cannot read them.
inline bool ReadRsaFixtureKey(Bytes& n, Bytes& e) {
  const Bytes pem = ReadRsaFixture("pub.pem");
  pl::ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey pkey(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  BIGNUM* rawN = nullptr;
  BIGNUM* rawE = nullptr;
  const bool ok = pkey && EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &rawN) == 1 &&
                  EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &rawE) == 1;
  const pl::ossl::Bn bn(rawN), be(rawE);
  if (!ok) return false;
  n.resize(static_cast<size_t>(BN_num_bytes(bn.get())));
  e.resize(static_cast<size_t>(BN_num_bytes(be.get())));
  BN_bn2bin(bn.get(), n.data());
  BN_bn2bin(be.get(), e.data());
  return true;
}
#endif

}  // namespace pl::test
