/*
 * Tests SHA-256, HMAC-SHA-256, random bytes, constant-time comparison and the PBKDF2 password-hash
 * text against published vectors and against OpenSSL called separately. The stored text has the
 * form scheme$count$salt-hex$key-hex: PasswordVerify parses it and refuses bad fields, counts or
 * key lengths, and PasswordHash writes it with a fresh salt. Each digest and tag is checked
 * through every overload, so the overloads cannot drift apart.
 */
#include "foundation/Hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "tests/foundation/TestUtil.h"

namespace {

using pl::test::FromHex;
using pl::test::ToHex;
using pl::test::Text;

// FIPS 180-4 example messages (NIST CSRC "SHA256.pdf" and the long-message vectors).
TEST(Sha256, PublishedVectors) {
  struct Row {
    const char* name;
    std::string message;
    const char* digest;
  };
  const Row rows[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"one million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> bytes = Text(row.message);
    EXPECT_EQ(ToHex(pl::Sha256(std::string_view(row.message))), row.digest);
    EXPECT_EQ(ToHex(pl::Sha256(bytes)), row.digest);
    EXPECT_EQ(ToHex(pl::Sha256(row.message.data(), row.message.size())), row.digest);
  }
}

// Sha256Concat of the two halves must equal the digest of the whole message at every split,
// including splits with an empty half; two empty inputs give the empty-message digest.
TEST(Sha256, ConcatEqualsDigestOfJoinedBuffersAtEverySplit) {
  const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::vector<uint8_t> whole = pl::Sha256(std::string_view(message));
  for (size_t split = 0; split <= message.size(); ++split) {
    SCOPED_TRACE(split);
    const std::vector<uint8_t> a = Text(std::string_view(message).substr(0, split));
    const std::vector<uint8_t> b = Text(std::string_view(message).substr(split));
    EXPECT_EQ(pl::Sha256Concat(a, b), whole);
  }
  EXPECT_EQ(ToHex(pl::Sha256Concat({}, {})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// RFC 4231 section 4, test cases 1 to 7 (case 5 compares the first 128 bits).
TEST(HmacSha256, Rfc4231Cases) {
  const std::string longData =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.";
  struct Row {
    const char* name;
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char* tag;
  };
  const Row rows[] = {
      {"case 1", std::vector<uint8_t>(20, 0x0b), Text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", Text("Jefe"), Text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5 (truncated)", std::vector<uint8_t>(20, 0x0c), Text("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"case 6", std::vector<uint8_t>(131, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", std::vector<uint8_t>(131, 0xaa), Text(longData),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> tag = pl::HmacSha256(row.key, row.data.data(), row.data.size());
    ASSERT_EQ(tag.size(), 32u);
    const std::string expected = row.tag;
    // Only as many hex digits as the row lists are compared, which covers the 128-bit truncated
    // case. All three overloads must return the same 32-byte tag.
    EXPECT_EQ(ToHex(tag).substr(0, expected.size()), expected);
    EXPECT_EQ(pl::HmacSha256(row.key, row.data), tag);
    EXPECT_EQ(pl::HmacSha256(row.key, std::string_view(reinterpret_cast<const char*>(row.data.data()), row.data.size())),
              tag);
  }
}

TEST(HmacSha256, EmptyKeyAndEmptyDataMatchOpenSsl) {
  // Reference computed through OpenSSL's EVP_MAC interface, independent of the one-shot call.
  auto reference = [](const std::vector<uint8_t>& data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    // A non-null pointer with length zero, so the reference does not depend on how a null key is
    // treated.
    static const unsigned char kNoKey[1] = {0};
    EXPECT_EQ(EVP_MAC_init(ctx, kNoKey, 0, params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
    std::vector<uint8_t> out(32);
    size_t len = 0;
    EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &len, out.size()), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
  };
  EXPECT_EQ(pl::HmacSha256({}, Text("message")), reference(Text("message")));
  EXPECT_EQ(pl::HmacSha256({}, nullptr, 0), reference({}));
}

TEST(RandomBytes, LengthsAndFreshness) {
  EXPECT_TRUE(pl::RandomBytes(0).empty());
  const std::vector<uint8_t> a = pl::RandomBytes(16);
  const std::vector<uint8_t> b = pl::RandomBytes(16);
  ASSERT_EQ(a.size(), 16u);
  ASSERT_EQ(b.size(), 16u);
  // Two independent 16-byte draws match by chance with probability 2^-128.
  EXPECT_NE(a, b);
  // A large request is filled entirely, not left with its zero start bytes.
  const std::vector<uint8_t> big = pl::RandomBytes(1 << 20);
  ASSERT_EQ(big.size(), 1u << 20);
  // For 1 MiB about 4096 zero bytes are expected. The limit of 8192 fails only a buffer that was
  // left partly unfilled.
  size_t zeros = 0;
  for (uint8_t x : big) zeros += x == 0;
  EXPECT_LT(zeros, big.size() / 128);  // about 1/256 expected
}

TEST(ConstantTimeEquals, Table) {
  struct Row {
    const char* name;
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    bool equal;
  };
  const Row rows[] = {
      {"both empty", {}, {}, true},
      {"same", {1, 2, 3}, {1, 2, 3}, true},
      {"differs in first byte", {9, 2, 3}, {1, 2, 3}, false},
      {"differs in last byte", {1, 2, 3}, {1, 2, 4}, false},
      {"lengths 3 and 4", {1, 2, 3}, {1, 2, 3, 4}, false},
      {"empty and one byte", {}, {0}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pl::ConstantTimeEquals(row.a, row.b), row.equal);
    EXPECT_EQ(pl::ConstantTimeEquals(row.a.data(), row.a.size(), row.b.data(), row.b.size()), row.equal);
  }
  // Different lengths are refused before any byte is read.
  EXPECT_FALSE(pl::ConstantTimeEquals(nullptr, 3, nullptr, 4));
}

// RFC 7914 section 11, PBKDF2-HMAC-SHA-256 with dkLen 64, written by hand
// as stored password-hash texts (salt "salt" = 73616c74, "NaCl" = 4e61436c).
const char kRfc7914Key1[] =
    "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
    "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783";
const char kRfc7914Key2[] =
    "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
    "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d";

// Verification derives as many bytes as the stored key holds: 64 here, and 32 in the last check,
// whose 64 hex digits are the first 32 bytes of the same PBKDF2 output.
TEST(PasswordVerify, Rfc7914Vectors) {
  const std::string stored1 = std::string("pbkdf2_sha256$1$73616c74$") + kRfc7914Key1;
  const std::string stored2 = std::string("pbkdf2_sha256$80000$4e61436c$") + kRfc7914Key2;
  EXPECT_TRUE(pl::PasswordVerify("passwd", stored1));
  EXPECT_FALSE(pl::PasswordVerify("passwe", stored1));
  EXPECT_FALSE(pl::PasswordVerify("", stored1));
  EXPECT_TRUE(pl::PasswordVerify("Password", stored2));
  EXPECT_FALSE(pl::PasswordVerify("password", stored2));
  // The key's length sets the length derived: the first 32 bytes verify too.
  EXPECT_TRUE(pl::PasswordVerify("passwd", std::string("pbkdf2_sha256$1$73616c74$") + std::string(kRfc7914Key1, 64)));
}

// PBKDF2-HMAC-SHA-256 of "passwd" with salt "salt" and one iteration, as hex.
std::string OpensslPbkdf2Hex(size_t length) {
  std::vector<uint8_t> key(length);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC("passwd", 6, reinterpret_cast<const unsigned char*>("salt"), 4, 1, EVP_sha256(),
                              static_cast<int>(length), key.data()),
            1);
  return ToHex(key);
}

// Hex digits may be either case, with ':' allowed between pairs. The count is read leniently
// (leading blanks and '+', trailing letters), but 0, negative, empty, non-numeric, 10000001 and
// values past the int range are refused. The text needs exactly four fields and the lower-case
// scheme. A key longer than 64 bytes is refused even when correct.
TEST(PasswordVerify, StoredTextTable) {
  const std::string key = kRfc7914Key1;
  const std::string upperKey = [&] {
    std::string s = key;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  struct Row {
    const char* name;
    std::string stored;
    bool valid;
  };
  const Row rows[] = {
      {"reference", "pbkdf2_sha256$1$73616c74$" + key, true},
      {"upper-case hex", "pbkdf2_sha256$1$73616C74$" + upperKey, true},
      {"hex with separators", "pbkdf2_sha256$1$73:61:6c:74$" + key, true},
      {"count with blanks and sign", "pbkdf2_sha256$ +1$73616c74$" + key, true},
      {"count followed by letters", "pbkdf2_sha256$1x$73616c74$" + key, true},
      {"fifth field", "pbkdf2_sha256$1$73616c74$" + key + "$", false},
      {"three fields", "pbkdf2_sha256$1$73616c74" + key, false},
      {"upper-case scheme", "PBKDF2_SHA256$1$73616c74$" + key, false},
      {"other scheme", "pbkdf2_sha512$1$73616c74$" + key, false},
      {"count 0", "pbkdf2_sha256$0$73616c74$" + key, false},
      {"count x", "pbkdf2_sha256$x$73616c74$" + key, false},
      {"empty count", "pbkdf2_sha256$$73616c74$" + key, false},
      {"negative count", "pbkdf2_sha256$-1$73616c74$" + key, false},
      {"count past int range", "pbkdf2_sha256$4294967297$73616c74$" + key, false},
      {"count past the bound", "pbkdf2_sha256$10000001$73616c74$" + key, false},
      {"empty key field", "pbkdf2_sha256$1$73616c74$", false},
      {"non-hex salt", "pbkdf2_sha256$1$7361zz74$" + key, false},
      {"odd salt digits", "pbkdf2_sha256$1$73616c7$" + key, false},
      {"non-hex key", "pbkdf2_sha256$1$73616c74$" + key.substr(0, 126) + "g0", false},
      {"key of 65 bytes", "pbkdf2_sha256$1$73616c74$" + key + "00", false},
      {"correct key of 65 bytes (past the bound)", "pbkdf2_sha256$1$73616c74$" + OpensslPbkdf2Hex(65), false},
      {"correct key of 64 bytes (at the bound)", "pbkdf2_sha256$1$73616c74$" + OpensslPbkdf2Hex(64), true},
      {"empty text", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pl::PasswordVerify("passwd", row.stored), row.valid);
  }
}

TEST(PasswordVerify, CountPastTheBoundIsRefusedWithoutDeriving) {
  // Refused before any derivation: deriving a stored INT_MAX count would
  // take hours. The time bound only tells a refusal (microseconds) from a
  // derivation, and lies far from both.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pl::PasswordVerify("x", "pbkdf2_sha256$2147483647$00$" + std::string(64, '0')));
  EXPECT_FALSE(pl::PasswordVerify("x", "pbkdf2_sha256$99999999999999999999$00$" + std::string(64, '0')));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// An empty salt field is a valid empty salt, not a parse error; the reference passes a non-null
// pointer with length 0.
TEST(PasswordVerify, EmptySaltVerifiesWhenMadeWithEmptySalt) {
  std::vector<uint8_t> key(32);
  static const unsigned char kNoSalt[1] = {0};
  ASSERT_EQ(PKCS5_PBKDF2_HMAC("secret", 6, kNoSalt, 0, 1000, EVP_sha256(), 32, key.data()), 1);
  const std::string stored = "pbkdf2_sha256$1000$$" + ToHex(key);
  EXPECT_TRUE(pl::PasswordVerify("secret", stored));
  EXPECT_FALSE(pl::PasswordVerify("secreT", stored));
}

TEST(PasswordHash, FormatAndRoundTrip) {
  const std::string hash = pl::PasswordHash("correct horse");
  // "pbkdf2_sha256$200000$" is 21 characters, then 32 hex digits of a 16-byte salt, '$' at index
  // 53, and 64 hex digits of a 32-byte key from 54: 21 + 32 + 1 + 64 = 118.
  ASSERT_EQ(hash.size(), 118u);
  EXPECT_EQ(std::count(hash.begin(), hash.end(), '$'), 3);
  EXPECT_EQ(hash.rfind("pbkdf2_sha256$200000$", 0), 0u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef", 21), 53u);  // salt digits, then '$'
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef", 54), std::string::npos);

  // The key is PBKDF2 of the password under the salt the text names.
  const std::vector<uint8_t> salt = FromHex(hash.substr(21, 32));
  std::vector<uint8_t> key(32);
  ASSERT_EQ(PKCS5_PBKDF2_HMAC("correct horse", 13, salt.data(), 16, 200000, EVP_sha256(), 32, key.data()), 1);
  EXPECT_EQ(hash.substr(54), ToHex(key));

  EXPECT_TRUE(pl::PasswordVerify("correct horse", hash));
  EXPECT_FALSE(pl::PasswordVerify("correct horse ", hash));
  EXPECT_FALSE(pl::PasswordVerify("", hash));
  // A fresh salt every time.
  const std::string again = pl::PasswordHash("correct horse");
  // Two random 16-byte salts collide with negligible chance, so different salt fields show that
  // each call draws its own salt.
  EXPECT_NE(hash.substr(21, 32), again.substr(21, 32));
}

TEST(PasswordHash, EmptyPassword) {
  const std::string hash = pl::PasswordHash("");
  // An empty password still produces a full 118-character text, and that text verifies only the
  // empty password.
  EXPECT_EQ(hash.size(), 118u);
  EXPECT_TRUE(pl::PasswordVerify("", hash));
  EXPECT_FALSE(pl::PasswordVerify("a", hash));
}

}  // namespace
