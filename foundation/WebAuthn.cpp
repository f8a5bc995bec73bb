/*
 * Parses WebAuthn binary records and builds or checks client data JSON. ParseAuthenticatorData
 * walks the buffer with a running offset: first the fixed head, then the optional attested
 * credential data, then optional extensions. The embedded COSE key is decoded once to learn its
 * length, and again by ParseCoseKey. IntOf turns COSE integers into clamped ints for the algorithm
 * and curve fields.
 */
#include "foundation/WebAuthn.h"

#include <algorithm>
#include <limits>

#include "foundation/Base64.h"
#include "foundation/Cbor.h"
#include "foundation/Hash.h"
#include "foundation/Json.h"

namespace pl::webauthn {

namespace {

// 37 is the 32-byte rpIdHash, plus 1 flags byte, plus a 4-byte big-endian counter. 55 adds the
// 16-byte aaguid and the 2-byte id length.
constexpr size_t kHeadSize = 37;        // rpIdHash, flags, signCount
constexpr size_t kAttestedHead = 55;    // + aaguid and the id length
constexpr size_t kMaxCredentialId = 1023;

constexpr int64_t kCoseKty = 1;
constexpr int64_t kCoseAlg = 3;
constexpr int64_t kCoseCrvOrN = -1;
constexpr int64_t kCoseXOrE = -2;
constexpr int64_t kCoseY = -3;
constexpr int64_t kKtyEc2 = 2;
constexpr int64_t kKtyRsa = 3;

// The integer a COSE label carries, as an int: a negative CBOR integer is
// -1 - n (so alg -7 reads as ES256, not 6). Other kinds give their `integer`
// field (0, or 0/1 for booleans). Clamped before narrowing, so a huge value
// cannot wrap onto a known algorithm or curve.
int IntOf(const cbor::Value& v) {
  int64_t value = 0;
  if (v.isInteger()) {
    if (!v.intValue(value)) {
      // When intValue cannot produce the value, it is pinned to the int64_t extreme on its sign's
      // side. The clamp below then keeps it far from any small label.
      value = v.kind == cbor::Value::kUnsigned ? std::numeric_limits<int64_t>::max()
                                               : std::numeric_limits<int64_t>::min();
    }
  } else {
    // Non-integer kinds map to 0 or 1 at most, so a text or a map never reads as a negative
    // algorithm.
    value = static_cast<int64_t>(std::min<uint64_t>(v.integer, 1));
  }
  return static_cast<int>(
      std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

const std::string& TextOr(const json::Value& v, const std::string& empty) { return v.isString() ? v.text : empty; }

}  // namespace

bool ParseCoseKey(const std::vector<uint8_t>& bytes, PublicKey& key) {
  cbor::Value map;
  if (!cbor::Decode(bytes, map) || map.kind != cbor::Value::kMap) return false;
  const cbor::Value* kty = map.find(kCoseKty);
  const cbor::Value* alg = map.find(kCoseAlg);
  if (kty == nullptr || alg == nullptr) return false;

  // key is reset only after kty and alg are found, which leaves it untouched on that early false.
  // Failures after this point leave it partly filled.
  key = PublicKey();
  key.alg = IntOf(*alg);
  const int type = IntOf(*kty);
  const cbor::Value* a = map.find(kCoseCrvOrN);
  const cbor::Value* b = map.find(kCoseXOrE);
  if (type == kKtyEc2) {
    const cbor::Value* c = map.find(kCoseY);
    if (a == nullptr || b == nullptr || c == nullptr) return false;
    if (b->kind != cbor::Value::kBytes || c->kind != cbor::Value::kBytes) return false;
    key.crv = IntOf(*a);
    key.x = b->bytes;
    key.y = c->bytes;
    return !key.x.empty() && !key.y.empty();
  }
  if (type == kKtyRsa) {
    if (a == nullptr || b == nullptr) return false;
    if (a->kind != cbor::Value::kBytes || b->kind != cbor::Value::kBytes) return false;
    key.n = a->bytes;
    key.e = b->bytes;
    return !key.n.empty() && !key.e.empty();
  }
  return false;
}

bool ParseAuthenticatorData(const std::vector<uint8_t>& data, AuthenticatorData& out) {
  if (data.size() < kHeadSize) return false;
  out = AuthenticatorData();
  out.rpIdHash.assign(data.begin(), data.begin() + 32);
  out.flags = data[32];
  // The counter is big-endian. For example, bytes 00 00 01 02 give 0x0102 = 258.
  out.signCount = (uint32_t{data[33]} << 24) | (uint32_t{data[34]} << 16) | (uint32_t{data[35]} << 8) | data[36];
  size_t pos = kHeadSize;

  if (out.flags & kFlagAttestedData) {
    if (data.size() < kAttestedHead) return false;
    out.aaguid.assign(data.begin() + 37, data.begin() + 53);
    const size_t idLen = (size_t{data[53]} << 8) | data[54];
    if (idLen == 0 || idLen > kMaxCredentialId) return false;
    // Subtracting from the size, already at least 55, keeps this comparison free of overflow. For
    // example, 100 bytes leave at most 45 for the id.
    if (idLen > data.size() - kAttestedHead) return false;
    pos = kAttestedHead;
    out.credentialId.assign(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + idLen));
    pos += idLen;

    cbor::Value item;
    size_t used = 0;
    // This decode only measures the COSE key item through `used`. The copy handed to ParseCoseKey
    // is then exactly that item, and pos can move past it.
    if (!cbor::Decode(data.data() + pos, data.size() - pos, item, &used)) return false;
    const std::vector<uint8_t> coseKey(data.begin() + static_cast<long>(pos),
                                       data.begin() + static_cast<long>(pos + used));
    if (!ParseCoseKey(coseKey, out.publicKey)) return false;
    out.hasPublicKey = true;
    pos += used;
  }

  if (out.flags & kFlagExtensions) {
    // The extensions flag requires an item to follow. The decoded value is thrown away; only its
    // length moves pos.
    if (pos >= data.size()) return false;
    cbor::Value extensions;
    size_t used = 0;
    if (!cbor::Decode(data.data() + pos, data.size() - pos, extensions, &used)) return false;
    pos += used;
  }

  return pos == data.size();
}

bool ParseAttestationObject(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& authData, std::string* fmt) {
  cbor::Value map;
  if (!cbor::Decode(bytes, map) || map.kind != cbor::Value::kMap) return false;
  const cbor::Value* data = map.find("authData");
  if (data == nullptr || data->kind != cbor::Value::kBytes) return false;
  authData = data->bytes;
  if (fmt != nullptr) {
    const cbor::Value* f = map.find("fmt");
    if (f != nullptr && f->kind == cbor::Value::kText) {
      *fmt = f->text;
    } else {
      fmt->clear();
    }
  }
  return true;
}

std::vector<uint8_t> BuildSignedMessage(const std::vector<uint8_t>& authData,
                                        const std::vector<uint8_t>& clientDataJson) {
  // The client data is hashed rather than appended raw, so the message is authData plus 32 bytes.
  // For example, 37-byte authData gives 69 bytes.
  const std::vector<uint8_t> hash = Sha256(clientDataJson);
  std::vector<uint8_t> out;
  out.reserve(authData.size() + hash.size());
  out.insert(out.end(), authData.begin(), authData.end());
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

std::string BuildClientDataJson(std::string_view type, const std::vector<uint8_t>& challenge,
                                std::string_view origin, bool crossOrigin) {
  json::Value v = json::Value::Object();
  v.set("type", type);
  v.set("challenge", Base64UrlEncode(challenge));
  v.set("origin", origin);
  v.set("crossOrigin", crossOrigin);
  return v.dump(-1);
}

bool CheckClientDataJson(const std::vector<uint8_t>& clientDataJson, std::string_view expectedType,
                         const std::vector<uint8_t>& expectedChallenge, std::string_view expectedOrigin,
                         std::string* error) {
  auto fail = [error](const char* text) {
    if (error != nullptr) *error = text;
    return false;
  };
  json::Value v;
  // The bytes are viewed as text in place for the parser, not copied.
  const std::string_view text(reinterpret_cast<const char*>(clientDataJson.data()), clientDataJson.size());
  if (!json::Value::tryParse(text, v) || !v.isObject()) return fail("clientData is not JSON");

  // Members that are absent or not strings read as empty text.
  const std::string empty;
  // An absent or non-string type therefore matches only an empty expectedType.
  if (TextOr(v.get("type"), empty) != expectedType) return fail("clientData type mismatch");
  std::vector<uint8_t> challenge;
  if (!Base64UrlDecode(TextOr(v.get("challenge"), empty), challenge)) {
    return fail("clientData challenge is not base64url");
  }
  // Constant-time comparison keeps the timing from revealing how many leading bytes of the
  // challenge match.
  if (!ConstantTimeEquals(challenge, expectedChallenge)) return fail("clientData challenge mismatch");
  if (TextOr(v.get("origin"), empty) != expectedOrigin) return fail("clientData origin mismatch");
  // asBool(false) lets an absent crossOrigin read as false, so it passes.
  if (v.get("crossOrigin").asBool(false)) return fail("crossOrigin not allowed");
  return true;
}

}  // namespace pl::webauthn
