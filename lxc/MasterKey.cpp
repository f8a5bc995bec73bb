/*
 * Holds the process's master key behind one mutex and turns secrets into sealed text and back.
 * seal copies the plaintext into bytes, aeadSeal draws a nonce and runs Gcm to lay out nonce,
 * ciphertext and tag in one buffer, and the text becomes kPrefix plus Base64url of that buffer.
 * open runs the reverse path through DecodeSealed, aeadOpen and Gcm. The additional data built by
 * SecretAad ties each sealed value to its account, so a value moved to another account fails to
 * open. The key functions and the sealing functions share nothing but the copy of the key the
 * caller passes.
 */
#include "lxc/MasterKey.h"

#include <openssl/evp.h>

#include "foundation/Base64.h"
#include "foundation/Common.h"
#include "foundation/Hash.h"
#include "foundation/Mutex.h"
#include "foundation/OpenSslPtr.h"

namespace pl::lxc {
namespace {

Mutex g_key_mutex;
std::vector<uint8_t> g_key PL_GUARDED_BY(g_key_mutex);  // empty or 32 bytes

constexpr std::string_view kSecretAadPrefix = "pellora/secret/v1/";

// One AES-256-GCM pass in either direction over `size` bytes. The tag is
// written when encrypting and checked when decrypting.
bool Gcm(bool encrypt, std::span<const uint8_t> key, const uint8_t* nonce, std::string_view aad,
         const uint8_t* in, size_t size, uint8_t* out, uint8_t* tag) {
  // OpenSSL's update calls take int lengths, so a larger input would be cut short by the casts
  // below.
  if (key.size() != MasterKey::kKeySize || size > static_cast<size_t>(INT32_MAX)) return false;
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  EVP_CIPHER_CTX* c = ctx.get();
  // The cipher is chosen first with no key or nonce so that the nonce length can be set before
  // they are loaded; the -1 below keeps the direction chosen here.
  if (EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(MasterKey::kNonceSize), nullptr) != 1) {
    return false;
  }
  if (EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nonce, -1) != 1) return false;
  int n = 0;
  // Additional data goes in with a null output buffer: it is authenticated but yields no output.
  // An empty one is skipped.
  if (!aad.empty() && EVP_CipherUpdate(c, nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                                       static_cast<int>(aad.size())) != 1) {
    return false;
  }
  // An empty plaintext skips the update; the tag still covers the additional data, so a sealed
  // empty secret is 28 bytes.
  if (size > 0) {
    if (EVP_CipherUpdate(c, out, &n, in, static_cast<int>(size)) != 1 || static_cast<size_t>(n) != size) {
      return false;
    }
  }
  // When decrypting, the expected tag must be set before the final call, which then fails on any
  // mismatch of key, nonce, ciphertext or additional data.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(MasterKey::kTagSize), tag) != 1) {
    return false;
  }
  int tail = 0;
  // GCM writes nothing here and tail stays 0, but out + size must still point into the buffer.
  if (EVP_CipherFinal_ex(c, out + size, &tail) != 1) return false;
  // The tag can only be read after the final call when encrypting.
  if (encrypt &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(MasterKey::kTagSize), tag) != 1) {
    return false;
  }
  return true;
}

// For example, the account "console-7" gives kSecretAadPrefix followed by "console-7".
std::string SecretAad(std::string_view account) {
  std::string aad(kSecretAadPrefix);
  aad.append(account);
  return aad;
}

// The sealed bytes of a text in the sealed form; false for any other text.
bool DecodeSealed(std::string_view text, std::vector<uint8_t>& body) {
  // The prefix alone is not sealed text: at least one character must follow it.
  if (text.size() <= MasterKey::kPrefix.size() || text.substr(0, MasterKey::kPrefix.size()) != MasterKey::kPrefix) {
    return false;
  }
  if (!Base64UrlDecode(text.substr(MasterKey::kPrefix.size()), body)) return false;
  // Fewer bytes than a nonce and a tag cannot be a sealed blob.
  if (body.size() < MasterKey::kNonceSize + MasterKey::kTagSize) {
    body.clear();
    return false;
  }
  return true;
}

}  // namespace

