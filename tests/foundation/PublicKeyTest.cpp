/*
 * Tests signature checking and the JSON text form of pl::PublicKey, which holds an alg label, a
 * curve number and EC coordinates x and y, or RSA n and e. ECDSA checks use the RFC 6979 P-256,
 * P-384 and P-521 vectors, given both as raw r||s and as DER, along with hand-built DER variants
 * and fresh OpenSSL keys. RSA checks use signatures read from fixture files. Expected encodings
 * are built with OpenSSL or by hand rather than by the code under test. The text-form tests
 * compare exact JSON output and round-trip keys through DeserializePublicKey.
 */
#include "foundation/PublicKey.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "tests/foundation/TestUtil.h"

namespace {

using pl::test::Bytes;
using pl::test::FromHex;
using pl::test::NewP256Key;
using pl::test::ReadRsaFixture;
using pl::test::ReadRsaFixtureKey;
using pl::test::SignSha256Der;
using pl::test::Text;

// Minimal DER of (r, s) made by OpenSSL, independent of the code under test.
Bytes OpensslDer(const Bytes& r, const Bytes& s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 hands both BIGNUMs to sig, so ECDSA_SIG_free releases them too. BN_bin2bn reads
  // the bytes as an unsigned big-endian number.
  ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                 BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  // Called with nullptr, i2d only measures. The second call writes the bytes and advances p,
  // adding the 00 byte that a value with its top bit set needs.
  const int len = i2d_ECDSA_SIG(sig, nullptr);
  Bytes der(static_cast<size_t>(len));
  uint8_t* p = der.data();
  i2d_ECDSA_SIG(sig, &p);
  ECDSA_SIG_free(sig);
  return der;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// One DER INTEGER with the given content bytes, short-form length.
Bytes DerInt(const Bytes& content) {
  // Short-form length: a single byte holds the content size, which DER allows only up to 127.
  Bytes out = {0x02, static_cast<uint8_t>(content.size())};
  return Concat(out, content);
}

// The same short form for a SEQUENCE, tag 0x30.
Bytes DerSeq(const Bytes& body) {
  Bytes out = {0x30, static_cast<uint8_t>(body.size())};
  return Concat(out, body);
}

// RFC 6979 appendix A.2.5 to A.2.7: the public keys and the published (r, s)
// for "sample" and "test", each curve with the digest that goes with it.
struct Rfc6979 {
  const char* name;
  // Curve number: 1, 2 and 3 stand for P-256, P-384 and P-521 in the table below.
  int crv;
  const char* ux;
  const char* uy;
  const char* message;
  const char* r;
  const char* s;
};

// Each curve's public key is shared by its "sample" and "test" vectors.
constexpr const char* kP256X = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
constexpr const char* kP256Y = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
constexpr const char* kP384X =
    "EC3A4E415B4E19A4568618029F427FA5DA9A8BC4AE92E02E06AAE5286B300C64DEF8F0EA9055866064A254515480BC13";
constexpr const char* kP384Y =
    "8015D9B72D7D57244EA8EF9AC0C621896708A59367F9DFB9F54CA84B3F1C9DB1288B231C3AE0D4FE7344FD2533264720";
constexpr const char* kP521X =
    "01894550D0785932E00EAA23B694F213F8C3121F86DC97A04E5A7167DB4E5BCD371123D46E45DB6B5D5370A7F20FB633155D38FFA1"
    "6D2BD761DCAC474B9A2F5023A4";
constexpr const char* kP521Y =
    "00493101C962CD4D2FDDF782285E64584139C2F91B47F87FF82354D6630F746A28A0DB25741B5B34A828008B22ACC23F924FAAFBD4"
    "D33F81EA66956DFEAA2BFDFCF5";

const Rfc6979 kVectors[] = {
    {"P-256 SHA-256 sample", 1, kP256X, kP256Y, "sample",
     "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
     "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {"P-256 SHA-256 test", 1, kP256X, kP256Y, "test",
     "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
     "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    {"P-384 SHA-384 sample", 2, kP384X, kP384Y, "sample",
     "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE46",
     "99EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8"},
    {"P-384 SHA-384 test", 2, kP384X, kP384Y, "test",
     "8203B63D3C853E8D77227FB377BCF7B7B772E97892A80F36AB775D509D7A5FEB0542A7F0812998DA8F1DD3CA3CF023DB",
     "DDD0760448D42D8A43AF45AF836FCE4DE8BE06B485E9B61B827C2F13173923E06A739F040649A667BF3B828246BAA5A5"},
    {"P-521 SHA-512 sample", 3, kP521X, kP521Y, "sample",
     "00C328FAFCBD79DD77850370C46325D987CB525569FB63C5D3BC53950E6D4C5F174E25A1EE9017B5D450606ADD152B534931D7D4"
     "E8455CC91F9B15BF05EC36E377FA",
     "00617CCE7CF5064806C467F678D3B4080D6F1CC50AF26CA209417308281B68AF282623EAA63E5B5C0723D8B8C37FF0777B1A20F8"
     "CCB1DCCC43997F1EE0E44DA4A67A"},
    {"P-521 SHA-512 test", 3, kP521X, kP521Y, "test",
     "013E99020ABF5CEE7525D16B69B229652AB6BDF2AFFCAEF38773B4B7D08725F10CDB93482FDCC54EDCEE91ECA4166B2A7C6265EF"
     "0CE2BD7051B7CEF945BABD47EE6D",
     "01FBD0013C674AA79CB39849527916CE301C66EA7CE8B80682786AD60F98F7E78A19CA69EFF5C57400E3B3A0AD66CE0978214D13"
     "BAF4E9AC60752F7B155E2DE4DCE3"},
};

// Builds an EC key from hex coordinates. alg defaults to -7, the ES256 label.
pl::PublicKey EcKey(int crv, const char* x, const char* y, int alg = -7) {
  pl::PublicKey key;
  key.alg = alg;
  key.crv = crv;
  key.x = FromHex(x);
  key.y = FromHex(y);
  return key;
}

TEST(PublicKey, Rfc6979VectorsRawAndDer) {
  for (const Rfc6979& v : kVectors) {
    SCOPED_TRACE(v.name);
    // Each curve gets its own label (-7, -35 or -36), although the next test shows that for EC
    // keys the curve alone picks the digest.
    const pl::PublicKey key = EcKey(v.crv, v.ux, v.uy, v.crv == 1 ? -7 : v.crv == 2 ? -35 : -36);
    const Bytes r = FromHex(v.r);
    const Bytes s = FromHex(v.s);
    const Bytes message = Text(v.message);
    // raw is r then s, each padded to the curve's size of 32, 48 or 66 bytes, which gives 64, 96
    // or 132 bytes in all.
    const Bytes raw = Concat(r, s);
    const Bytes der = OpensslDer(r, s);
    EXPECT_TRUE(pl::VerifySignature(key, message, raw));
    EXPECT_TRUE(pl::VerifySignature(key, message, der));

    // The other message, a swapped pair and a changed s all fail.
    const Bytes other = Text(std::string(v.message) == "sample" ? "test" : "sample");
    EXPECT_FALSE(pl::VerifySignature(key, other, raw));
    EXPECT_FALSE(pl::VerifySignature(key, other, der));
    // Swapping r and s keeps the size but not the values.
    EXPECT_FALSE(pl::VerifySignature(key, message, Concat(s, r)));
    Bytes bent = raw;
    // Flips the lowest bit of s.
    bent.back() ^= 0x01;
    EXPECT_FALSE(pl::VerifySignature(key, message, bent));

    // A signature of the wrong size for the curve is neither DER nor raw.
    Bytes shortRaw(raw.begin(), raw.end() - 1);
    EXPECT_FALSE(pl::VerifySignature(key, message, shortRaw));
    EXPECT_FALSE(pl::VerifySignature(key, message, Concat(raw, {0x00})));
    // DER with one trailing byte: its lengths no longer fit.
    EXPECT_FALSE(pl::VerifySignature(key, message, Concat(der, {0x00})));
  }
}

// The same vector under a different curve number: the curve chooses the
// digest and group, so nothing verifies.
TEST(PublicKey, CurveChoosesGroupAndDigest) {
  // Under crv 1, every alg label except -8 verifies the P-256 pair. Every other curve number
  // fails.
  const Rfc6979& v = kVectors[0];
  const Bytes raw = Concat(FromHex(v.r), FromHex(v.s));
  const Bytes message = Text(v.message);
  // Any algorithm label but EdDSA still checks ECDSA with SHA-256 on P-256.
  for (int alg : {-7, -35, -36, -257, 0, 12345}) {
    SCOPED_TRACE(alg);
    EXPECT_TRUE(pl::VerifySignature(EcKey(1, v.ux, v.uy, alg), message, raw));
  }
  EXPECT_FALSE(pl::VerifySignature(EcKey(1, v.ux, v.uy, -8), message, raw));
  // 2 and 3 name real curves of other sizes, while 0, 4 and -1 name none; none of them verifies
  // the P-256 pair.
  for (int crv : {0, 2, 3, 4, -1}) {
    SCOPED_TRACE(crv);
    EXPECT_FALSE(pl::VerifySignature(EcKey(crv, v.ux, v.uy), message, raw));
  }
}

TEST(PublicKey, DerForms) {
  const Rfc6979& v = kVectors[0];
  const pl::PublicKey key = EcKey(1, v.ux, v.uy);
  const Bytes message = Text(v.message);
  const Bytes r = FromHex(v.r);
  const Bytes s = FromHex(v.s);
  // r and s have their top bit set, so minimal DER prefixes each with 00.
  const Bytes r0 = Concat({0x00}, r);
  const Bytes s0 = Concat({0x00}, s);

  // Each 33-byte body encodes as a 35-byte INTEGER, so the sequence body is 70 bytes (0x46), the
  // length the long-form rows spell out. Reading accepts extra leading zeros, INTEGERs without a
  // sign byte, and lengths in 0x81 or 0x82 form. It rejects a 0x83 length, long-form INTEGER
  // lengths, an r wider than the curve, an empty INTEGER, a missing s, stray bytes and a wrong
  // tag.
  const struct {
    const char* name;
    Bytes signature;
    bool verifies;
  } rows[] = {
      {"minimal", DerSeq(Concat(DerInt(r0), DerInt(s0))), true},
      {"extra leading zero in r", DerSeq(Concat(DerInt(Concat({0x00}, r0)), DerInt(s0))), true},
      {"no sign byte (negative INTEGERs)", DerSeq(Concat(DerInt(r), DerInt(s))), true},
      {"sequence length in 0x81 form", Concat({0x30, 0x81, 0x46}, Concat(DerInt(r0), DerInt(s0))), true},
      {"sequence length in 0x82 form", Concat({0x30, 0x82, 0x00, 0x46}, Concat(DerInt(r0), DerInt(s0))), true},
      {"sequence length in 0x83 form", Concat({0x30, 0x83, 0x00, 0x00, 0x46}, Concat(DerInt(r0), DerInt(s0))), false},
      {"INTEGER with long-form length", DerSeq(Concat(Concat({0x02, 0x81, 0x21}, r0), DerInt(s0))), false},
      {"r longer than the curve", DerSeq(Concat(DerInt(Concat({0x01}, r)), DerInt(s0))), false},
      {"empty INTEGER", DerSeq(Concat(Bytes{0x02, 0x00}, DerInt(s0))), false},
      {"s missing", DerSeq(DerInt(r0)), false},
      {"bytes after s inside the sequence", DerSeq(Concat(Concat(DerInt(r0), DerInt(s0)), {0x00})), false},
      {"wrong INTEGER tag", DerSeq(Concat(Concat({0x03, 0x21}, r0), DerInt(s0))), false},
      {"sequence length one short", Concat({0x30, 0x45}, Concat(DerInt(r0), DerInt(s0))), false},
      {"empty", Bytes{}, false},
      {"lone sequence tag", Bytes{0x30}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pl::VerifySignature(key, message, row.signature), row.verifies);
  }
}

// Test-time keys and signatures from OpenSSL directly.
pl::PublicKey PublicOf(const pl::test::P256Key& k) {
  // Sets only crv, x and y; alg keeps PublicKey's default.
  pl::PublicKey key;
  key.crv = 1;
  key.x = k.x;
  key.y = k.y;
  return key;
}

// Turns an OpenSSL DER signature into raw form: r and s, each left-padded with zeros to size
// bytes. d2i advances p past what it read.
Bytes DerToRawWithOpenssl(const Bytes& der, size_t size) {
  const uint8_t* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  Bytes raw(2 * size);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), static_cast<int>(size));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + size, static_cast<int>(size));
  ECDSA_SIG_free(sig);
  return raw;
}

