/*
 * Tests the master key in its three layers. First, the key is held in memory: set keeps only
 * 32-byte keys, and get returns it whole even while another thread sets it. Second, aeadSeal and
 * aeadOpen produce and read a blob laid out as a 12-byte nonce, then the ciphertext, then a
 * 16-byte tag; this is checked against a published vector and against a direct OpenSSL decryption.
 * Third, seal, open and isSealed wrap that blob in a prefixed, unpadded base64url text whose
 * additional data names the account. TearDown clears the key, because it is shared by every test
 * in the process.
 */
#include "lxc/MasterKey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/Hash.h"
#include "foundation/OpenSslPtr.h"
#include "tests/support/Hex.h"

namespace pl::lxc {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads each pair of hex digits as one byte; the loop needs i + 1 < size, so a trailing odd digit
// is dropped, e.g. "abc" gives the single byte 0xab.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(test::HexDigit(hex[i]) << 4 | test::HexDigit(hex[i + 1])));
  }
  return out;
}

// AES-256-GCM decryption done directly with OpenSSL, reading the blob as
// nonce (12) || ciphertext || tag (16); false when the tag does not verify.
bool IndependentOpen(const Bytes& key, const Bytes& blob, std::string_view aad, Bytes& plain) {
  // 28 is the 12-byte nonce plus the 16-byte tag; a shorter blob cannot hold both.
  if (blob.size() < 28) return false;
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  const size_t size = blob.size() - 28;
  // The 16 spare bytes keep the buffer non-empty, so data() + size points inside it even for an
  // empty plaintext; the buffer is trimmed back to size afterwards.
  plain.assign(size + 16, 0);
  Bytes tag(blob.end() - 16, blob.end());
  // Done in order: key and 12-byte nonce, additional data with no output buffer, ciphertext, the
  // expected tag, then Final, which checks the tag; && stops at the first failing step.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), blob.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &n, blob.data() + 12, static_cast<int>(size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + size, &n) == 1;
  plain.resize(size);
  return ok;
}

class MasterKeyTest : public ::testing::Test {
 protected:
  void TearDown() override { MasterKey::set({}); }
};

TEST_F(MasterKeyTest, SetKeepsOnlyThirtyTwoByteKeys) {
  struct Row {
    const char* name;
    size_t size;
    bool kept;
  } rows[] = {{"empty", 0, false}, {"31 bytes", 31, false}, {"32 bytes", 32, true}, {"33 bytes", 33, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A valid key is present before each call, so a row with kept == false shows that set clears
    // it rather than leaving the old one.
    MasterKey::set(Bytes(32, 0x11));  // a key present before each call
    const Bytes key = RandomBytes(row.size);
    MasterKey::set(key);
    EXPECT_EQ(MasterKey::present(), row.kept);
    EXPECT_EQ(MasterKey::get(), row.kept ? key : Bytes());
  }
}

TEST_F(MasterKeyTest, ConcurrentSetAndGetSeeWholeKeys) {
  const Bytes a(32, 0xAA), b(32, 0xBB);
  std::thread writer([&] {
    // Switches between two uniform keys 2000 times; a torn read would show a mix of 0xAA and 0xBB
    // bytes, which the reader rejects.
    for (int i = 0; i < 2000; ++i) MasterKey::set(i % 2 ? a : b);
  });
  for (int i = 0; i < 2000; ++i) {
    const Bytes seen = MasterKey::get();
    ASSERT_TRUE(seen.empty() || seen == a || seen == b);
  }
  writer.join();
}

// GCM test case 16 of the GCM paper by McGrew and Viega (AES-256, 96-bit
// IV, additional data), laid out as the blob: nonce, ciphertext, tag.
TEST_F(MasterKeyTest, OpensThePublishedVectorInTheBlobLayout) {
  const Bytes key = FromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes plain = FromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
      "b16aedf5aa0de657ba637b39");
  const Bytes aadBytes = FromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::string aad(aadBytes.begin(), aadBytes.end());
  Bytes blob = FromHex("cafebabefacedbaddecaf888");
  const Bytes ct = FromHex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
      "c5f61e6393ba7a0abcc9f662");
  const Bytes tag = FromHex("76fc6ece0f4e1768cddf8853bb2d551b");
  // Appended after the 12-byte nonce, giving 12 + 60 + 16 = 88 bytes.
  blob.insert(blob.end(), ct.begin(), ct.end());
  blob.insert(blob.end(), tag.begin(), tag.end());

  Bytes out;
  ASSERT_TRUE(MasterKey::aeadOpen(key, blob, aad, out));
  EXPECT_EQ(out, plain);
  // The same blob with other additional data must fail and leave the output empty.
  EXPECT_FALSE(MasterKey::aeadOpen(key, blob, "other", out));
  EXPECT_TRUE(out.empty());
}

