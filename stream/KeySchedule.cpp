/*
 * HKDF-SHA-256 built on OpenSSL's one-shot HMAC, and the session key schedule on top of it.
 * DeriveSessionKeys hashes a fixed label and the three transcript spans into the salt, extracts a
 * PRK from the ECDH secret, then expands two 36-byte outputs under the two direction labels and
 * splits each into a 32-byte key and a 4-byte salt. Intermediate key material is wiped with
 * SecureClear; OpenSSL failures throw pl::Error.
 */
#include "stream/KeySchedule.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>

#include "foundation/Common.h"
#include "foundation/Error.h"
#include "foundation/OpenSslPtr.h"

namespace pl::stream {

namespace {

constexpr char kLabel[] = "pellora-stream v1";

void HmacSha256Into(const uint8_t* key, size_t keySize, const uint8_t* data, size_t size, uint8_t out[32]) {
  unsigned int outSize = 0;
  // A zero-length key must still be a valid pointer for OpenSSL.
  static const uint8_t kEmpty = 0;
  // Empty data gets the same valid pointer. The output length must come back as 32, the SHA-256
  // digest size, or the call counts as failed.
  if (HMAC(EVP_sha256(), keySize ? key : &kEmpty, static_cast<int>(keySize), size ? data : &kEmpty, size, out,
           &outSize) == nullptr ||
      outSize != 32) {
    throw pl::Error("HMAC-SHA-256 failed");
  }
}

}  // namespace

std::vector<uint8_t> HkdfExtract(const std::vector<uint8_t>& salt, const std::vector<uint8_t>& inputKey) {
  static const uint8_t kZeroSalt[32] = {};
  std::vector<uint8_t> prk(32);
  // The salt is the HMAC key and the input keying material the message.
  if (salt.empty()) {
    HmacSha256Into(kZeroSalt, sizeof(kZeroSalt), inputKey.data(), inputKey.size(), prk.data());
  } else {
    HmacSha256Into(salt.data(), salt.size(), inputKey.data(), inputKey.size(), prk.data());
  }
  return prk;
}

std::vector<uint8_t> HkdfExpand(const std::vector<uint8_t>& prk, std::string_view info, size_t length) {
  std::vector<uint8_t> okm;
  if (length == 0) return okm;
  // 8160 is 255 blocks of 32 bytes; past that the one-byte counter at the end of each block input
  // would wrap.
  if (length > kHkdfMaxOutput) throw pl::Error("HKDF-SHA-256 output above 8160 bytes");
  // Room for the last full block, which can overshoot `length` by up to 31 bytes.
  okm.reserve(length + 32);
  // Input of one block: T(i-1) || info || i.
  std::vector<uint8_t> input;
  input.reserve(32 + info.size() + 1);
  uint8_t block[32];
  // With length 36 the loop runs twice: T(1) from info and 0x01, T(2) from T(1), info and 0x02,
  // giving 64 bytes that are then cut to 36.
  for (unsigned counter = 1; okm.size() < length; ++counter) {
    input.clear();
    if (counter > 1) input.insert(input.end(), block, block + 32);
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(static_cast<uint8_t>(counter));
    HmacSha256Into(prk.data(), prk.size(), input.data(), input.size(), block);
    okm.insert(okm.end(), block, block + 32);
  }
  pl::SecureZero(block, sizeof(block));
  pl::SecureClear(input);
  // Cut to length, wiping the bytes that fall away.
  pl::SecureZero(okm.data() + length, okm.size() - length);
  okm.resize(length);
  return okm;
}

SessionKeys DeriveSessionKeys(const std::vector<uint8_t>& secret, std::span<const uint8_t> a,
                              std::span<const uint8_t> b, std::span<const uint8_t> c) {
  // The salt binds the keys to the label and the transcript; it is not secret and is not wiped.
  std::vector<uint8_t> salt(32);
  {
    ossl::MdCtx md(EVP_MD_CTX_new());
    unsigned int outSize = 0;
    bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(md.get(), kLabel, sizeof(kLabel) - 1) == 1 &&
              EVP_DigestUpdate(md.get(), a.data(), a.size()) == 1 &&
              EVP_DigestUpdate(md.get(), b.data(), b.size()) == 1 &&
              EVP_DigestUpdate(md.get(), c.data(), c.size()) == 1 &&
              EVP_DigestFinal_ex(md.get(), salt.data(), &outSize) == 1 && outSize == 32;
    if (!ok) throw pl::Error("SHA-256 failed");
  }
  // The ECDH secret is the input keying material.
  std::vector<uint8_t> prk = HkdfExtract(salt, secret);
  std::vector<uint8_t> okm1, okm2;
  SessionKeys keys;
  // If either expansion throws, the PRK and any finished first output are wiped before rethrowing.
  try {
    okm1 = HkdfExpand(prk, "host to viewer", 36);
    okm2 = HkdfExpand(prk, "viewer to host", 36);
  } catch (...) {
    pl::SecureClear(prk);
    pl::SecureClear(okm1);
    throw;
  }
  // Each 36-byte output splits into bytes 0..31 as the key and bytes 32..35 as the salt.
  std::memcpy(keys.hostToViewer.key.data(), okm1.data(), 32);
  std::memcpy(keys.hostToViewer.salt.data(), okm1.data() + 32, 4);
  std::memcpy(keys.viewerToHost.key.data(), okm2.data(), 32);
  std::memcpy(keys.viewerToHost.salt.data(), okm2.data() + 32, 4);
  pl::SecureClear(prk);
  pl::SecureClear(okm1);
  pl::SecureClear(okm2);
  return keys;
}

}  // namespace pl::stream
