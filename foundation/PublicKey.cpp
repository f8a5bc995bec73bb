/*
 * Checks a signature against a PublicKey and converts the key to and from its JSON text.
 * VerifySignature sends a key with coordinates to VerifyEc and one with a modulus to VerifyRsa.
 * Each builds an OpenSSL public key from the raw big-endian bytes and passes it to DigestVerify,
 * which hashes the whole message and verifies. ECDSA signatures are first brought to r||s form,
 * from DER or taken raw, and then re-encoded as minimal DER. Every failure comes back as false,
 * and VerifySignature clears the OpenSSL error queue after any refusal.
 */
#include "foundation/PublicKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "foundation/Base64.h"
#include "foundation/Json.h"
#include "foundation/OpenSslPtr.h"

namespace pl {

namespace {

// COSE algorithm numbers compared against PublicKey::alg; VerifySignature refuses the EdDSA one
// outright, and VerifyRsa uses the other four to pick digest and padding.
constexpr int kAlgEdDsa = -8;
constexpr int kAlgPs256 = -37;
constexpr int kAlgRs256 = -257;
constexpr int kAlgRs384 = -258;
constexpr int kAlgRs512 = -259;

// One supported curve: the OpenSSL group name, the fixed byte length used for coordinates and for
// r and s, and the digest ECDSA uses with it.
struct Curve {
  const char* group;
  size_t size;  // bytes of one coordinate, and of r and of s
  const EVP_MD* (*digest)();
};

// Maps the COSE curve number onto the table by position: 1 gives prime256v1 with SHA-256, and 3
// gives secp521r1 with 66-byte fields and SHA-512.
const Curve* CurveFor(int crv) {
  static const Curve kCurves[] = {
      {"prime256v1", 32, EVP_sha256},
      {"secp384r1", 48, EVP_sha384},
      {"secp521r1", 66, EVP_sha512},
  };
  // Anything outside 1..3 gives null, including the struct's default crv of 0.
  if (crv < 1 || crv > 3) return nullptr;
  return &kCurves[crv - 1];
}

using ossl::Bn;
using ossl::MdCtx;
using ossl::ParamBld;
using ossl::Params;
using ossl::Pkey;
using ossl::PkeyCtx;
using Sig = ossl::EcdsaSig;

// One digest-verify run; only OpenSSL's answer 1 counts as verified.
bool DigestVerify(EVP_PKEY* key, const EVP_MD* digest, const std::vector<uint8_t>& message,
                  const std::vector<uint8_t>& signature, bool pss) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, digest, nullptr, key) != 1) return false;
  // PSS uses a salt as long as the digest (32 bytes for SHA-256) and MGF1 on the same digest.
  if (pss) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, EVP_MD_get_size(digest)) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digest) <= 0) {
      return false;
    }
  } else if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) return false;
  }
  // Any other answer, including negative error results, counts as false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// Right-aligns `in` in a zero-filled field of `size` bytes at `out`.
void RightAlign(const uint8_t* in, size_t n, uint8_t* out, size_t size) {
  // Precondition n <= size; the leading size - n bytes stay zero, so 31 bytes in a 32-byte field
  // start at offset 1.
  std::memset(out, 0, size);
  std::memcpy(out + (size - n), in, n);
}

// One DER INTEGER (short-form length only) at sig[pos], its unsigned value
// right-aligned into `out`. Moves pos past it.
bool ReadDerInteger(const std::vector<uint8_t>& sig, size_t& pos, uint8_t* out, size_t size) {
  if (sig.size() - pos < 2 || sig[pos] != 0x02) return false;
  size_t len = sig[pos + 1];
  // Long-form lengths (128 and above) and empty integers are refused.
  if (len < 1 || len > 127) return false;
  pos += 2;
  if (len > sig.size() - pos) return false;
  const uint8_t* p = sig.data() + pos;
  pos += len;
  // Leading zero bytes are dropped, keeping at least one, so a 33-byte r with a 0x00 sign byte
  // still fits the 32-byte field on P-256.
  while (len > 1 && *p == 0) {
    ++p;
    --len;
  }
  if (len > size) return false;
  RightAlign(p, len, out, size);
  return true;
}

// DER SEQUENCE { r INTEGER, s INTEGER } into r||s of 2 * size bytes.
bool DerToRaw(const std::vector<uint8_t>& sig, size_t size, std::vector<uint8_t>& raw) {
  // The SEQUENCE length may be short form or long form with one or two length bytes, and it must
  // cover exactly the rest of the signature.
  if (sig.size() < 2 || sig[0] != 0x30) return false;
  size_t header;
  size_t body;
  if (sig[1] < 0x80) {
    header = 2;
    body = sig[1];
  } else if (sig[1] == 0x81 && sig.size() >= 3) {
    header = 3;
    body = sig[2];
  } else if (sig[1] == 0x82 && sig.size() >= 4) {
    header = 4;
    body = (size_t{sig[2]} << 8) | sig[3];
  } else {
    return false;
  }
  if (sig.size() - header != body) return false;
  size_t pos = header;
  if (!ReadDerInteger(sig, pos, raw.data(), size)) return false;
  if (!ReadDerInteger(sig, pos, raw.data() + size, size)) return false;
  // Bytes left after s inside the sequence make the parse fail.
  return pos == sig.size();
}