TEST_F(MasterKeyTest, SealedBlobIsNonceCiphertextTag) {
  const Bytes key = RandomBytes(32);
  const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't', 0x00, 0xFF};
  Bytes blob;
  ASSERT_TRUE(MasterKey::aeadSeal(key, plain, "aad", blob));
  // 8 bytes of plaintext give 8 + 28 = 36 bytes.
  EXPECT_EQ(blob.size(), plain.size() + 28);
  Bytes opened;
  ASSERT_TRUE(IndependentOpen(key, blob, "aad", opened));
  EXPECT_EQ(opened, plain);
}

TEST_F(MasterKeyTest, SealedTextIsPrefixedBase64UrlBoundToTheAccount) {
  const Bytes key = RandomBytes(32);
  std::string text;
  ASSERT_TRUE(MasterKey::seal(key, "p@ss w0rd", "session-1", text));
  // The prefix is 12 characters, which is why the body is taken from offset 12.
  ASSERT_EQ(text.rfind("pellora-mk1:", 0), 0u);
  Bytes blob, opened;
  ASSERT_TRUE(Base64UrlDecode(text.substr(12), blob));
  // Re-encoding gives the same text only if the body used the URL alphabet without padding.
  EXPECT_EQ(text.substr(12), Base64UrlEncode(blob));  // unpadded URL alphabet
  ASSERT_TRUE(IndependentOpen(key, blob, "pellora/secret/v1/session-1", opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), "p@ss w0rd");
}

TEST_F(MasterKeyTest, EmptySecretSealsToTwentyEightBytes) {
  const Bytes key = RandomBytes(32);
  std::string text;
  ASSERT_TRUE(MasterKey::seal(key, "", "a", text));
  // An empty secret gives a 28-byte blob; unpadded base64 takes ceil(28 * 4 / 3) = 38 characters,
  // plus the 12-character prefix.
  EXPECT_EQ(text.size(), 12u + 38u);
  EXPECT_TRUE(MasterKey::isSealed(text));
  std::string out = "was here";
  // Preset so the empty result proves open wrote the output.
  ASSERT_TRUE(MasterKey::open(key, text, "a", out));
  EXPECT_EQ(out, "");
}

