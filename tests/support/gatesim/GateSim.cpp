/*
 * Simulates a gate's HTTP API on a TestGate. The constructor registers six routes (enrolment begin
 * and finish, authentication begin and finish, stream open, revoke), and each one locks a single
 * shared State and runs the matching member. Enrolment takes a one-time code and hands out either
 * a TOTP secret or a WebAuthn challenge; the finish checks the answer before storing a Credential.
 * The answer is either a TOTP code or a "none" attestation, read with a small CBOR reader and
 * checked with OpenSSL. Authentication issues challenges, checks a TOTP code or an ES256
 * assertion, and records a Grant whose optional stream token later lets stream/open succeed.
 * Public setters change behaviour and the clock under the same lock, and accessors return copies
 * of what was recorded.
 */
#include "tests/support/gatesim/GateSim.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "foundation/OpenSslPtr.h"

namespace pl::gatesim {

using Bytes = std::vector<uint8_t>;
using pl::json::Value;
using pl::testgate::ErrorEnvelope;
using pl::testgate::OkEnvelope;
using pl::testgate::Request;
using pl::testgate::Response;

namespace {

// Every begin and the TOTP finish must carry exactly this clientVersion, or they are refused as
// bad_request.
constexpr const char* kClientVersion = "1.28.2";
// An enrolment code stays valid for fifteen minutes after issueEnrollmentCode, checked in
// validCode.
constexpr int64_t kEnrollmentCodeSeconds = 15 * 60;
// The TOTP step length in seconds; a code belongs to the step unixTime / 30.
constexpr int64_t kTotpStep = 30;

// ---- encodings of its own ----

const char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Encodes without padding: each full three bytes become four characters, and a tail of one or two
// bytes becomes two or three. Example: the single byte 0x4D gives indices 19 and 16, so "TQ".
std::string B64Url(const Bytes& b) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    for (int k = 3; k >= 0; --k) out += kB64Url[(v >> (6 * k)) & 63];
  }
  // The tail of one byte holds 8 bits, so it needs two 6-bit characters; a tail of two bytes holds
  // 16 bits and needs three.
  if (b.size() - i == 1) {
    uint32_t v = uint32_t{b[i]} << 16;
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
  } else if (b.size() - i == 2) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8);
    out += kB64Url[(v >> 18) & 63];
    out += kB64Url[(v >> 12) & 63];
    out += kB64Url[(v >> 6) & 63];
  }
  return out;
}

// Strict unpadded Base64url, as a gate expects from its clients.
bool UnB64Url(std::string_view s, Bytes& out) {
  out.clear();
  // A length of 4k+1 characters cannot come from any byte count, since one leftover character
  // carries only 6 bits.
  if (s.size() % 4 == 1) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    // The NUL check is needed because strchr would otherwise match the alphabet's terminator and
    // accept a NUL byte as a digit.
    const char* p = c ? std::strchr(kB64Url, c) : nullptr;
    if (!p) return false;
    // Bits pile up in acc, and a byte is emitted whenever 8 or more are waiting. Example: "TQ"
    // gives acc 1232 with 12 bits, emits 1232 >> 4 = 0x4D, and leaves 4 bits that are zero, so it
    // is accepted; "TR" leaves a 1 and is refused.
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64Url);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Leftover bits must be zero for the text to be canonical.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  return true;
}

Bytes Random(size_t n) {
  Bytes b(n);
  // Throws rather than return weak bytes, so every challenge, token and secret below is either
  // random or the request fails with an exception.
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return b;
}

Bytes Sha256Of(const void* p, size_t n) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(static_cast<const unsigned char*>(p), n, out.data());
  return out;
}

bool SameBytes(const Bytes& a, const Bytes& b) {
  // Constant-time comparison on equal lengths; a length mismatch returns false straight away.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- a minimal CBOR reader (definite lengths only) ----

struct Cbor {
  // The reader holds a reference, so the buffer must outlive it; pos can be preset to start in the
  // middle, as readAttestation does with authData.
  const Bytes& b;
  size_t pos = 0;
  // Sticky: once set, every later head() fails, so a caller may check it once after a run of
  // reads.
  bool failed = false;

  // Major type and argument of the next head.
  bool head(int& major, uint64_t& arg) {
    // Example: 0xA3 gives major 5 (map) with argument 3 inline; 0x58 0x20 gives major 2 (bytes)
    // with info 24, so one following byte holds the length 32.
    if (failed || pos >= b.size()) return failed = true, false;
    uint8_t ib = b[pos++];
    major = ib >> 5;
    int info = ib & 31;
    if (info < 24) {
      arg = static_cast<uint64_t>(info);
      return true;
    }
    // Info 24 to 27 take 1, 2, 4 or 8 argument bytes; 28 to 31, including the indefinite-length
    // marker, map to 0 and fail.
    int n = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
    if (n == 0 || b.size() - pos < static_cast<size_t>(n)) return failed = true, false;
    arg = 0;
    for (int i = 0; i < n; ++i) arg = (arg << 8) | b[pos++];
    return true;
  }
  bool integer(int64_t& v) {
    int major;
    uint64_t arg;
    // Arguments above INT64_MAX are refused, so that -1 - arg cannot overflow. Example: 0x26 is
    // major 1 with argument 6, giving -7.
    if (!head(major, arg) || arg > INT64_MAX) return failed = true, false;
    if (major == 0) v = static_cast<int64_t>(arg);
    else if (major == 1) v = -1 - static_cast<int64_t>(arg);
    else return failed = true, false;
    return true;
  }
  bool bytesOrText(int want, Bytes& out) {
    int major;
    uint64_t arg;
    // Comparing against the bytes remaining, rather than computing pos + arg, keeps a huge
    // declared length from wrapping around.
    if (!head(major, arg) || major != want || arg > b.size() - pos) return failed = true, false;
    out.assign(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + arg));
    pos += arg;
    return true;
  }
  bool text(std::string& out) {
    Bytes raw;
    if (!bytesOrText(3, raw)) return false;
    out.assign(raw.begin(), raw.end());
    return true;
  }
  bool mapHead(uint64_t& n) {
    int major;
    // Maps with more than 64 pairs are refused outright; the callers then require an exact count
    // (three or five).
    if (!head(major, n) || major != 5 || n > 64) return failed = true, false;
    return true;
  }
};

