/*
 * Wraps OpenSSL digests, HMAC, random bytes and PBKDF2, with the password-hash text built and
 * checked on top of one shared Pbkdf2 helper. Empty buffers reach OpenSSL through BytesOrEmpty,
 * never as a null pointer with length zero. Derived and expected key bytes that are not returned
 * are wiped with SecureClear, and PasswordVerify bounds whatever a stored text names before
 * deriving anything.
 */
#include "foundation/Hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "foundation/Base64.h"
#include "foundation/Common.h"
#include "foundation/Error.h"
#include "foundation/OpenSslPtr.h"

namespace pl {

namespace {

// Parameters for newly written hashes only; PasswordVerify reads its parameters from the text, so
// changing these leaves stored texts verifiable.
constexpr int kNewHashIterations = 200000;
constexpr size_t kNewHashSaltBytes = 16;
constexpr size_t kNewHashKeyBytes = 32;
// Bounds on what a stored text may ask for: a tampered file must not make a
// check run for hours or derive megabytes.
constexpr long kMaxVerifyIterations = 10000000;
constexpr size_t kMaxVerifyKeyBytes = 64;
// The first of the four '$'-separated fields, written by PasswordHash and required by
// PasswordVerify.
constexpr std::string_view kScheme = "pbkdf2_sha256";

// OpenSSL wants valid pointers even for empty buffers. Only an empty buffer
// is replaced: a null pointer with a size must not turn into a read past
// this one byte.
const unsigned char kEmpty[1] = {0};

const unsigned char* BytesOrEmpty(const void* p, size_t size) {
  return size == 0 ? kEmpty : static_cast<const unsigned char*>(p);
}

// PBKDF2-HMAC-SHA-256 into out (already sized); false on any failure.
bool Pbkdf2(std::string_view password, const std::vector<uint8_t>& salt, int iterations,
            std::vector<uint8_t>& out) {
  // OpenSSL takes int lengths, and an empty output would ask for a zero-length key.
  if (password.size() > INT_MAX || salt.size() > INT_MAX || out.size() > INT_MAX || out.empty()) {
    return false;
  }
  // The empty byte goes in by a cast because BytesOrEmpty returns unsigned char while the password
  // is char.
  const char* pass = password.empty() ? reinterpret_cast<const char*>(kEmpty) : password.data();
  return PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), BytesOrEmpty(salt.data(), salt.size()),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(out.size()),
                           out.data()) == 1;
}

// The iteration field read like atoi (leading blanks, an optional sign, the
// digits up to the first non-digit) but without its overflow: -1 for a count
// that is below 1 or above the verify bound.
long ParseIterations(std::string_view field) {
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  long value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    value = value * 10 + (field[i] - '0');
    // Checked after each digit, so value stays below ten times the bound and cannot overflow:
    // "99999999999" stops at its eighth digit.
    if (value > kMaxVerifyIterations) return -1;
  }
  // "-0", "0" and a field with no digits are all rejected; text after the digits is ignored, so
  // "12abc" reads as 12.
  if (negative || value < 1) return -1;
  return value;
}

}  // namespace

std::vector<uint8_t> Sha256(const void* data, size_t size) {
  // Sized for any digest, then cut to the length OpenSSL reports, 32 for SHA-256.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(BytesOrEmpty(data, size), size, out.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 failed");
  }
  out.resize(len);
  return out;
}

std::vector<uint8_t> Sha256(const std::vector<uint8_t>& data) { return Sha256(data.data(), data.size()); }

std::vector<uint8_t> Sha256(std::string_view text) { return Sha256(text.data(), text.size()); }

std::vector<uint8_t> Sha256Concat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Both inputs go through one digest context in order, so the result equals Sha256 of a followed
  // by b.
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw Error("EVP_MD_CTX_new failed");
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), BytesOrEmpty(a.data(), a.size()), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), BytesOrEmpty(b.data(), b.size()), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
    throw Error("SHA-256 (concat) failed");
  }
  out.resize(len);
  return out;
}

std::vector<uint8_t> HmacSha256(std::span<const uint8_t> key, const void* data, size_t size) {
  if (key.size() > INT_MAX) throw Error("HMAC-SHA-256 failed");
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), BytesOrEmpty(key.data(), key.size()), static_cast<int>(key.size()),
           BytesOrEmpty(data, size), size, out.data(), &len) == nullptr) {
    throw Error("HMAC-SHA-256 failed");
  }
  out.resize(len);
  return out;
}