// A raw r||s whose first byte happens to be 0x30 looks like the start of a
// DER sequence; when the DER reading fails it is still taken as raw.
TEST(PublicKey, RawSignatureThatLooksLikeDer) {
  const pl::test::P256Key k = NewP256Key();
  ASSERT_TRUE(k.key);
  const pl::PublicKey key = PublicOf(k);
  const Bytes message = Text("raw that starts like DER");
  Bytes raw;
  // Signs again until the raw form begins with 0x30, the DER SEQUENCE tag, which here is r's top
  // byte. The ASSERT after the loop fails the test if 20000 tries never reach it.
  for (int i = 0; i < 20000 && (raw.empty() || raw[0] != 0x30); ++i) {
    raw = DerToRawWithOpenssl(SignSha256Der(k.key.get(), message), 32);
  }
  ASSERT_EQ(raw[0], 0x30);
  EXPECT_TRUE(pl::VerifySignature(key, message, raw));
}

// A key whose x starts with a zero byte still verifies when that byte is dropped. A coordinate
// longer than the curve, even by a leading zero, an empty y, a changed y, the point (0, 0) and an
// empty key all fail.
TEST(PublicKey, CoordinateLengths) {
  // A key whose x begins with a zero byte, as an encoder that drops leading
  // zeros would hand it over.
  pl::test::P256Key k;
  pl::PublicKey key;
  // Makes new keys until x's first byte is zero; the ASSERT below fails the test if none turns up.
  for (int i = 0; i < 20000; ++i) {
    k = NewP256Key();
    key = PublicOf(k);
    if (key.x[0] == 0) break;
  }
  ASSERT_EQ(key.x[0], 0);
  const Bytes message = Text("short coordinate");
  const Bytes der = SignSha256Der(k.key.get(), message);

  pl::PublicKey shortX = key;
  shortX.x.erase(shortX.x.begin());
  EXPECT_TRUE(pl::VerifySignature(key, message, der));
  EXPECT_TRUE(pl::VerifySignature(shortX, message, der));

  const Rfc6979& v = kVectors[0];
  const Bytes raw = Concat(FromHex(v.r), FromHex(v.s));
  const Bytes vmsg = Text(v.message);
  pl::PublicKey longX = EcKey(1, v.ux, v.uy);
  longX.x.insert(longX.x.begin(), 0x00);
  EXPECT_FALSE(pl::VerifySignature(longX, vmsg, raw));
  pl::PublicKey longY = EcKey(1, v.ux, v.uy);
  longY.y.insert(longY.y.begin(), 0x00);
  EXPECT_FALSE(pl::VerifySignature(longY, vmsg, raw));
  pl::PublicKey noY = EcKey(1, v.ux, v.uy);
  noY.y.clear();
  EXPECT_FALSE(pl::VerifySignature(noY, vmsg, raw));
  pl::PublicKey offCurve = EcKey(1, v.ux, v.uy);
  offCurve.y.back() ^= 0x01;
  EXPECT_FALSE(pl::VerifySignature(offCurve, vmsg, raw));
  pl::PublicKey zeroPoint = EcKey(1, v.ux, v.uy);
  zeroPoint.x.assign(32, 0);
  zeroPoint.y.assign(32, 0);
  EXPECT_FALSE(pl::VerifySignature(zeroPoint, vmsg, raw));
  EXPECT_FALSE(pl::VerifySignature(pl::PublicKey(), vmsg, raw));
}