// ---- OpenSSL key helpers ----

pl::ossl::Pkey P256Key(const Bytes& point) {
  // Only an uncompressed point is accepted: 65 bytes, the 0x04 prefix followed by 32-byte X and Y.
  // Anything else yields a null key.
  if (point.size() != 65 || point[0] != 0x04) return nullptr;
  pl::ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  pl::ossl::Params params;
  pl::ossl::PkeyCtx ctx;
  EVP_PKEY* raw = nullptr;
  // Each step runs only if the one before it succeeded, so any OpenSSL failure leaves raw null and
  // the function returns an empty key.
  if (bld && OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1)
    params.reset(OSSL_PARAM_BLD_to_param(bld.get()));
  if (params) ctx.reset(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
    EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get());
  pl::ossl::Pkey key(raw);
  // The point must lie on the curve.
  if (key) {
    // fromdata alone may accept a point that is not on the curve, so a public-key check follows
    // and empties the key on failure.
    pl::ossl::PkeyCtx check(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) key.reset();
  }
  return key;
}

// Builds the 65-byte uncompressed form that P256Key expects from two 32-byte coordinates.
Bytes Point(const Bytes& x, const Bytes& y) {
  Bytes p{0x04};
  p.insert(p.end(), x.begin(), x.end());
  p.insert(p.end(), y.begin(), y.end());
  return p;
}

// The signature is DER-encoded, and the message is hashed with SHA-256 inside the verify call, so
// the caller passes the raw bytes to be signed.
bool VerifyEs256(const Bytes& x, const Bytes& y, const Bytes& message, const Bytes& derSignature) {
  pl::ossl::Pkey key = P256Key(Point(x, y));
  pl::ossl::MdCtx md(EVP_MD_CTX_new());
  return key && md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), derSignature.data(), derSignature.size(), message.data(), message.size()) == 1;
}

// ---- request bodies ----

bool HasKeys(const Value& body, std::initializer_list<const char*> keys) {
  // Requires exactly these keys in exactly this order. A body with the right members in another
  // order, or with an extra member, is malformed.
  if (!body.isObject() || body.keys.size() != keys.size()) return false;
  size_t i = 0;
  for (const char* k : keys)
    if (body.keys[i++] != k) return false;
  return true;
}

// A missing or non-string member reads as an empty string, which then fails any comparison against
// an expected value.
std::string Text(const Value& body, const char* key) {
  const Value& v = body.get(key);
  return v.isString() ? v.text : std::string();
}

}  // namespace

// ---- TOTP and Base32 ----

std::string TotpCodeAtStep(const Bytes& secret, int64_t step) {
  // The step is written into the 8-byte counter big-endian, so step 1 gives seven zero bytes and
  // then 0x01.
  unsigned char counter[8];
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(step & 0xFF);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter, sizeof counter, mac, &macLen) ||
      macLen != 20)
    throw std::runtime_error("HMAC-SHA-1 failed");
  // The low nibble of the last MAC byte picks a 4-byte window (offset at most 15, so the bytes
  // read stop at index 18), and the top bit is masked so the value is a 31-bit positive number.
  int offset = mac[19] & 0x0F;
  uint32_t binary = ((uint32_t{mac[offset]} & 0x7F) << 24) | (uint32_t{mac[offset + 1]} << 16) |
                    (uint32_t{mac[offset + 2]} << 8) | mac[offset + 3];
  char buf[8];
  // Keeps the last six decimal digits with leading zeros, so 1234 becomes "001234"; eight bytes
  // hold six digits and a NUL.
  std::snprintf(buf, sizeof buf, "%06u", binary % 1000000u);
  return buf;
}

// Example: unixTime 59 falls in step 1, and 60 starts step 2.
std::string TotpCode(const Bytes& secret, int64_t unixTime) { return TotpCodeAtStep(secret, unixTime / kTotpStep); }