std::vector<uint8_t> HmacSha256(std::span<const uint8_t> key, const std::vector<uint8_t>& data) {
  return HmacSha256(key, data.data(), data.size());
}

std::vector<uint8_t> HmacSha256(std::span<const uint8_t> key, std::string_view text) {
  return HmacSha256(key, text.data(), text.size());
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out;
  if (n == 0) return out;
  out.resize(n);
  // RAND_bytes takes an int count; fill larger requests in pieces.
  for (size_t done = 0; done < n;) {
    // 1u << 30 keeps each piece within int: a 3 GiB request takes three calls.
    const size_t chunk = std::min<size_t>(n - done, 1u << 30);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      throw Error("RAND_bytes failed (no entropy source)");
    }
    done += chunk;
  }
  return out;
}

std::vector<uint8_t> Pbkdf2Sha256(std::string_view password, const std::vector<uint8_t>& salt,
                                  uint64_t iterations, size_t keySize) {
  // Checked here because the int cast below would truncate a larger count; 1024 caps the output
  // size.
  if (iterations == 0 || iterations > INT_MAX || keySize == 0 || keySize > 1024) throw Error("PBKDF2 failed");
  std::vector<uint8_t> key(keySize);
  if (!Pbkdf2(password, salt, static_cast<int>(iterations), key)) {
    SecureClear(key);
    throw Error("PBKDF2 failed");
  }
  return key;
}

bool ConstantTimeEquals(const void* a, size_t aLen, const void* b, size_t bLen) {
  // Only the lengths can show in timing; zero-length buffers are equal without either pointer
  // being read.
  if (aLen != bLen) return false;
  if (aLen == 0) return true;
  return CRYPTO_memcmp(a, b, aLen) == 0;
}

bool ConstantTimeEquals(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return ConstantTimeEquals(a.data(), a.size(), b.data(), b.size());
}

std::string PasswordHash(std::string_view password) {
  const std::vector<uint8_t> salt = RandomBytes(kNewHashSaltBytes);
  std::vector<uint8_t> key(kNewHashKeyBytes);
  if (!Pbkdf2(password, salt, kNewHashIterations, key)) {
    SecureClear(key);
    throw Error("PBKDF2 failed");
  }
  // 13 scheme characters, 6 digits, 3 separators, 32 salt hex digits and 64 key hex digits make
  // 118 characters.
  std::string text(kScheme);
  text += '$';
  text += std::to_string(kNewHashIterations);
  text += '$';
  text += HexEncode(salt, false);
  text += '$';
  text += HexEncode(key, false);
  SecureClear(key);
  return text;
}

bool PasswordVerify(std::string_view password, std::string_view stored) {
  std::string_view fields[4];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t dollar = stored.find('$', start);
    // Reached only when a fourth '$' exists, since the loop breaks after the first field without
    // one.
    if (count == 4) return false;  // a fifth field
    fields[count++] = stored.substr(start, dollar == std::string_view::npos ? std::string_view::npos : dollar - start);
    if (dollar == std::string_view::npos) break;
    start = dollar + 1;
  }
  // Fewer fields, as in "pbkdf2_sha256$1000$ab", fail here.
  if (count != 4 || fields[0] != kScheme) return false;

  const long iterations = ParseIterations(fields[1]);
  if (iterations < 1) return false;

  std::vector<uint8_t> salt;
  std::vector<uint8_t> expected;
  if (!HexDecode(fields[2], salt)) return false;
  // The key length comes from the stored text, limited to 1 to 64 bytes, and the derived key is
  // made exactly that long.
  if (!HexDecode(fields[3], expected) || expected.empty() || expected.size() > kMaxVerifyKeyBytes) return false;

  std::vector<uint8_t> derived(expected.size());
  // The comparison is skipped when derivation fails; the lengths match by construction, so its
  // time depends only on the stored key length.
  const bool ok = Pbkdf2(password, salt, static_cast<int>(iterations), derived) &&
                  CRYPTO_memcmp(derived.data(), expected.data(), expected.size()) == 0;
  // Both buffers are wiped whether the check passed or not.
  SecureClear(derived);
  SecureClear(expected);
  return ok;
}

}  // namespace pl