void MasterKey::set(std::span<const uint8_t> key) {
  MutexLock lock(g_key_mutex);
  SecureClear(g_key);
  if (key.size() == kKeySize) {
    g_key.reserve(kKeySize);  // never reallocated, so no copy is left behind
    g_key.assign(key.begin(), key.end());
  }
}

bool MasterKey::present() {
  MutexLock lock(g_key_mutex);
  return !g_key.empty();
}

std::vector<uint8_t> MasterKey::get() {
  MutexLock lock(g_key_mutex);
  // A copy taken under the mutex; the caller wipes it.
  return g_key;
}

bool MasterKey::aeadSeal(std::span<const uint8_t> key, const std::vector<uint8_t>& plain, std::string_view aad,
                         std::vector<uint8_t>& out) {
  SecureClear(out);
  if (key.size() != kKeySize) return false;
  std::vector<uint8_t> nonce = RandomBytes(kNonceSize);
  // Layout: nonce at offset 0, ciphertext at 12, tag at 12 plus the plaintext size; a 10-byte
  // plaintext gives 38 bytes.
  out.assign(plain.size() + kNonceSize + kTagSize, 0);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  if (!Gcm(true, key, out.data(), aad, plain.data(), plain.size(), out.data() + kNonceSize,
           out.data() + kNonceSize + plain.size())) {
    SecureClear(out);
    return false;
  }
  return true;
}

bool MasterKey::aeadOpen(std::span<const uint8_t> key, const std::vector<uint8_t>& sealed, std::string_view aad,
                         std::vector<uint8_t>& out) {
  SecureClear(out);
  if (sealed.size() < kNonceSize + kTagSize) return false;
  // For example, a 40-byte blob holds 12 bytes of ciphertext.
  const size_t size = sealed.size() - kNonceSize - kTagSize;
  std::vector<uint8_t> plain(size + 16);  // room for a final block, which GCM never fills
  std::vector<uint8_t> tag(sealed.end() - kTagSize, sealed.end());
  if (!Gcm(false, key, sealed.data(), aad, sealed.data() + kNonceSize, size, plain.data(), tag.data())) {
    SecureClear(plain);
    return false;
  }
  // Only after the tag check passes does the buffer shrink and move into out; on failure out stays
  // as cleared above.
  plain.resize(size);
  out = std::move(plain);
  return true;
}

bool MasterKey::isSealed(std::string_view text) {
  std::vector<uint8_t> body;
  return DecodeSealed(text, body);
}

bool MasterKey::seal(std::span<const uint8_t> key, std::string_view plain, std::string_view account,
                     std::string& out) {
  // Keyring's Store passes an empty key unless a password lock is set, so the secret is kept as
  // given.
  if (key.empty()) {
    out.assign(plain);
    return true;
  }
  std::vector<uint8_t> bytes;
  // Reserved before the copy so that no reallocation leaves an unwiped copy behind.
  bytes.reserve(plain.size());
  bytes.assign(plain.begin(), plain.end());
  std::vector<uint8_t> sealed;
  const bool ok = aeadSeal(key, bytes, SecretAad(account), sealed);
  SecureClear(bytes);
  if (!ok) return false;
  out = std::string(kPrefix) + Base64UrlEncode(sealed);
  return true;
}

bool MasterKey::open(std::span<const uint8_t> key, std::string_view stored, std::string_view account,
                     std::string& out) {
  std::vector<uint8_t> body;
  // Text not in the sealed form comes back unchanged, so values stored with an empty key read back
  // as they are.
  if (!DecodeSealed(stored, body)) {
    out.assign(stored);
    return true;
  }
  // A sealed value cannot open without a key; out is left untouched.
  if (key.empty()) return false;
  std::vector<uint8_t> plain;
  if (!aeadOpen(key, body, SecretAad(account), plain)) return false;
  SecureClear(out);
  out.reserve(plain.size());
  out.assign(plain.begin(), plain.end());
  SecureClear(plain);
  return true;
}

}  // namespace pl::lxc