// Uppercase RFC alphabet with no '=' padding; a partial final group is padded with zero bits.
// Example: the byte 0xFF gives index 31 '7', then the 3 leftover bits shifted up give 28 '4', so
// "74".
std::string Base32Encode(const Bytes& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    // acc is never masked, so its high bits wrap away; only the low bits still to be emitted
    // matter.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

// Case-insensitive, stops at the first '=', and drops leftover bits below a full byte without
// checking them, unlike UnB64Url.
bool Base32Decode(std::string_view text, Bytes& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return false;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return true;
}

// ---- state ----

struct GateSim::State {
  // One issued enrolment code, keyed by its text in codes. The begin fills in the method and
  // either the WebAuthn challenge and user id or the TOTP secret and token, and the finish reads
  // them back.
  struct Code {
    int64_t issuedAt = 0;
    bool used = false;
    // The begin that presented it: what the finish must match.
    bool begun = false;
    Method method = Method::Key;
    Bytes challenge, userId;
    std::string label, enrollToken;
    Bytes totpSecret;
  };
  // An outstanding authentication challenge, kept until an answer consumes it.
  struct Challenge {
    Bytes bytes;
    int64_t issuedAt = 0;
  };

  // Locked by every route handler and every public GateSim method; members ending in Locked assume
  // the caller already holds it.
  mutable std::mutex mutex;
  Method method = Method::Key;
  bool fixedClock = false;
  int64_t fixedNow = 0;
  // Added to the system clock when no fixed clock is set, so advance() can move time without
  // freezing it.
  int64_t offset = 0;
  std::string rpId = "gate.sim.test";
  std::string origin = "https://gate.sim.test";
  bool announceRp = true;
  std::string rpName = "Sim Gate";
  bool requireUv = false;
  int64_t timeoutMs = 30000;
  int64_t challengeLifetime = 120;
  // How many coming TOTP checks to refuse regardless of the code; each refusal counts it down by
  // one.
  int refuseCodes = 0;
  bool rateLimited = false;
  bool totpStreamAllowed = true;
  int grantSeconds = 3600;
  Value grantExtras = Value::Object();
  // Per-path functions that may change a successful reply's JSON before it is sent; refusals pass
  // them by.
  std::map<std::string, std::function<void(Value&)>> edits;
  int streamPort = 47000;

  std::map<std::string, Code> codes;
  std::vector<Challenge> challenges;
  std::vector<Credential> creds;
  std::vector<Grant> grants;
  std::vector<StreamOpen> opens;
  std::vector<Refusal> refusals;
  int revocations = 0;
  std::string lastTotpSecret;
  pl::ossl::Pkey hostKey;
  Bytes hostPoint;

  // Either the frozen time from setNow, or the wall clock in seconds plus the offset built by
  // advance.
  int64_t nowLocked() const {
    if (fixedClock) return fixedNow;
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           offset;
  }

  // Records the refusal for the refusals() accessor and answers with an error envelope under the
  // given HTTP status.
  Response refuse(const Request& req, int status, const char* code, const std::string& message) {
    refusals.push_back({req.path, code, message});
    return Response::Json(ErrorEnvelope(code, message), status);
  }

  Response reply(const Request& req, Value v) {
    auto it = edits.find(req.path);
    if (it != edits.end() && it->second) it->second(v);
    return Response::Json(v);
  }

  // Checks the code for a begin or a finish.
  Code* validCode(const std::string& text) {
    auto it = codes.find(text);
    if (it == codes.end() || it->second.used) return nullptr;
    // Example: a code issued at 1000 is valid through 1899 and refused from 1900 on.
    if (nowLocked() >= it->second.issuedAt + kEnrollmentCodeSeconds) return nullptr;
    return &it->second;
  }

  // Takes the challenge out of the outstanding ones; false when it was never
  // issued, already answered or too old.
  bool takeChallenge(const Bytes& bytes) {
    for (auto it = challenges.begin(); it != challenges.end(); ++it) {
      if (SameBytes(it->bytes, bytes)) {
        // The challenge is erased even when it is too old, so a stale answer cannot be tried a
        // second time.
        bool fresh = nowLocked() < it->issuedAt + challengeLifetime;
        challenges.erase(it);
        return fresh;
      }
    }
    return false;
  }

  // The client data of a WebAuthn ceremony: type, challenge and origin.
  // Returns an empty string when good, else the reason; `challenge` is the
  // decoded challenge.
  std::string readClientData(const Bytes& json, const char* type, Bytes& challenge) {
    Value cd;
    if (!Value::tryParse(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()), cd) ||
        !cd.isObject())
      return "client data is not a JSON object";
    if (Text(cd, "type") != type) return "client data has the wrong type";
    if (!UnB64Url(Text(cd, "challenge"), challenge) || challenge.empty()) return "client data has no challenge";
    if (Text(cd, "origin") != origin) return "client data has the wrong origin";
    // crossOrigin may be absent; when present it must be the boolean false.
    if (cd.has("crossOrigin") && !(cd.get("crossOrigin").isBool() && !cd.get("crossOrigin").boolean))
      return "client data is cross-origin";
    return {};
  }

  // Accepts the code of the current step or of one step either side, so drift of up to 30 seconds
  // each way passes.
  bool totpAccept(Credential& c, const std::string& code) {
    int64_t step = nowLocked() / kTotpStep;
    for (int64_t s = step - 1; s <= step + 1; ++s) {
      // A step at or before the last one accepted is skipped, so a code cannot be reused and older
      // codes cannot be played back. Example: at step 33 with lastStep 33, only step 34 is tried.
      if (s <= c.lastStep) continue;  // each code is good once
      std::string expected = TotpCodeAtStep(c.totpSecret, s);
      if (code.size() == expected.size() && CRYPTO_memcmp(code.data(), expected.data(), code.size()) == 0) {
        c.lastStep = s;
        return true;
      }
    }
    return false;
  }

  // The order of checks sets which refusal a client sees: shape and version first, then the rate
  // limit, then the code.
  Response enrollBegin(const Request& req) {
    Value body;
    if (!Value::tryParse(req.body, body) || !HasKeys(body, {"clientVersion", "code", "label"}) ||
        Text(body, "clientVersion") != kClientVersion)
      return refuse(req, 400, "bad_request", "malformed enrolment request");
    if (rateLimited) return refuse(req, 429, "rate_limited", "too many requests");
    Code* code = validCode(Text(body, "code"));
    if (!code) return refuse(req, 403, "bad_enrollment_code", "the enrolment code is wrong or expired");
    // The method is fixed on the code here, so a later setMethod does not change which finish form
    // this code needs.
    code->begun = true;
    code->method = method;
    code->label = Text(body, "label");
    Value v = OkEnvelope();
    if (method == Method::Totp) {
      code->totpSecret = Random(20);
      code->enrollToken = B64Url(Random(16));
      lastTotpSecret = Base32Encode(code->totpSecret);
      v.set("authMethod", "totp");
      v.set("totpSecret", lastTotpSecret);
      v.set("totpUri", "otpauth://totp/Sim%20Gate:operator?secret=" + lastTotpSecret +
                           "&issuer=Sim%20Gate&algorithm=SHA1&digits=6&period=30");
      v.set("enrollToken", code->enrollToken);
      return reply(req, v);
    }
    // The key path hands out a fresh 32-byte challenge and 16-byte user id; enrollFinish compares
    // the client data's challenge against this one.
    code->challenge = Random(32);
    code->userId = Random(16);
    v.set("challenge", B64Url(code->challenge));
    v.set("userId", B64Url(code->userId));
    if (announceRp) {
      v.set("rpId", rpId);
      v.set("origin", origin);
    }
    v.set("rpName", rpName);
    v.set("userName", "operator");
    v.set("userDisplayName", "Gate Operator");
    v.set("requireUserVerification", requireUv);
    v.set("timeoutMs", timeoutMs);
    Value exclude = Value::Array();
    // Lists the ids of key credentials already enrolled, so an authenticator can refuse to create
    // a second one for the same key.
    for (const Credential& c : creds)
      if (!c.totp) exclude.push(B64Url(c.id));
    v.set("excludeCredentials", exclude);
    return reply(req, v);
  }

  Response enrollFinish(const Request& req) {
    Value body;
    if (!Value::tryParse(req.body, body)) return refuse(req, 400, "bad_request", "not JSON");
    if (rateLimited) return refuse(req, 429, "rate_limited", "too many requests");
    // The two finish forms are told apart only by their exact key sets and order; only the TOTP
    // form carries clientVersion.
    bool totpForm = HasKeys(body, {"clientVersion", "code", "label", "enrollToken", "totpCode"});
    bool keyForm = HasKeys(body, {"code", "credentialId", "attestationObject", "clientDataJSON", "label"});
    if (!totpForm && !keyForm) return refuse(req, 400, "bad_request", "malformed enrolment finish");
    if (totpForm && Text(body, "clientVersion") != kClientVersion)
      return refuse(req, 400, "bad_request", "wrong client version");
    Code* code = validCode(Text(body, "code"));
    // The form must match the method recorded at begin, so a TOTP code cannot be finished with an
    // attestation, and the reverse.
    if (!code || !code->begun || (code->method == Method::Totp) != totpForm)
      return refuse(req, 403, "bad_enrollment_code", "the enrolment code is wrong or expired");

    Credential cred;
    cred.label = Text(body, "label");
    if (totpForm) {
      std::string token = Text(body, "enrollToken");
      if (token.size() != code->enrollToken.size() ||
          CRYPTO_memcmp(token.data(), code->enrollToken.data(), token.size()) != 0)
        return refuse(req, 400, "bad_request", "unknown enrolment token");
      cred.totp = true;
      cred.totpSecret = code->totpSecret;
      // The forced refusals come before the code is checked, and the enrolment code stays unused,
      // so the client can retry with the same code.
      if (refuseCodes > 0) {
        --refuseCodes;
        return refuse(req, 401, "totp_invalid", "the code is wrong");
      }
      // cred.lastStep starts at the Credential's default, and the accepted step is stored in it,
      // so this first code cannot be used again for authentication.
      if (!totpAccept(cred, Text(body, "totpCode"))) return refuse(req, 401, "totp_invalid", "the code is wrong");
      cred.id = Random(16);
    } else {
      Bytes credentialId, att, clientData, challenge;
      if (!UnB64Url(Text(body, "credentialId"), credentialId) || credentialId.empty() ||
          !UnB64Url(Text(body, "attestationObject"), att) || !UnB64Url(Text(body, "clientDataJSON"), clientData))
        return refuse(req, 400, "bad_request", "a member is not Base64url");
      // The challenge in the client data must be the one issued at begin for this code, not just
      // any outstanding one.
      std::string why = readClientData(clientData, "webauthn.create", challenge);
      if (why.empty() && !SameBytes(challenge, code->challenge)) why = "client data answers another challenge";
      if (!why.empty()) return refuse(req, 400, "bad_client_data", why);
      std::string reason = readAttestation(att, credentialId, cred);
      if (!reason.empty()) return refuse(req, 400, "bad_attestation", reason);
      // Duplicates are found by the id taken from authData, which readAttestation has already
      // matched to the body's credentialId.
      for (const Credential& c : creds)
        if (SameBytes(c.id, cred.id)) return refuse(req, 409, "already_enrolled", "credential already enrolled");
      cred.userId = code->userId;
    }
    // The code is spent only once everything has passed; any earlier refusal leaves it usable
    // until it expires.
    code->used = true;
    creds.push_back(cred);
    Value v = OkEnvelope();
    v.set("credentialId", B64Url(cred.id));
    v.set("machine", kMachine);
    v.set("rdpPort", kRdpPort);
    return reply(req, v);
  }

  // Reads an attestation object of format "none" and its authenticator
  // data into `cred`; empty when good, else the reason.
  std::string readAttestation(const Bytes& att, const Bytes& credentialId, Credential& cred) {
    // Members may come in any order but must be exactly fmt, attStmt and authData, each once in
    // effect, with nothing after the map.
    Cbor c{att};
    uint64_t n = 0;
    if (!c.mapHead(n) || n != 3) return "attestation object is not a map of three";
    std::string fmt;
    Bytes authData;
    bool sawStmt = false;
    for (uint64_t i = 0; i < n; ++i) {
      std::string key;
      if (!c.text(key)) return "attestation key is not text";
      if (key == "fmt") {
        if (!c.text(fmt)) return "fmt is not text";
      } else if (key == "attStmt") {
        uint64_t m = 0;
        if (!c.mapHead(m) || m != 0) return "attStmt is not empty";
        sawStmt = true;
      } else if (key == "authData") {
        if (!c.bytesOrText(2, authData)) return "authData is not bytes";
      } else {
        return "unexpected attestation member";
      }
    }
    if (c.pos != att.size()) return "bytes after the attestation object";
    if (fmt != "none" || !sawStmt) return "attestation format is not none";

    // rpIdHash(32) flags(1) counter(4) aaguid(16) idLen(2) id key
    if (authData.size() < 55) return "authData too short";
    Bytes rpHash = Sha256Of(rpId.data(), rpId.size());
    if (!std::equal(rpHash.begin(), rpHash.end(), authData.begin())) return "rpIdHash differs";
    uint8_t flags = authData[32];
    // Flag 0x01 is user presence, 0x04 user verification and 0x40 attested credential data.
    if (!(flags & 0x01)) return "user not present";
    if (requireUv && !(flags & 0x04)) return "user not verified";
    if (!(flags & 0x40)) return "no attested credential";
    // The signature counter is stored big-endian, and authFinish requires later counters to rise
    // above the value kept here.
    cred.signCount = (uint32_t{authData[33]} << 24) | (uint32_t{authData[34]} << 16) |
                     (uint32_t{authData[35]} << 8) | authData[36];
    size_t idLen = (size_t{authData[53]} << 8) | authData[54];
    // The subtraction cannot wrap because size is at least 55 here.
    if (authData.size() - 55 < idLen) return "credential id cut short";
    cred.id.assign(authData.begin() + 55, authData.begin() + 55 + static_cast<long>(idLen));
    if (!SameBytes(cred.id, credentialId)) return "credential id differs from the body's";

    // The COSE key is read straight after the credential id, inside authData.
    Cbor k{authData, 55 + idLen};
    uint64_t pairs = 0;
    if (!k.mapHead(pairs) || pairs != 5) return "COSE key is not a map of five";
    int64_t kty = 0, alg = 0, crv = 0;
    for (uint64_t i = 0; i < pairs; ++i) {
      int64_t label = 0;
      if (!k.integer(label)) return "COSE label is not an integer";
      // Labels 1, 3, -1, -2 and -3 are kty, alg, crv, x and y; a failed value read sets k.failed
      // and is caught just below.
      if (label == 1) k.integer(kty);
      else if (label == 3) k.integer(alg);
      else if (label == -1) k.integer(crv);
      else if (label == -2) k.bytesOrText(2, cred.x);
      else if (label == -3) k.bytesOrText(2, cred.y);
      else return "unexpected COSE label";
      if (k.failed) return "COSE value malformed";
    }
    // Extensions (flag 0x80) are not expected from a plain make-credential.
    if (k.pos != authData.size()) return "bytes after the COSE key";
    // kty 2, alg -7 and crv 1 are the COSE values for an EC2 key, ES256 and P-256.
    if (kty != 2 || alg != -7 || crv != 1 || cred.x.size() != 32 || cred.y.size() != 32)
      return "not an ES256 P-256 key";
    if (!P256Key(Point(cred.x, cred.y))) return "public key is not on the curve";
    return {};
  }

  // The challenge is stored for both methods; in the TOTP form the client echoes it back so
  // authFinish can consume it.
  Response authBegin(const Request& req) {
    Value body;
    if (!Value::tryParse(req.body, body) || !HasKeys(body, {"clientVersion"}) ||
        Text(body, "clientVersion") != kClientVersion)
      return refuse(req, 400, "bad_request", "malformed request");
    if (rateLimited) return refuse(req, 429, "rate_limited", "too many requests");
    bool any = false;
    // At least one credential of the current method must exist; otherwise the gate answers 404
    // before issuing a challenge.
    for (const Credential& c : creds) any = any || c.totp == (method == Method::Totp);
    if (!any) return refuse(req, 404, "no_credentials_enrolled", "no credential is enrolled");
    Challenge ch{Random(32), nowLocked()};
    challenges.push_back(ch);
    Value v = OkEnvelope();
    if (method == Method::Totp) {
      v.set("authMethod", "totp");
      v.set("challenge", B64Url(ch.bytes));
      return reply(req, v);
    }
    v.set("challenge", B64Url(ch.bytes));
    if (announceRp) {
      v.set("rpId", rpId);
      v.set("origin", origin);
    }
    v.set("requireUserVerification", requireUv);
    v.set("timeoutMs", timeoutMs);
    Value allow = Value::Array();
    for (const Credential& c : creds)
      if (!c.totp) allow.push(B64Url(c.id));
    v.set("allowCredentials", allow);
    return reply(req, v);
  }

  // Only the first key is fixed here; each method checks the rest of the shape below.
  Response authFinish(const Request& req) {
    Value body;
    if (!Value::tryParse(req.body, body) || !body.isObject() || body.keys.empty() ||
        body.keys[0] != "clientVersion" || Text(body, "clientVersion") != kClientVersion)
      return refuse(req, 400, "bad_request", "malformed request");
    if (rateLimited) return refuse(req, 429, "rate_limited", "too many requests");
    // wantStreamToken, when present, must be true and must be the last key; core is the body
    // without it for the shape checks.
    bool wantStream = body.has("wantStreamToken");
    if (wantStream && !(body.get("wantStreamToken").isBool() && body.get("wantStreamToken").boolean))
      return refuse(req, 400, "bad_request", "wantStreamToken must be true when present");
    Value core = body;
    core.remove("wantStreamToken");
    if (wantStream && body.keys.back() != "wantStreamToken")
      return refuse(req, 400, "bad_request", "wantStreamToken out of place");

    std::string label;
    if (Text(body, "authMethod") == "totp") {
      if (!HasKeys(core, {"clientVersion", "authMethod", "challenge", "totpCode"}))
        return refuse(req, 400, "bad_request", "malformed one-time-code finish");
      Bytes challenge;
      // The challenge is consumed before the code is checked, so a wrong code also spends the
      // challenge and the client must begin again.
      if (!UnB64Url(Text(body, "challenge"), challenge) || !takeChallenge(challenge))
        return refuse(req, 401, "challenge_expired", "the challenge expired");
      if (wantStream && !totpStreamAllowed)
        return refuse(req, 403, "totp_no_stream", "one-time codes do not open streams");
      if (refuseCodes > 0) {
        --refuseCodes;
        return refuse(req, 401, "totp_invalid", "the code is wrong");
      }
      Credential* match = nullptr;
      for (Credential& c : creds)
        if (c.totp && totpAccept(c, Text(body, "totpCode"))) {
          match = &c;
          break;
        }
      if (!match) return refuse(req, 401, "totp_invalid", "the code is wrong");
      label = match->label;
    } else {
      Value keys = core;
      // userHandle is optional but must be the last key of core, that is before wantStreamToken.
      bool withHandle = core.has("userHandle");
      if (withHandle && core.keys.back() != "userHandle")
        return refuse(req, 400, "bad_request", "userHandle out of place");
      keys.remove("userHandle");
      if (!HasKeys(keys, {"clientVersion", "credentialId", "authenticatorData", "clientDataJSON", "signature"}))
        return refuse(req, 400, "bad_request", "malformed key finish");
      Bytes id, authData, clientData, sig, handle, challenge;
      if (!UnB64Url(Text(body, "credentialId"), id) || !UnB64Url(Text(body, "authenticatorData"), authData) ||
          !UnB64Url(Text(body, "clientDataJSON"), clientData) || !UnB64Url(Text(body, "signature"), sig) ||
          (withHandle && (!UnB64Url(Text(body, "userHandle"), handle) || handle.empty())))
        return refuse(req, 400, "bad_request", "a member is not Base64url");
      Credential* cred = nullptr;
      for (Credential& c : creds)
        if (!c.totp && SameBytes(c.id, id)) cred = &c;
      if (!cred) return refuse(req, 404, "unknown_credential", "no such credential");
      std::string why = readClientData(clientData, "webauthn.get", challenge);
      if (!why.empty()) return refuse(req, 400, "bad_client_data", why);
      // The challenge is taken only after the client data parses, and it is consumed even if a
      // later check fails.
      if (!takeChallenge(challenge)) return refuse(req, 401, "challenge_expired", "the challenge expired");
      // Exactly 37 bytes (rpIdHash, flags, counter) means an assertion with no attested data and
      // no extensions.
      if (authData.size() != 37) return refuse(req, 400, "bad_request", "authenticator data has the wrong size");
      Bytes rpHash = Sha256Of(rpId.data(), rpId.size());
      if (!std::equal(rpHash.begin(), rpHash.end(), authData.begin()))
        return refuse(req, 400, "bad_request", "rpIdHash differs");
      uint8_t flags = authData[32];
      if (!(flags & 0x01) || (requireUv && !(flags & 0x04)))
        return refuse(req, 401, "user_presence_required", "the key was not touched");
      // The signed message is authenticatorData followed by SHA-256 of the client data JSON.
      Bytes message = authData;
      Bytes cdh = Sha256Of(clientData.data(), clientData.size());
      message.insert(message.end(), cdh.begin(), cdh.end());
      if (!VerifyEs256(cred->x, cred->y, message, sig))
        return refuse(req, 401, "bad_signature", "the signature does not verify");
      uint32_t count = (uint32_t{authData[33]} << 24) | (uint32_t{authData[34]} << 16) |
                       (uint32_t{authData[35]} << 8) | authData[36];
      // The counter must rise, except that an authenticator that always sends 0 is allowed.
      // Example: stored 5, received 5 is refused; stored 0, received 0 passes.
      if (!(count > cred->signCount || (count == 0 && cred->signCount == 0)))
        return refuse(req, 401, "counter_replay", "the signature counter did not advance");
      if (withHandle && !SameBytes(handle, cred->userId))
        return refuse(req, 400, "bad_request", "user handle differs");
      cred->signCount = count;
      label = cred->label;
    }

    Grant g;
    g.clientIp = req.peer;
    g.credentialLabel = label;
    // Grants expire grantSeconds after the simulated now; streamOpen compares against the same
    // clock.
    g.expiresAt = nowLocked() + grantSeconds;
    if (wantStream) g.streamToken = B64Url(Random(32));
    grants.push_back(g);
    Value v = OkEnvelope();
    v.set("expiresAt", g.expiresAt);
    v.set("grantSeconds", grantSeconds);
    v.set("rdpPort", kRdpPort);
    Value extra = Value::Array();
    extra.push(22);
    v.set("extraPorts", extra);
    v.set("machine", kMachine);
    v.set("clientIp", req.peer);
    v.set("credentialLabel", label);
    v.set("gateVersion", kGateVersion);
    if (wantStream) v.set("streamToken", g.streamToken);
    // The grant extras are added after the standard members, for example the tunnel ticket the
    // gatepeer program puts here.
    for (size_t i = 0; i < grantExtras.keys.size(); ++i) v.set(grantExtras.keys[i], grantExtras.items[i]);
    return reply(req, v);
  }

  Response streamOpen(const Request& req) {
    Value body;
    if (!Value::tryParse(req.body, body) ||
        !HasKeys(body, {"token", "viewerKey", "candidates", "viewerPort", "direction", "bias", "automatic", "maxFps",
                        "audio", "microphone", "opus", "encoder", "codec", "color", "credentialLabel", "share",
                        "role"}))
      return refuse(req, 400, "bad_request", "malformed stream request");
    std::string token = Text(body, "token");
    const Grant* grant = nullptr;
    // The token must belong to a grant issued to the same peer address that is not yet expired;
    // tokens are only created when wantStreamToken was sent.
    for (const Grant& g : grants)
      if (!g.streamToken.empty() && g.streamToken == token && g.clientIp == req.peer && nowLocked() < g.expiresAt)
        grant = &g;
    if (!grant) return refuse(req, 403, "bad_stream_token", "no grant with this stream token");
    Bytes viewerKey;
    if (!UnB64Url(Text(body, "viewerKey"), viewerKey) || !P256Key(viewerKey))
      return refuse(req, 400, "bad_request", "viewerKey is not a P-256 point");
    std::string role = Text(body, "role");
    if (role != "lead" && role != "watch") return refuse(req, 400, "bad_request", "unknown role");
    if (!body.get("candidates").isArray()) return refuse(req, 400, "bad_request", "candidates is not a list");

    StreamOpen open;
    open.token = token;
    open.viewerKey = viewerKey;
    open.ticket = Random(32);
    Bytes id = Random(4);
    // Four random bytes read big-endian; the value is sent as a double so that the full unsigned
    // 32-bit range survives as a JSON number.
    open.connId = (uint32_t{id[0]} << 24) | (uint32_t{id[1]} << 16) | (uint32_t{id[2]} << 8) | id[3];
    open.role = role;
    opens.push_back(open);

    Value v = OkEnvelope();
    v.set("ticket", B64Url(open.ticket));
    v.set("hostKey", B64Url(hostPoint));
    v.set("connId", static_cast<double>(open.connId));
    v.set("port", streamPort);
    Value hosts = Value::Array();
    hosts.push("127.0.0.1:" + std::to_string(streamPort));
    hosts.push("[::1]:" + std::to_string(streamPort));
    v.set("hostCandidates", hosts);
    Value relay = Value::Object();
    relay.set("address", "127.0.0.1:3478");
    relay.set("token", B64Url(Random(24)));  // 32 characters
    relay.set("name", "loopback relay");
    Value relays = Value::Array();
    relays.push(relay);
    v.set("relays", relays);
    Value participant = Value::Object();
    // The participant id is the running count of opens, so the first open is 1 and not shared, and
    // the second is 2 and shared.
    participant.set("id", static_cast<int>(opens.size()));
    participant.set("shared", opens.size() > 1);
    participant.set("count", static_cast<int>(opens.size()));
    participant.set("role", role);
    v.set("participant", participant);
    v.set("inviteToken", B64Url(Random(16)));
    return reply(req, v);
  }

  Response revoke(const Request& req) {
    Value body;
    // Only an empty JSON object is accepted as the body.
    if (!Value::tryParse(req.body, body) || !body.isObject() || body.size() != 0)
      return refuse(req, 400, "bad_request", "revoke takes an empty object");
    ++revocations;
    std::vector<Grant> kept;
    // Drops every grant issued to the requesting peer address, so their stream tokens stop
    // working; grants of other addresses stay.
    for (const Grant& g : grants)
      if (g.clientIp != req.peer) kept.push_back(g);
    grants = kept;
    return reply(req, OkEnvelope());
  }
};