// Returns the RSA fixture key with the given alg. A failed read is reported through EXPECT_TRUE,
// and the key is still returned.
pl::PublicKey RsaFixtureKey(int alg) {
  pl::PublicKey key;
  key.alg = alg;
  EXPECT_TRUE(ReadRsaFixtureKey(key.n, key.e));
  return key;
}

// The alg label chooses padding and digest. -257, -258 and -259 are PKCS#1 v1.5 with SHA-256,
// SHA-384 and SHA-512. -37 is PSS with SHA-256, and per the rows it accepts only a 32-byte salt. A
// signature checked under another label fails, and so do labels meant for EC or EdDSA keys.
TEST(PublicKey, RsaFixtures) {
  const Bytes message = ReadRsaFixture("message.txt");
  ASSERT_EQ(message, Text("sample"));
  const Bytes rs256 = ReadRsaFixture("rs256.sig");
  const Bytes rs384 = ReadRsaFixture("rs384.sig");
  const Bytes rs512 = ReadRsaFixture("rs512.sig");
  const Bytes ps256 = ReadRsaFixture("ps256.sig");
  const Bytes ps256SaltMax = ReadRsaFixture("ps256-saltmax.sig");
  // An RSA signature is as long as its modulus, so 256 bytes means a 2048-bit fixture key.
  ASSERT_EQ(rs256.size(), 256u);

  const struct {
    const char* name;
    int alg;
    // Holds references to the locals above, so the table must not outlive them.
    const Bytes& signature;
    bool verifies;
  } rows[] = {
      {"RS256", -257, rs256, true},
      {"RS384", -258, rs384, true},
      {"RS512", -259, rs512, true},
      {"PS256", -37, ps256, true},
      {"PS256 signature under RS256", -257, ps256, false},
      {"RS256 signature under PS256", -37, rs256, false},
      {"RS384 signature under RS256", -257, rs384, false},
      {"PSS with a salt other than 32", -37, ps256SaltMax, false},
      {"RSA key labelled ES256", -7, rs256, false},
      {"RSA key labelled EdDSA", -8, rs256, false},
      {"RSA key labelled PS384", -38, ps256, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const pl::PublicKey key = RsaFixtureKey(row.alg);
    EXPECT_EQ(pl::VerifySignature(key, message, row.signature), row.verifies);
  }

  const pl::PublicKey key = RsaFixtureKey(-257);
  // A message that differs in its last letter, a bit flipped in byte 100, a signature one byte
  // short and an empty signature all fail.
  EXPECT_FALSE(pl::VerifySignature(key, Text("samplf"), rs256));
  Bytes bent = rs256;
  bent[100] ^= 0x40;
  EXPECT_FALSE(pl::VerifySignature(key, message, bent));
  EXPECT_FALSE(pl::VerifySignature(key, message, Bytes(rs256.begin(), rs256.end() - 1)));
  EXPECT_FALSE(pl::VerifySignature(key, message, Bytes{}));
  // A key without e, or with one bit of n's last byte flipped, verifies nothing.
  pl::PublicKey noE = key;
  noE.e.clear();
  EXPECT_FALSE(pl::VerifySignature(noE, message, rs256));
  pl::PublicKey otherN = key;
  otherN.n.back() ^= 0x02;
  EXPECT_FALSE(pl::VerifySignature(otherN, message, rs256));
}

// The text form is JSON with members alg, kty, crv, x and y in that order, and x and y written as
// unpadded Base64url.
TEST(PublicKey, TextFormOfP256Key) {
  const pl::PublicKey key = EcKey(1, kP256X, kP256Y);
  const std::string text = pl::SerializePublicKey(key);
  // Written by hand from the RFC 6979 key with an independent Base64url.
  EXPECT_EQ(text,
            "{\"alg\":-7,\"kty\":\"EC2\",\"crv\":1,"
            "\"x\":\"YP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Y\","
            "\"y\":\"eQP-EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIpk\"}");
  // Each 32-byte coordinate takes 43 Base64url characters (32 times 4 divided by 3, rounded up),
  // and there is no padding.
  EXPECT_EQ(text.size(), 130u);
  pl::PublicKey back;
  ASSERT_TRUE(pl::DeserializePublicKey(text, back));
  EXPECT_EQ(back, key);
}

// An RSA key writes kty "RSA" followed by n, and a P-521 key labelled -36 survives the round trip.
// A key with no material writes only its alg, and reading that text back fails.
TEST(PublicKey, TextFormRoundTrips) {
  const pl::PublicKey rsa = RsaFixtureKey(-37);
  pl::PublicKey back;
  const std::string text = pl::SerializePublicKey(rsa);
  EXPECT_EQ(text.rfind("{\"alg\":-37,\"kty\":\"RSA\",\"n\":\"", 0), 0u) << text;
  ASSERT_TRUE(pl::DeserializePublicKey(text, back));
  EXPECT_EQ(back, rsa);

  const pl::PublicKey p521 = EcKey(3, kP521X, kP521Y, -36);
  ASSERT_TRUE(pl::DeserializePublicKey(pl::SerializePublicKey(p521), back));
  EXPECT_EQ(back, p521);

  pl::PublicKey empty;
  empty.alg = -257;
  EXPECT_EQ(pl::SerializePublicKey(empty), "{\"alg\":-257}");
  EXPECT_FALSE(pl::DeserializePublicKey(pl::SerializePublicKey(empty), back));

  // Nothing is validated on the way out.
  pl::PublicKey noY = EcKey(1, kP256X, kP256Y);
  noY.y.clear();
  EXPECT_NE(pl::SerializePublicKey(noY).find("\"y\":\"\""), std::string::npos);
}

TEST(PublicKey, ReadingTheTextForm) {
  const std::string x = "YP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Y";
  const std::string y = "eQP-EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIpk";
  // A missing crv reads as 1 and a missing alg as -7. Padded standard Base64 is also accepted. kty
  // is case-sensitive and OKP is not read. 4294967289 is 2^32 minus 7: wrapped to 32 bits it would
  // read as -7, so clamping it to 2147483647 keeps it from passing as ES256. Likewise -4294967295
  // would wrap to 1 and is clamped to the smallest int instead.
  const struct {
    const char* name;
    std::string text;
    bool ok;
    int alg;
    int crv;
  } rows[] = {
      {"no crv means P-256", "{\"alg\":-7,\"kty\":\"EC2\",\"x\":\"" + x + "\",\"y\":\"" + y + "\"}", true, -7, 1},
      {"no alg means ES256", "{\"kty\":\"EC2\",\"crv\":2,\"x\":\"" + x + "\",\"y\":\"" + y + "\"}", true, -7, 2},
      {"padded standard Base64",
       "{\"kty\":\"EC2\",\"x\":\"YP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Y=\","
       "\"y\":\"eQP+EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIpk=\"}",
       true, -7, 1},
      {"alg beyond int is clamped, not wrapped",
       "{\"alg\":4294967289,\"kty\":\"EC2\",\"x\":\"" + x + "\",\"y\":\"" + y + "\"}", true, 2147483647, 1},
      {"crv below int is clamped", "{\"kty\":\"EC2\",\"crv\":-4294967295,\"x\":\"" + x + "\",\"y\":\"" + y + "\"}",
       true, -7, -2147483647 - 1},
      {"kty in lower case", "{\"alg\":-7,\"kty\":\"ec2\",\"crv\":1,\"x\":\"" + x + "\",\"y\":\"" + y + "\"}", false, 0,
       0},
      {"no kty", "{\"alg\":-7,\"crv\":1,\"x\":\"" + x + "\",\"y\":\"" + y + "\"}", false, 0, 0},
      {"OKP", "{\"alg\":-8,\"kty\":\"OKP\",\"crv\":6,\"x\":\"" + x + "\"}", false, 0, 0},
      {"EC2 without y", "{\"kty\":\"EC2\",\"x\":\"" + x + "\"}", false, 0, 0},
      {"EC2 with bad x", "{\"kty\":\"EC2\",\"x\":\"a!b\",\"y\":\"" + y + "\"}", false, 0, 0},
      {"RSA with empty e", "{\"alg\":-257,\"kty\":\"RSA\",\"n\":\"" + x + "\",\"e\":\"\"}", false, 0, 0},
      {"RSA without n", "{\"alg\":-257,\"kty\":\"RSA\",\"e\":\"AQAB\"}", false, 0, 0},
      {"RSA", "{\"alg\":-257,\"kty\":\"RSA\",\"n\":\"" + x + "\",\"e\":\"AQAB\"}", true, -257, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pl::PublicKey key;
    EXPECT_EQ(pl::DeserializePublicKey(row.text, key), row.ok);
    // alg and crv are compared only when reading succeeds.
    if (row.ok) {
      EXPECT_EQ(key.alg, row.alg);
      EXPECT_EQ(key.crv, row.crv);
    }
  }

  // Not an object: false, and the output is left as it was.
  for (const char* text : {"[]", "", "{", "\"x\"", "null"}) {
    SCOPED_TRACE(text);
    // The key is filled with P-521 values beforehand, so any change made before failing would
    // show.
    pl::PublicKey key = EcKey(3, kP521X, kP521Y, -36);
    const pl::PublicKey before = key;
    EXPECT_FALSE(pl::DeserializePublicKey(text, key));
    EXPECT_EQ(key, before);
  }
}

}  // namespace