// Builds the uncompressed point 0x04||x||y with each coordinate right-aligned to the curve size,
// so a P-256 point is 65 bytes; VerifyEc has already ensured that x and y are no longer than
// curve.size.
Pkey MakeEcKey(const Curve& curve, const std::vector<uint8_t>& x, const std::vector<uint8_t>& y) {
  std::vector<uint8_t> point(1 + 2 * curve.size);
  point[0] = 0x04;
  RightAlign(x.data(), x.size(), point.data() + 1, curve.size);
  RightAlign(y.data(), y.size(), point.data() + 1 + curve.size, curve.size);

  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve.group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  Pkey key(raw);
  // fromdata takes the point as given; only this check puts it on the curve.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

bool VerifyEc(const PublicKey& key, const std::vector<uint8_t>& message, const std::vector<uint8_t>& signature) {
  const Curve* curve = CurveFor(key.crv);
  // Keys with unknown curves or empty y are refused here, as are coordinates longer than the curve
  // allows, before any key is built.
  if (curve == nullptr || key.y.empty() || key.x.size() > curve->size || key.y.size() > curve->size) return false;
  Pkey pkey = MakeEcKey(*curve, key.x, key.y);
  if (!pkey) return false;

  std::vector<uint8_t> raw(2 * curve->size, 0);
  // DER is tried first; only when it fails to parse is a signature of exactly 2 * size bytes (64
  // on P-256) taken as raw r||s. The assignment replaces anything a failed DER parse wrote into
  // raw.
  if (!DerToRaw(signature, curve->size, raw)) {
    if (signature.size() != 2 * curve->size) return false;
    raw = signature;
  }

  // Re-encode as minimal DER, so every accepted form reaches OpenSSL alike.
  Sig sig(ECDSA_SIG_new());
  Bn r(BN_bin2bn(raw.data(), static_cast<int>(curve->size), nullptr));
  Bn s(BN_bin2bn(raw.data() + curve->size, static_cast<int>(curve->size), nullptr));
  if (!sig || !r || !s) return false;
  // set0 takes ownership only when it succeeds, so the releases come after the check; on failure r
  // and s are still freed by their own holders.
  if (ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  r.release();  // now owned by sig
  s.release();
  // The first call only measures, and the second writes into the buffer it sized.
  const int derLen = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (derLen <= 0) return false;
  std::vector<uint8_t> der(static_cast<size_t>(derLen));
  uint8_t* out = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &out) != derLen) return false;

  return DigestVerify(pkey.get(), curve->digest(), message, der, false);
}

bool VerifyRsa(const PublicKey& key, const std::vector<uint8_t>& message, const std::vector<uint8_t>& signature) {
  const EVP_MD* digest;
  bool pss = false;
  // The choice rests on alg alone, so an RSA key still carrying the default ES256 number gives
  // false.
  switch (key.alg) {
    case kAlgRs256:
      digest = EVP_sha256();
      break;
    case kAlgRs384:
      digest = EVP_sha384();
      break;
    case kAlgRs512:
      digest = EVP_sha512();
      break;
    case kAlgPs256:
      digest = EVP_sha256();
      pss = true;
      break;
    default:
      return false;
  }
  // BN_bin2bn takes an int length, hence the bound before the casts.
  if (key.n.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      key.e.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  Bn n(BN_bin2bn(key.n.data(), static_cast<int>(key.n.size()), nullptr));
  Bn e(BN_bin2bn(key.e.data(), static_cast<int>(key.e.size()), nullptr));
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld) return false;
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return false;
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return false;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return false;
  Pkey pkey(raw);
  return DigestVerify(pkey.get(), digest, message, signature, pss);
}

// Example: 4294967289 would wrap to -7 through a plain cast, but clamped it becomes INT_MAX, which
// matches no algorithm.
int ClampToInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

bool VerifySignature(const PublicKey& key, const std::vector<uint8_t>& message,
                     const std::vector<uint8_t>& signature) {
  if (signature.empty() || key.alg == kAlgEdDsa) return false;
  bool ok = false;
  // Coordinates take precedence over a modulus, and a key with neither gives false.
  if (!key.x.empty()) {
    ok = VerifyEc(key, message, signature);
  } else if (!key.n.empty()) {
    ok = VerifyRsa(key, message, signature);
  }
  // A refused key or signature leaves reasons in the thread's error queue;
  // they would otherwise surface in the next unrelated OpenSSL call.
  if (!ok) ERR_clear_error();
  return ok;
}

std::string SerializePublicKey(const PublicKey& key) {
  json::Value v = json::Value::Object();
  v.set("alg", key.alg);
  if (!key.x.empty()) {
    v.set("kty", "EC2");
    v.set("crv", key.crv);
    v.set("x", Base64UrlEncode(key.x));
    v.set("y", Base64UrlEncode(key.y));
  } else if (!key.n.empty()) {
    v.set("kty", "RSA");
    v.set("n", Base64UrlEncode(key.n));
    v.set("e", Base64UrlEncode(key.e));
  }
  return v.dump(-1);
}

bool DeserializePublicKey(std::string_view text, PublicKey& out) {
  json::Value v;
  if (!json::Value::tryParse(text, v) || !v.isObject()) return false;
  // The reset comes only after the object check, so text that is no JSON object leaves out
  // untouched.
  out = PublicKey();
  // Clamped before narrowing: a huge number must not wrap onto a known
  // algorithm or curve.
  out.alg = ClampToInt(v.get("alg").asInt64(-7));
  const std::string kty = v.get("kty").asString();
  if (kty == "EC2") {
    out.crv = ClampToInt(v.get("crv").asInt64(1));
    if (!Base64UrlDecode(v.get("x").asString(), out.x)) return false;
    if (!Base64UrlDecode(v.get("y").asString(), out.y)) return false;
    return !out.x.empty() && !out.y.empty();
  }
  if (kty == "RSA") {
    if (!Base64UrlDecode(v.get("n").asString(), out.n)) return false;
    if (!Base64UrlDecode(v.get("e").asString(), out.e)) return false;
    return !out.n.empty() && !out.e.empty();
  }
  return false;
}

}  // namespace pl