namespace {
// Same order as the members array in the constructor, which pairs them by index.
const char* const kPaths[] = {"/v1/enroll/begin", "/v1/enroll/finish", "/v1/auth/begin",
                              "/v1/auth/finish",  "/v1/stream/open",   "/v1/revoke"};
}

// The host key is generated once per simulator; its uncompressed point goes out in stream/open
// replies and agree() uses its private half.
GateSim::GateSim(pl::testgate::TestGate& gate) : gate_(gate), state_(std::make_shared<State>()) {
  state_->hostKey.reset(EVP_EC_gen("P-256"));
  if (!state_->hostKey) throw std::runtime_error("EVP_EC_gen failed");
  EVP_PKEY* hostKey = state_->hostKey.get();
  unsigned char point[65];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(hostKey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1 || len != 65)
    throw std::runtime_error("the stream key has no uncompressed point");
  state_->hostPoint.assign(point, point + len);

  using Member = Response (State::*)(const Request&);
  const Member members[] = {&State::enrollBegin, &State::enrollFinish, &State::authBegin,
                            &State::authFinish,  &State::streamOpen,   &State::revoke};
  // Each handler holds its own shared_ptr to the State, so the State lives as long as the gate
  // keeps any of these routes, and each request runs under the State's mutex.
  for (size_t i = 0; i < 6; ++i) {
    std::shared_ptr<State> s = state_;
    Member m = members[i];
    gate_.setRoute(kPaths[i], [s, m](const Request& req) {
      std::lock_guard<std::mutex> lock(s->mutex);
      return ((*s).*m)(req);
    });
  }
}

