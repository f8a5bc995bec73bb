/*
 * Exercises the WebAuthn parsers and checks on inputs assembled by hand: small local encoders
 * write CBOR heads, COSE keys and authenticator data, and P-256 keys, RSA fixtures and signatures
 * come from OpenSSL through TestUtil, so no expectation leans on the decoder under test. The tests
 * follow the data path: ParseAttestationObject yields the authenticator data and fmt,
 * ParseAuthenticatorData splits that into hash, flags, counter and an optional attested key and
 * extensions, ParseCoseKey gives a PublicKey, and VerifySignature checks a signature over
 * BuildSignedMessage. Client-data JSON is built and checked on its own, and the check names the
 * first field that fails.
 */
#include "foundation/WebAuthn.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/foundation/TestUtil.h"

namespace {

using pl::test::Bytes;
using pl::test::NewP256Key;
using pl::test::ReadRsaFixture;
using pl::test::ReadRsaFixtureKey;
using pl::test::SignSha256Der;
using pl::test::Text;
using pl::webauthn::AuthenticatorData;

// Joins the parts in the order given; most fixtures below are one Cat of CBOR pieces.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A few CBOR heads by hand, so the fixtures do not depend on the decoder.
Bytes Head(int major, uint64_t arg) {
  // The major type fills the top three bits; an argument under 24 fits the low five bits,
  // otherwise 24, 25 or 27 says one, two or eight big-endian argument bytes follow. The four-byte
  // form is never written: 0x10000 goes straight to eight bytes. Head(3, 5) is 0x65, and Head(2,
  // 32) is 58 20.
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (arg < 24) return {static_cast<uint8_t>(m | arg)};
  if (arg < 0x100) return {static_cast<uint8_t>(m | 24), static_cast<uint8_t>(arg)};
  if (arg < 0x10000) return {static_cast<uint8_t>(m | 25), static_cast<uint8_t>(arg >> 8), static_cast<uint8_t>(arg)};
  Bytes out = {static_cast<uint8_t>(m | 27)};
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(arg >> (8 * i)));
  return out;
}
// A negative v uses major type 1 with argument -1 - v, so -7 becomes Head(1, 6), the byte 0x26,
// and -257 becomes 39 01 00.
Bytes Int(int64_t v) { return v >= 0 ? Head(0, static_cast<uint64_t>(v)) : Head(1, static_cast<uint64_t>(-1 - v)); }
Bytes Bstr(const Bytes& b) { return Cat({Head(2, b.size()), b}); }
Bytes Tstr(std::string_view s) { return Cat({Head(3, s.size()), Text(s)}); }
Bytes Map(size_t pairs) { return Head(5, pairs); }

