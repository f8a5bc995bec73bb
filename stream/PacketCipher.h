// AES-256-GCM protection of one direction of a channel: the 13-byte clear
// header is the additional data, the nonce is the 4-byte salt followed by
// the header's 8 sequence bytes, the payload is encrypted in place and the
// 16-byte tag follows it. The type byte is not looked at, so channels with
// their own type bytes share this cipher.
//
// Owned by one session end for one direction; not copyable. The key lives
// only inside the two pre-keyed OpenSSL contexts, which are wiped when freed.
// Thread-safe: init runs before the cipher is shared; each seal and each open
// is one critical section under an internal mutex (both re-nonce a context).
// No allocation per unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "stream/SessionKeys.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace pl::stream {

class PacketCipher {
 public:
  PacketCipher() = default;
  ~PacketCipher();
  PacketCipher(const PacketCipher&) = delete;
  PacketCipher& operator=(const PacketCipher&) = delete;

  // Keys both contexts with the direction's key and keeps its salt. False
  // with "AES-256-GCM initialisation failed" (the cipher is then unkeyed).
  bool init(const DirectionKeys& keys, std::string& error);

  bool initialised() const;

  // `unit` holds the written header and `payloadLength` plaintext bytes.
  // Returns payloadLength + 29, or 0 (buffer unchanged) when not initialised
  // or `capacity` is below payloadLength + 29, or 0 on a crypto failure.
  // The caller never seals two units with one sequence number.
  size_t seal(uint8_t* unit, size_t payloadLength, size_t capacity);

  // Decrypts and authenticates a unit of `length` bytes in place. Returns the
  // payload length with *plaintext = unit + 13, or -1 when not initialised,
  // shorter than 29 bytes or not authentic (the payload bytes are then
  // zeroed: nothing unauthenticated is left in the buffer).
  ptrdiff_t open(uint8_t* unit, size_t length, const uint8_t** plaintext);

 private:
  void freeContexts();

  mutable std::mutex lock_;
  EVP_CIPHER_CTX* sealContext_ = nullptr;
  EVP_CIPHER_CTX* openContext_ = nullptr;
  uint8_t salt_[4] = {};
};

}  // namespace pl::stream