GateSim::~GateSim() {
  // Clears the six routes so the gate stops calling into this simulator after it is gone.
  for (const char* path : kPaths) gate_.setRoute(path, nullptr);
}

void GateSim::setMethod(Method method) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->method = method;
}

std::string GateSim::issueEnrollmentCode() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  Bytes r = Random(5);
  std::string code;
  // Each random byte gives two digits, its last and its tens digit, so five bytes give ten digits
  // and the first eight are kept. Example: byte 237 gives "73".
  for (uint8_t b : r) code += std::to_string(b % 10) + std::to_string((b / 10) % 10);
  code = code.substr(0, 4) + "-" + code.substr(4, 4);
  State::Code c;
  c.issuedAt = state_->nowLocked();
  // A code that repeats an existing one replaces the earlier entry, with a new issue time and
  // unused.
  state_->codes[code] = c;
  return code;
}

void GateSim::setNow(int64_t unixTime) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // From now on the clock stays frozen at this time until advance moves it.
  state_->fixedClock = true;
  state_->fixedNow = unixTime;
}

void GateSim::advance(int64_t seconds) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Moves whichever clock is in use: the frozen value, or the offset added to the wall clock.
  if (state_->fixedClock) state_->fixedNow += seconds;
  else state_->offset += seconds;
}