TEST_F(MasterKeyTest, WrongKeyOrAccountIsRefusedAndLeavesTheOutput) {
  const Bytes key = RandomBytes(32);
  std::string text;
  ASSERT_TRUE(MasterKey::seal(key, "secret", "acct", text));
  struct Row {
    const char* name;
    Bytes key;
    std::string account;
  } rows[] = {{"other key", RandomBytes(32), "acct"}, {"other account", key, "acct2"}, {"no key", {}, "acct"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = "untouched";
    EXPECT_FALSE(MasterKey::open(row.key, text, row.account, out));
    EXPECT_EQ(out, "untouched");
  }
  std::string out;
  ASSERT_TRUE(MasterKey::open(key, text, "acct", out));
  EXPECT_EQ(out, "secret");
}

TEST_F(MasterKeyTest, EveryChangedOrMissingByteFailsToOpen) {
  const Bytes key = RandomBytes(32);
  Bytes blob;
  ASSERT_TRUE(MasterKey::aeadSeal(key, Bytes{1, 2, 3, 4, 5}, "aad", blob));
  // The blob is 5 + 28 = 33 bytes; flipping one bit anywhere in the nonce, ciphertext or tag must
  // fail and empty the output.
  for (size_t i = 0; i < blob.size(); ++i) {
    Bytes changed = blob;
    changed[i] ^= 0x01;
    Bytes out = {9};
    EXPECT_FALSE(MasterKey::aeadOpen(key, changed, "aad", out)) << "byte " << i;
    EXPECT_TRUE(out.empty());
  }
  // Every cut from 0 to 32 bytes is refused, including those too short to hold a nonce and a tag.
  for (size_t len = 0; len < blob.size(); ++len) {
    Bytes cut(blob.begin(), blob.begin() + static_cast<long>(len));
    Bytes out;
    EXPECT_FALSE(MasterKey::aeadOpen(key, cut, "aad", out)) << "length " << len;
  }
  Bytes out;
  // Keys of 31 and 33 bytes are refused by open and seal alike, and `out` ends empty.
  EXPECT_FALSE(MasterKey::aeadOpen(Bytes(31, 1), blob, "aad", out));
  EXPECT_FALSE(MasterKey::aeadSeal(Bytes(33, 1), Bytes{1}, "aad", out));
  EXPECT_TRUE(out.empty());
}

TEST_F(MasterKeyTest, TwoSealsDifferAndBothOpen) {
  const Bytes key = RandomBytes(32);
  std::string a, b, out;
  ASSERT_TRUE(MasterKey::seal(key, "same", "acct", a));
  ASSERT_TRUE(MasterKey::seal(key, "same", "acct", b));
  // Each seal draws a fresh nonce, so equal inputs give different texts that both open.
  EXPECT_NE(a, b);
  ASSERT_TRUE(MasterKey::open(key, a, "acct", out));
  EXPECT_EQ(out, "same");
  ASSERT_TRUE(MasterKey::open(key, b, "acct", out));
  EXPECT_EQ(out, "same");
}

TEST_F(MasterKeyTest, TextsNotInTheSealedFormArePlain) {
  // 27 bytes encode to 36 characters and 28 to 38; only the 28-byte body reaches the minimum blob
  // size.
  const std::string body27 = Base64UrlEncode(Bytes(27, 7));
  const std::string body28 = Base64UrlEncode(Bytes(28, 7));
  struct Row {
    const char* name;
    std::string text;
    bool sealed;
  } rows[] = {
      {"plain password", "hunter2", false},
      {"prefix alone", "pellora-mk1:", false},
      {"body not base64", "pellora-mk1:***", false},
      {"body of 27 bytes", "pellora-mk1:" + body27, false},
      {"other prefix", "pellora-mk2:" + body28, false},
      {"body of 28 bytes", "pellora-mk1:" + body28, true},
  };
  const Bytes key = RandomBytes(32);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(MasterKey::isSealed(row.text), row.sealed);
    std::string out;
    if (!row.sealed) {
      // A plain text comes out as it is, with or without a key.
      ASSERT_TRUE(MasterKey::open(key, row.text, "acct", out));
      EXPECT_EQ(out, row.text);
      ASSERT_TRUE(MasterKey::open({}, row.text, "acct", out));
      EXPECT_EQ(out, row.text);
    }
  }
}

TEST_F(MasterKeyTest, WithoutAKeySecretsStayPlain) {
  std::string out;
  // The explicit length 13 keeps the NUL and the high bytes; with an empty key, seal returns the
  // secret byte for byte.
  const std::string secret("bytes \x00\xFF\x80 end", 13);
  ASSERT_TRUE(MasterKey::seal({}, secret, "acct", out));
  EXPECT_EQ(out, secret);
}

}  // namespace
}  // namespace pl::lxc
