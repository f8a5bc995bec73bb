/*
 * Exercises EcdhKeyPair, a P-256 key pair that cannot be copied and is either generated or set
 * from a 32-byte private key. It exposes its public point as 65 uncompressed bytes and derives a
 * 32-byte shared secret from a peer's point with agree. A fixed vector pins exact points and the
 * secret, random pairs check that both sides agree, and a moved pair must keep working. Bad peer
 * points and private keys must fail and leave outputs untouched.
 */
#include "stream/EcdhKeyPair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

#include "tests/stream/HexUtil.h"

namespace pl::stream {
namespace {

using test::Hex;
using test::Unhex;

// The pair can only be moved, never copied, as GeneratedPairsAgree relies on.
static_assert(!std::is_copy_constructible_v<EcdhKeyPair>);
static_assert(!std::is_copy_assignable_v<EcdhKeyPair>);

// RFC 5903 section 8.1: 256-bit random ECP group.
constexpr char kI[] = "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433";
constexpr char kGi[] =
    "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
    "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3";
constexpr char kR[] = "c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53";
constexpr char kGr[] =
    "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
    "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab";
// Both directions of agree, initiator with kGr and responder with kGi, must yield this same value.
constexpr char kGirx[] = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";

TEST(EcdhKeyPairTest, Rfc5903Vector) {
  EcdhKeyPair initiator, responder;
  std::string error;
  ASSERT_TRUE(initiator.setPrivateKey(Unhex(kI), error)) << error;
  ASSERT_TRUE(responder.setPrivateKey(Unhex(kR), error)) << error;
  EXPECT_EQ(Hex(initiator.publicPoint), kGi);
  EXPECT_EQ(Hex(responder.publicPoint), kGr);
  std::vector<uint8_t> secret;
  ASSERT_TRUE(initiator.agree(Unhex(kGr), secret, error)) << error;
  EXPECT_EQ(Hex(secret), kGirx);
  ASSERT_TRUE(responder.agree(Unhex(kGi), secret, error)) << error;
  EXPECT_EQ(Hex(secret), kGirx);
}

// A leading 0x04 and 65 bytes mark the uncompressed encoding. Two independent generations must
// give different points and a common 32-byte secret.
TEST(EcdhKeyPairTest, GeneratedPairsAgree) {
  EcdhKeyPair a, b;
  std::string error;
  ASSERT_TRUE(a.generate(error)) << error;
  ASSERT_TRUE(b.generate(error)) << error;
  ASSERT_EQ(a.publicPoint.size(), 65u);
  EXPECT_EQ(a.publicPoint[0], 0x04);
  EXPECT_NE(a.publicPoint, b.publicPoint);
  std::vector<uint8_t> s1, s2;
  ASSERT_TRUE(a.agree(b.publicPoint, s1, error)) << error;
  ASSERT_TRUE(b.agree(a.publicPoint, s2, error)) << error;
  EXPECT_EQ(s1.size(), 32u);
  EXPECT_EQ(s1, s2);
  // A moved pair keeps working; the source is empty.
  EcdhKeyPair moved(std::move(a));
  EXPECT_FALSE(a.generated());
  EXPECT_TRUE(a.publicPoint.empty());
  ASSERT_TRUE(moved.agree(b.publicPoint, s2, error));
  EXPECT_EQ(s1, s2);
}

// agree on a pair that was never generated fails with a fixed message before looking at the peer
// point.
TEST(EcdhKeyPairTest, RefusesBadInput) {
  EcdhKeyPair empty;
  std::vector<uint8_t> secret = {1, 2, 3};
  std::string error;
  EXPECT_FALSE(empty.agree(Unhex(kGr), secret, error));
  EXPECT_EQ(error, "ECDH key pair was not generated");

  EcdhKeyPair pair;
  ASSERT_TRUE(pair.generate(error));
  std::vector<uint8_t> compressed = Unhex(kGr);
  compressed.resize(33);
  compressed[0] = 0x02;
  std::vector<uint8_t> noPrefix = Unhex(kGr);
  noPrefix.erase(noPrefix.begin());
  // The point (1, 1) has the right length and prefix but does not satisfy the curve equation, so
  // it passes the format check. The test accepts either of two messages for it.
  std::vector<uint8_t> offCurve(65, 0);
  offCurve[0] = 0x04;
  offCurve[32] = 1;  // x = 1
  offCurve[64] = 1;  // y = 1
  struct Row {
    const char* name;
    std::vector<uint8_t> point;
    std::vector<std::string> errors;
  };
  const Row rows[] = {
      {"compressed", compressed, {"peer public key is not an uncompressed P-256 point"}},
      {"64 bytes", noPrefix, {"peer public key is not an uncompressed P-256 point"}},
      {"off the curve",
       offCurve,
       {"peer public key is not a valid P-256 point", "peer public key is not on the P-256 curve"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    secret = {1, 2, 3};
    error.clear();
    EXPECT_FALSE(pair.agree(row.point, secret, error));
    EXPECT_NE(std::find(row.errors.begin(), row.errors.end(), error), row.errors.end()) << error;
    EXPECT_EQ(secret, (std::vector<uint8_t>{1, 2, 3}));  // untouched on failure
  }
}

// An all-zero key, a key at or above the group order, and a 31-byte key are all rejected. A failed
// setPrivateKey leaves the pair ungenerated with no public point.
TEST(EcdhKeyPairTest, RefusesBadPrivateKey) {
  EcdhKeyPair pair;
  std::string error;
  EXPECT_FALSE(pair.setPrivateKey(std::vector<uint8_t>(32, 0), error));
  EXPECT_FALSE(pair.setPrivateKey(std::vector<uint8_t>(32, 0xFF), error));  // above the group order
  EXPECT_FALSE(pair.setPrivateKey(std::vector<uint8_t>(31, 1), error));
  EXPECT_FALSE(pair.generated());
  EXPECT_TRUE(pair.publicPoint.empty());
}

}  // namespace
}  // namespace pl::stream