int64_t GateSim::now() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->nowLocked();
}

// With announce false, begin replies leave out rpId and origin, but the checks still use the
// values set here.
void GateSim::setRelyingParty(const std::string& rpId, const std::string& origin, bool announce) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->rpId = rpId;
  state_->origin = origin;
  state_->announceRp = announce;
}

void GateSim::setRpName(const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->rpName = name;
}

void GateSim::setRequireUserVerification(bool require) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->requireUv = require;
}

void GateSim::setTimeoutMs(int64_t timeoutMs) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->timeoutMs = timeoutMs;
}

void GateSim::setChallengeLifetime(int64_t seconds) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->challengeLifetime = seconds;
}

// Replaces any count left over rather than adding to it; zero turns the forced refusals off.
void GateSim::refuseNextCodes(int n) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->refuseCodes = n;
}

void GateSim::setRateLimited(bool limited) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->rateLimited = limited;
}

void GateSim::setTotpStreamAllowed(bool allowed) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->totpStreamAllowed = allowed;
}

void GateSim::setGrantSeconds(int seconds) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->grantSeconds = seconds;
}

void GateSim::setGrantExtras(Value members) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->grantExtras = std::move(members);
}

// An empty function stored here is skipped by reply(), the same as having no edit for the path.
void GateSim::setReplyEdit(const std::string& path, std::function<void(Value&)> edit) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->edits[path] = std::move(edit);
}