Bytes OpensslSha256(const Bytes& data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// An EC2 key as COSE lays it out: kty (label 1) 2, alg (3) -7, crv (-1) 1, then x (-2) and y (-3)
// as byte strings; that makes five pairs, so Map(5) heads it.
Bytes CoseEs256(const Bytes& x, const Bytes& y) {
  return Cat({Map(5), Int(1), Int(2), Int(3), Int(-7), Int(-1), Int(1), Int(-2), Bstr(x), Int(-3), Bstr(y)});
}

Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Authenticator data starts with the SHA-256 of the relying party id, computed here with OpenSSL
// directly.
const Bytes kRpIdHash = OpensslSha256(Text("gate.example"));
const Bytes kAaguid = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// The flags byte and the big-endian signature counter follow the 32-byte hash: 37 bytes, the
// shortest authenticator data.
Bytes AuthDataHead(uint8_t flags, uint32_t count) { return Cat({kRpIdHash, {flags}, Be32(count)}); }

// Attested credential data: the AAGUID, the id's length in two big-endian bytes, the id and the
// COSE key; "credential-0001" is 15 bytes, so the length bytes are 00 0F.
Bytes Attested(const Bytes& credentialId, const Bytes& coseKey) {
  const Bytes len = {static_cast<uint8_t>(credentialId.size() >> 8), static_cast<uint8_t>(credentialId.size())};
  return Cat({kAaguid, len, credentialId, coseKey});
}

// A make-credential as a key of format "none" returns it, then an assertion
// over the same authenticator data; the key read from the attestation
// checks the assertion's signature.
TEST(WebAuthn, AttestationNoneGivesAKeyThatVerifies) {
  pl::test::P256Key k = NewP256Key();
  ASSERT_TRUE(k.key);
  const Bytes credentialId = Text("credential-0001");
  // Flags 0x45 set user present (0x01), user verified (0x04) and attested credential data (0x40);
  // the counter is 42.
  const Bytes authData = Cat({AuthDataHead(0x45, 42), Attested(credentialId, CoseEs256(k.x, k.y))});
  // Three members, fmt, attStmt (an empty map for "none") and authData, the last as a byte string
  // holding the authenticator data.
  const Bytes attestation =
      Cat({Map(3), Tstr("fmt"), Tstr("none"), Tstr("attStmt"), Map(0), Tstr("authData"), Bstr(authData)});

  Bytes gotAuthData;
  std::string fmt;
  ASSERT_TRUE(pl::webauthn::ParseAttestationObject(attestation, gotAuthData, &fmt));
  EXPECT_EQ(fmt, "none");
  EXPECT_EQ(gotAuthData, authData);

  AuthenticatorData parsed;
  ASSERT_TRUE(pl::webauthn::ParseAuthenticatorData(gotAuthData, parsed));
  EXPECT_EQ(parsed.rpIdHash, kRpIdHash);
  EXPECT_EQ(parsed.flags, 0x45);
  EXPECT_EQ(parsed.signCount, 42u);
  EXPECT_EQ(parsed.aaguid, kAaguid);
  EXPECT_EQ(parsed.credentialId, credentialId);
  ASSERT_TRUE(parsed.hasPublicKey);
  EXPECT_EQ(parsed.publicKey.alg, -7);
  EXPECT_EQ(parsed.publicKey.crv, 1);
  EXPECT_EQ(parsed.publicKey.x, k.x);
  EXPECT_EQ(parsed.publicKey.y, k.y);

  const Bytes clientData = Text(pl::webauthn::BuildClientDataJson("webauthn.get", Text("challenge!"),
                                                                   "https://gate.example", false));
  const Bytes signedBytes = pl::webauthn::BuildSignedMessage(authData, clientData);
  EXPECT_EQ(signedBytes, Cat({authData, OpensslSha256(clientData)}));
  // The signature is OpenSSL's own DER output, so the check must accept ECDSA signatures in that
  // form.
  const Bytes signature = SignSha256Der(k.key.get(), signedBytes);
  EXPECT_TRUE(pl::VerifySignature(parsed.publicKey, signedBytes, signature));

  // Any flipped byte of the authenticator data, the client data or the
  // signature breaks the check.
  for (size_t i = 0; i < authData.size(); ++i) {
    Bytes bent = authData;
    // Flipping only the low bit makes the smallest possible change to each byte in turn.
    bent[i] ^= 0x01;
    ASSERT_FALSE(pl::VerifySignature(parsed.publicKey, pl::webauthn::BuildSignedMessage(bent, clientData), signature))
        << "authData byte " << i;
  }
  for (size_t i = 0; i < clientData.size(); ++i) {
    Bytes bent = clientData;
    bent[i] ^= 0x01;
    ASSERT_FALSE(pl::VerifySignature(parsed.publicKey, pl::webauthn::BuildSignedMessage(authData, bent), signature))
        << "clientData byte " << i;
  }
  for (size_t i = 0; i < signature.size(); ++i) {
    Bytes bent = signature;
    bent[i] ^= 0x01;
    ASSERT_FALSE(pl::VerifySignature(parsed.publicKey, signedBytes, bent)) << "signature byte " << i;
  }
  // Another key does not verify it either.
  pl::test::P256Key other = NewP256Key();
  // The copy keeps alg and crv, so only the point differs from the signing key.
  pl::PublicKey otherKey = parsed.publicKey;
  otherKey.x = other.x;
  otherKey.y = other.y;
  EXPECT_FALSE(pl::VerifySignature(otherKey, signedBytes, signature));
}

TEST(WebAuthn, AuthenticatorDataShapes) {
  const Bytes x(32, 0x11);
  const Bytes y(32, 0x22);
  const Bytes cose = CoseEs256(x, y);
  const Bytes id = {1, 2, 3, 4};
  const Bytes extensions = Cat({Map(1), Tstr("credProtect"), Int(2)});
  // The declared id length goes into the two length bytes and that many 0xAB bytes follow (capped
  // at 1100), so 0 and 1024 fail on the length limit alone while 1 and 1023 pass.
  auto withIdLength = [&](size_t len) {
    return Cat({AuthDataHead(0x41, 0), kAaguid, {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)},
                Bytes(std::min<size_t>(len, 1100), 0xAB), cose});
  };
  // A row's hasKey matters only when ok is true. Flag 0x40 announces attested credential data and
  // 0x80 extensions; whatever the flags announce must be present, and nothing may follow it, so a
  // stray byte after the head fails, as do extensions without 0x80. With only 0x80 set, attested
  // data in the extensions' place is refused. "attested flag, 54 bytes" stops at 37 + 16 + 1
  // bytes, one short of the two length bytes, and "credential id longer than the data" declares
  // 0x40 = 64 bytes where only 4 remain.
  const struct {
    const char* name;
    Bytes data;
    bool ok;
    bool hasKey;
  } rows[] = {
      {"head only, user present and verified", AuthDataHead(0x05, 7), true, false},
      {"head and a stray byte", Cat({AuthDataHead(0x05, 7), {0x00}}), false, false},
      {"attested key", Cat({AuthDataHead(0x41, 1), Attested(id, cose)}), true, true},
      {"attested key and extensions", Cat({AuthDataHead(0xC1, 1), Attested(id, cose), extensions}), true, true},
      {"extensions only", Cat({AuthDataHead(0x81, 1), extensions}), true, false},
      {"extensions flag, nothing follows", AuthDataHead(0x81, 1), false, false},
      {"extensions flag after the key, nothing follows", Cat({AuthDataHead(0xC1, 1), Attested(id, cose)}), false,
       false},
      {"key and extensions without their flag", Cat({AuthDataHead(0x41, 1), Attested(id, cose), extensions}), false,
       false},
      {"key after the extension flag only", Cat({AuthDataHead(0x81, 1), Attested(id, cose)}), false, false},
      {"bad extensions item", Cat({AuthDataHead(0x81, 1), {0xF8, 0x20}}), false, false},
      {"credential id of 1 byte", withIdLength(1), true, true},
      {"credential id of 1023 bytes", withIdLength(1023), true, true},
      {"credential id of 0 bytes", withIdLength(0), false, false},
      {"credential id of 1024 bytes", withIdLength(1024), false, false},
      {"credential id longer than the data", Cat({AuthDataHead(0x41, 1), kAaguid, {0x00, 0x40}, id}), false, false},
      {"attested flag, 54 bytes", Cat({AuthDataHead(0x41, 1), kAaguid, {0x00}}), false, false},
      {"attested flag, no key", Cat({AuthDataHead(0x41, 1), kAaguid, {0x00, 0x04}, id}), false, false},
      {"OKP key",
       Cat({AuthDataHead(0x41, 1),
            Attested(id, Cat({Map(4), Int(1), Int(1), Int(3), Int(-8), Int(-1), Int(6), Int(-2), Bstr(x)}))}),
       false, false},
      {"EC2 key with empty x", Cat({AuthDataHead(0x41, 1), Attested(id, CoseEs256({}, y))}), false, false},
      {"key that is not a map", Cat({AuthDataHead(0x41, 1), Attested(id, Bstr(x))}), false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AuthenticatorData out;
    ASSERT_EQ(pl::webauthn::ParseAuthenticatorData(row.data, out), row.ok);
    // Failing rows have nothing more to check; their output is not compared.
    if (!row.ok) continue;
    EXPECT_EQ(out.hasPublicKey, row.hasKey);
    EXPECT_EQ(out.rpIdHash, kRpIdHash);
    if (row.hasKey) {
      EXPECT_EQ(out.aaguid, kAaguid);
      EXPECT_FALSE(out.credentialId.empty());
      EXPECT_EQ(out.publicKey.x, x);
    } else {
      // Without an attested key, the key fields stay empty and the public key equals a default
      // PublicKey.
      EXPECT_TRUE(out.aaguid.empty());
      EXPECT_TRUE(out.credentialId.empty());
      EXPECT_EQ(out.publicKey, pl::PublicKey());
    }
  }
}

TEST(WebAuthn, AuthenticatorDataResetsAndShortInput) {
  // Short input must fail before anything is written, while a successful parse must reset every
  // field it does not fill.
  AuthenticatorData out;
  out.flags = 0x99;
  out.credentialId = {9};
  // Too short: untouched.
  EXPECT_FALSE(pl::webauthn::ParseAuthenticatorData(Bytes(36, 0), out));
  EXPECT_EQ(out.flags, 0x99);
  EXPECT_EQ(out.credentialId, Bytes{9});
  // A full parse replaces what was there.
  out.hasPublicKey = true;
  // The counter's top value 0xFFFFFFFF must come back whole as an unsigned number, and neither the
  // earlier credential id nor hasPublicKey survives a parse with flags 0x01.
  ASSERT_TRUE(pl::webauthn::ParseAuthenticatorData(AuthDataHead(0x01, 0xFFFFFFFF), out));
  EXPECT_EQ(out.flags, 0x01);
  EXPECT_EQ(out.signCount, 0xFFFFFFFFu);
  EXPECT_TRUE(out.credentialId.empty());
  EXPECT_FALSE(out.hasPublicKey);

  // Every truncation of a full record fails.
  const Bytes full = Cat({AuthDataHead(0xC5, 3), Attested({7, 7, 7}, CoseEs256(Bytes(32, 1), Bytes(32, 2))),
                          Cat({Map(1), Tstr("hmac-secret"), {0xF5}})});
  // Flags 0xC5 announce both the key and the extensions map, whose value 0xF5 is CBOR true; the
  // whole record parses, so each failure below comes from the cut alone.
  ASSERT_TRUE(pl::webauthn::ParseAuthenticatorData(full, out));
  for (size_t n = 0; n < full.size(); ++n) {
    // The first n bytes, from none up to one short of the whole; the cast gives the iterator a
    // signed offset.
    Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
    EXPECT_FALSE(pl::webauthn::ParseAuthenticatorData(cut, out)) << n;
  }
}

// COSE labels with negative numbers carry their value -1 - n: alg -257 is
// RS256, so an RSA key read from COSE checks a real RS256 signature.
TEST(WebAuthn, CoseRsaKeyChecksRs256) {
  // The modulus and exponent as OpenSSL reads them from the fixture public key.
  Bytes nb, eb;
  ASSERT_TRUE(ReadRsaFixtureKey(nb, eb));

  for (const auto& [alg, file] : {std::pair{-257, "rs256.sig"}, std::pair{-37, "ps256.sig"}}) {
    SCOPED_TRACE(alg);
    // kty 3 is RSA; n goes under label -1 and e under -2, each as a byte string. The same key is
    // read once with alg -257 and once with -37, and each checks its own signature file over the
    // same message.
    const Bytes cose = Cat({Map(4), Int(1), Int(3), Int(3), Int(alg), Int(-1), Bstr(nb), Int(-2), Bstr(eb)});
    pl::PublicKey key;
    ASSERT_TRUE(pl::webauthn::ParseCoseKey(cose, key));
    EXPECT_EQ(key.alg, alg);
    EXPECT_EQ(key.n, nb);
    EXPECT_EQ(key.e, eb);
    EXPECT_TRUE(pl::VerifySignature(key, ReadRsaFixture("message.txt"), ReadRsaFixture(file)));
  }
}

TEST(WebAuthn, CoseKeys) {
  const Bytes x(32, 0x11);
  const Bytes y(32, 0x22);
  // alg and crv are checked only for rows that pass, and x and y are the same in all of them. A
  // COSE key on its own may be followed by other bytes, unlike authenticator data, where bytes
  // after the key are refused unless the extensions flag is set.
  const struct {
    const char* name;
    Bytes cose;
    bool ok;
    int alg;
    int crv;
  } rows[] = {
      {"ES256", CoseEs256(x, y), true, -7, 1},
      {"ES384 on P-384",
       Cat({Map(5), Int(1), Int(2), Int(3), Int(-35), Int(-1), Int(2), Int(-2), Bstr(x), Int(-3), Bstr(y)}), true,
       -35, 2},
      {"trailing bytes are ignored", Cat({CoseEs256(x, y), {0xFF, 0x00}}), true, -7, 1},
      {"labels in another order",
       Cat({Map(5), Int(-3), Bstr(y), Int(-2), Bstr(x), Int(-1), Int(1), Int(3), Int(-7), Int(1), Int(2)}), true, -7,
       1},
      {"alg beyond int is clamped",
       Cat({Map(5), Int(1), Int(2), Int(3), Head(1, 0xFFFFFFFFFFFFFFFFull), Int(-1), Int(1), Int(-2), Bstr(x), Int(-3),
            Bstr(y)}),
       true, std::numeric_limits<int>::min(), 1},
      {"alg 2^32 - 7 does not wrap to -7",
       Cat({Map(5), Int(1), Int(2), Int(3), Int(4294967289), Int(-1), Int(1), Int(-2), Bstr(x), Int(-3), Bstr(y)}),
       true, std::numeric_limits<int>::max(), 1},
      {"kty -3 is not RSA",
       Cat({Map(4), Int(1), Int(-3), Int(3), Int(-257), Int(-1), Bstr(x), Int(-2), Bstr({1, 0, 1})}), false, 0, 0},
      {"kty 1 (OKP)", Cat({Map(4), Int(1), Int(1), Int(3), Int(-8), Int(-1), Int(6), Int(-2), Bstr(x)}), false, 0, 0},
      {"EC2 without y", Cat({Map(4), Int(1), Int(2), Int(3), Int(-7), Int(-1), Int(1), Int(-2), Bstr(x)}), false, 0,
       0},
      {"EC2 x as text",
       Cat({Map(5), Int(1), Int(2), Int(3), Int(-7), Int(-1), Int(1), Int(-2), Tstr("x"), Int(-3), Bstr(y)}), false, 0,
       0},
      {"EC2 empty y", CoseEs256(x, {}), false, 0, 0},
      {"RSA n as integer", Cat({Map(4), Int(1), Int(3), Int(3), Int(-257), Int(-1), Int(5), Int(-2), Bstr({3})}), false,
       0, 0},
      {"RSA empty e", Cat({Map(4), Int(1), Int(3), Int(3), Int(-257), Int(-1), Bstr(x), Int(-2), Bstr({})}), false, 0,
       0},
      {"not a map", Bstr(x), false, 0, 0},
      {"not CBOR", {0xF8, 0x20}, false, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pl::PublicKey key;
    ASSERT_EQ(pl::webauthn::ParseCoseKey(row.cose, key), row.ok);
    if (row.ok) {
      // An alg outside int is clamped rather than cut to 32 bits: Head(1, 2^64 - 1) stands for
      // -2^64 and reads as INT_MIN, and 4294967289, which is 2^32 - 7, reads as INT_MAX and not as
      // -7.
      EXPECT_EQ(key.alg, row.alg);
      EXPECT_EQ(key.crv, row.crv);
      EXPECT_EQ(key.x, x);
      EXPECT_EQ(key.y, y);
    }
  }

  // Without kty or alg the key is left as it was.
  pl::PublicKey key;
  key.alg = -257;
  key.n = {5};
  const pl::PublicKey before = key;
  EXPECT_FALSE(pl::webauthn::ParseCoseKey(
      Cat({Map(3), Int(1), Int(2), Int(-2), Bstr(x), Int(-3), Bstr(y)}), key));
  EXPECT_FALSE(pl::webauthn::ParseCoseKey(Cat({Map(2), Int(3), Int(-7), Int(-2), Bstr(x)}), key));
  EXPECT_EQ(key, before);
}

// fmt is optional and must be text; it is emptied when absent or given as a byte string, yet the
// object still parses. authData must be a byte string under the text key "authData".
TEST(WebAuthn, AttestationObjects) {
  const Bytes authData = AuthDataHead(0x01, 1);
  const struct {
    const char* name;
    Bytes object;
    bool ok;
    const char* fmt;
  } rows[] = {
      {"packed", Cat({Map(2), Tstr("fmt"), Tstr("packed"), Tstr("authData"), Bstr(authData)}), true, "packed"},
      {"no fmt", Cat({Map(1), Tstr("authData"), Bstr(authData)}), true, ""},
      {"fmt as bytes", Cat({Map(2), Tstr("fmt"), Bstr(Text("none")), Tstr("authData"), Bstr(authData)}), true, ""},
      {"authData as text", Cat({Map(1), Tstr("authData"), Tstr("abc")}), false, ""},
      {"authData missing", Cat({Map(1), Tstr("fmt"), Tstr("none")}), false, ""},
      {"authData under a byte-string key", Cat({Map(1), Bstr(Text("authData")), Bstr(authData)}), false, ""},
      {"array", Cat({Head(4, 1), Bstr(authData)}), false, ""},
      {"empty", {}, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes got;
    // Seeded so the rows without a usable fmt show that it gets emptied.
    std::string fmt = "left over";
    ASSERT_EQ(pl::webauthn::ParseAttestationObject(row.object, got, &fmt), row.ok);
    if (row.ok) {
      EXPECT_EQ(got, authData);
      EXPECT_EQ(fmt, row.fmt);
      Bytes again;
      // A null fmt pointer is allowed and does not change the outcome.
      EXPECT_TRUE(pl::webauthn::ParseAttestationObject(row.object, again, nullptr));
    }
  }
}

TEST(WebAuthn, ClientDataJsonBytes) {
  // Members come in a fixed order, type, challenge, origin, crossOrigin, with no spaces; an empty
  // challenge encodes as an empty string.
  EXPECT_EQ(pl::webauthn::BuildClientDataJson("webauthn.get", {}, "x", false),
            "{\"type\":\"webauthn.get\",\"challenge\":\"\",\"origin\":\"x\",\"crossOrigin\":false}");
  // fb ff 01 in unpadded Base64url is "-_8B"; quotes in the origin are escaped.
  EXPECT_EQ(pl::webauthn::BuildClientDataJson("webauthn.create", {0xFB, 0xFF, 0x01}, "https://a\"b", true),
            "{\"type\":\"webauthn.create\",\"challenge\":\"-_8B\",\"origin\":\"https://a\\\"b\","
            "\"crossOrigin\":true}");
}

TEST(WebAuthn, CheckClientDataJson) {
  const Bytes challenge = {0xFB, 0xFF, 0x01, 0x02};  // "-_8BAg" unpadded, "+/8BAg==" padded standard
  const std::string origin = "https://gate.example:7440";
  auto json = [](std::string_view s) { return Text(s); };
  // The check accepts the challenge as unpadded Base64url or as padded standard Base64, ignores
  // member order and unknown members, and compares the origin byte for byte, port and case
  // included. crossOrigin true and 1 are refused, while the string "true" passes. Failures are
  // checked in order: JSON object, type, challenge decoding, challenge bytes, origin, crossOrigin,
  // and the first one found is reported. A missing challenge counts as a mismatch, and "-_8B"
  // decodes to only three of the four bytes.
  const struct {
    const char* name;
    Bytes clientData;
    const char* error;  // null when the check passes
  } rows[] = {
      {"built by the client", Text(pl::webauthn::BuildClientDataJson("webauthn.get", challenge, origin, false)),
       nullptr},
      {"padded standard Base64 challenge, extra members",
       json("{\"origin\":\"https://gate.example:7440\",\"challenge\":\"+/8BAg==\",\"type\":\"webauthn.get\","
            "\"tokenBinding\":{}}"),
       nullptr},
      {"crossOrigin as string reads false",
       json("{\"type\":\"webauthn.get\",\"challenge\":\"-_8BAg\",\"origin\":\"https://gate.example:7440\","
            "\"crossOrigin\":\"true\"}"),
       nullptr},
      {"not JSON", json("{\"type\":"), "clientData is not JSON"},
      {"array", json("[]"), "clientData is not JSON"},
      {"empty", {}, "clientData is not JSON"},
      {"type of make-credential",
       Text(pl::webauthn::BuildClientDataJson("webauthn.create", challenge, origin, false)), "clientData type mismatch"},
      {"type missing", json("{\"challenge\":\"-_8BAg\",\"origin\":\"https://gate.example:7440\"}"),
       "clientData type mismatch"},
      {"type as number",
       json("{\"type\":1,\"challenge\":\"-_8BAg\",\"origin\":\"https://gate.example:7440\"}"),
       "clientData type mismatch"},
      {"first failure wins", json("{\"type\":\"x\",\"challenge\":\"!!\",\"origin\":\"y\",\"crossOrigin\":true}"),
       "clientData type mismatch"},
      {"challenge not Base64url",
       json("{\"type\":\"webauthn.get\",\"challenge\":\"-_8B*g\",\"origin\":\"https://gate.example:7440\"}"),
       "clientData challenge is not base64url"},
      {"challenge of other bytes",
       json("{\"type\":\"webauthn.get\",\"challenge\":\"-_8BAw\",\"origin\":\"https://gate.example:7440\"}"),
       "clientData challenge mismatch"},
      {"challenge cut short",
       json("{\"type\":\"webauthn.get\",\"challenge\":\"-_8B\",\"origin\":\"https://gate.example:7440\"}"),
       "clientData challenge mismatch"},
      {"challenge missing", json("{\"type\":\"webauthn.get\",\"origin\":\"https://gate.example:7440\"}"),
       "clientData challenge mismatch"},
      {"origin of another port", Text(pl::webauthn::BuildClientDataJson("webauthn.get", challenge,
                                                                        "https://gate.example:7441", false)),
       "clientData origin mismatch"},
      {"origin in other case", Text(pl::webauthn::BuildClientDataJson("webauthn.get", challenge,
                                                                      "https://GATE.example:7440", false)),
       "clientData origin mismatch"},
      {"crossOrigin true", Text(pl::webauthn::BuildClientDataJson("webauthn.get", challenge, origin, true)),
       "crossOrigin not allowed"},
      {"crossOrigin 1",
       json("{\"type\":\"webauthn.get\",\"challenge\":\"-_8BAg\",\"origin\":\"https://gate.example:7440\","
            "\"crossOrigin\":1}"),
       "crossOrigin not allowed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Seeded so that a passing check can be seen not to write the error text.
    std::string error = "unchanged";
    const bool ok = pl::webauthn::CheckClientDataJson(row.clientData, "webauthn.get", challenge, origin, &error);
    if (row.error == nullptr) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(error, "unchanged");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, row.error);
    }
    // Without an error text the answer is the same.
    EXPECT_EQ(pl::webauthn::CheckClientDataJson(row.clientData, "webauthn.get", challenge, origin, nullptr), ok);
  }
}

}  // namespace
