/*
 * Seals and opens protected units with AES-256-GCM through two long-lived OpenSSL contexts, one
 * for each operation, which init keys once. Each unit then only sets a fresh 12-byte nonce built
 * from the stored salt and the header's sequence bytes. StartUnit feeds the 13-byte header as
 * additional data and transforms the payload in place. seal then writes the tag after the payload,
 * and open checks it there. A mutex serialises init, seal and open, because each of them re-nonces
 * shared context state.
 */
#include "stream/PacketCipher.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "foundation/Common.h"
#include "foundation/OpenSslPtr.h"
#include "stream/PacketHeader.h"

namespace pl::stream {

namespace {

// OpenSSL takes lengths as int.
constexpr size_t kMaxPayload = static_cast<size_t>(INT_MAX) - kPacketOverhead;

// Builds one keyed context: the cipher first, then the 12-byte IV length, then the key in a second
// init call, so the IV length is fixed before any nonce is given. Returns null on any failure, and
// the wrapper frees the half-built context.
EVP_CIPHER_CTX* NewContext(bool encrypt, const DirectionKeys& keys) {
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, keys.key.data(), nullptr, encrypt ? 1 : 0) == 1;
  // release hands ownership to the caller, and freeContexts frees the context later.
  return ok ? ctx.release() : nullptr;
}

// The part of sealing and opening that is the same in both directions: the
// nonce (salt, then the header's sequence bytes), the header as additional
// data, and the payload transformed in place. Only the IV is set here; the
// key schedule stays as init left it.
bool StartUnit(EVP_CIPHER_CTX* ctx, const uint8_t salt[4], uint8_t* unit, int payloadLength) {
  uint8_t nonce[12];
  std::memcpy(nonce, salt, 4);
  // Bytes 5 to 12 of the header are the sequence number. For example, salt s0..s3 with sequence 1
  // gives the nonce s0 s1 s2 s3 01 00 00 00 00 00 00 00.
  std::memcpy(nonce + 4, unit + 5, 8);
  int outLength = 0;
  uint8_t* payload = unit + kHeaderSize;
  // The -1 keeps the direction chosen at init. The first update has a null output buffer, so it
  // passes the header as additional data only.
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, -1) == 1 &&
         EVP_CipherUpdate(ctx, nullptr, &outLength, unit, static_cast<int>(kHeaderSize)) == 1 &&
         (payloadLength == 0 ||
          (EVP_CipherUpdate(ctx, payload, &outLength, payload, payloadLength) == 1 && outLength == payloadLength));
}

}  // namespace

PacketCipher::~PacketCipher() {
  freeContexts();
  pl::SecureZero(salt_, sizeof(salt_));
}

void PacketCipher::freeContexts() {
  // Freeing a context cleanses its key schedule.
  EVP_CIPHER_CTX_free(sealContext_);
  EVP_CIPHER_CTX_free(openContext_);
  sealContext_ = nullptr;
  openContext_ = nullptr;
}

bool PacketCipher::init(const DirectionKeys& keys, std::string& error) {
  std::lock_guard<std::mutex> guard(lock_);
  // The old keys are dropped before the new ones are set, so a failed re-init leaves the cipher
  // unkeyed rather than on its old key.
  freeContexts();
  pl::SecureZero(salt_, sizeof(salt_));
  sealContext_ = NewContext(true, keys);
  openContext_ = NewContext(false, keys);
  if (sealContext_ == nullptr || openContext_ == nullptr) {
    freeContexts();
    error = "AES-256-GCM initialisation failed";
    return false;
  }
  // The salt is stored only after both contexts exist.
  std::memcpy(salt_, keys.salt.data(), sizeof(salt_));
  return true;
}

bool PacketCipher::initialised() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sealContext_ != nullptr;
}

size_t PacketCipher::seal(uint8_t* unit, size_t payloadLength, size_t capacity) {
  // These checks run before the lock and are written as subtractions, so payloadLength + 29 cannot
  // overflow. The kMaxPayload bound keeps the int casts below in range.
  if (capacity < kPacketOverhead || payloadLength > capacity - kPacketOverhead || payloadLength > kMaxPayload) {
    return 0;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (sealContext_ == nullptr) return 0;
  uint8_t* tag = unit + kHeaderSize + payloadLength;
  int outLength = 0;
  const bool ok = StartUnit(sealContext_, salt_, unit, static_cast<int>(payloadLength)) &&
                  EVP_EncryptFinal_ex(sealContext_, tag, &outLength) == 1 && outLength == 0 &&
                  EVP_CIPHER_CTX_ctrl(sealContext_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  return ok ? payloadLength + kPacketOverhead : 0;
}

ptrdiff_t PacketCipher::open(uint8_t* unit, size_t length, const uint8_t** plaintext) {
  // The payload is length - 29 bytes: for example, a 45-byte unit carries 16 payload bytes, with
  // the tag at offset 29.
  if (length < kPacketOverhead || length - kPacketOverhead > kMaxPayload) return -1;
  std::lock_guard<std::mutex> guard(lock_);
  if (openContext_ == nullptr) return -1;
  const size_t payloadLength = length - kPacketOverhead;
  uint8_t* payload = unit + kHeaderSize;
  uint8_t* tag = payload + payloadLength;
  int outLength = 0;
  const bool ok = StartUnit(openContext_, salt_, unit, static_cast<int>(payloadLength)) &&
                  EVP_CIPHER_CTX_ctrl(openContext_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
                  EVP_DecryptFinal_ex(openContext_, tag, &outLength) == 1;
  if (!ok) {
    // The decrypted bytes are unauthenticated: leave none behind.
    pl::SecureZero(payload, payloadLength);
    return -1;
  }
  if (plaintext != nullptr) *plaintext = payload;
  return static_cast<ptrdiff_t>(payloadLength);
}

}  // namespace pl::stream