void GateSim::setStreamPort(int port) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->streamPort = port;
}

// This and the accessors below return copies made under the lock, so a test can read them while
// requests keep arriving.
std::vector<Credential> GateSim::credentials() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->creds;
}

std::vector<Grant> GateSim::grants() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->grants;
}

std::vector<StreamOpen> GateSim::streamOpens() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->opens;
}

std::vector<Refusal> GateSim::refusals() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->refusals;
}

int GateSim::revocations() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->revocations;
}

std::string GateSim::lastTotpSecret() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->lastTotpSecret;
}

std::vector<uint8_t> GateSim::hostPublicKey() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->hostPoint;
}

// ECDH between the host key and the peer's uncompressed P-256 point; returns the 32-byte shared
// secret, or an empty vector when the point or any OpenSSL step is rejected.
std::vector<uint8_t> GateSim::agree(const std::vector<uint8_t>& peer) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  pl::ossl::Pkey peerKey = P256Key(peer);
  pl::ossl::PkeyCtx ctx(peerKey ? EVP_PKEY_CTX_new(state_->hostKey.get(), nullptr) : nullptr);
  Bytes secret(32);
  size_t len = secret.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) == 1 &&
            EVP_PKEY_derive(ctx.get(), secret.data(), &len) == 1 && len == 32;
  if (!ok) secret.clear();
  return secret;
}

}  // namespace pl::gatesim
