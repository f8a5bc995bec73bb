// One ephemeral ECDH key pair on P-256 for one key exchange.
// Owned by the exchange that made it; not copyable (it owns the OpenSSL key,
// whose private scalar OpenSSL wipes when the key is freed), movable.
// Not thread-safe: one exchange, one thread; `agree` is const and may be
// called more than once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace pl::stream {

class EcdhKeyPair {
 public:
  EcdhKeyPair() = default;
  ~EcdhKeyPair();
  EcdhKeyPair(const EcdhKeyPair&) = delete;
  EcdhKeyPair& operator=(const EcdhKeyPair&) = delete;
  EcdhKeyPair(EcdhKeyPair&& other) noexcept;
  EcdhKeyPair& operator=(EcdhKeyPair&& other) noexcept;

  // Makes a fresh pair (replacing any earlier one) and fills publicPoint.
  // False with "EC P-256 key generation failed" or "cannot export the ECDH
  // public key".
  bool generate(std::string& error);

  // Takes a known 32-byte big-endian private scalar instead of a fresh one
  // (known-answer checks, deterministic peers) and fills publicPoint. False
  // with "not a valid P-256 private key" (the pair then empty).
  bool setPrivateKey(const std::vector<uint8_t>& scalar, std::string& error);

  // The 32-byte shared secret with the peer's 65-byte uncompressed point.
  // On failure `secret` is untouched and `error` is one of "ECDH key pair was
  // not generated", "peer public key is not an uncompressed P-256 point",
  // "peer public key is not a valid P-256 point", "peer public key is not on
  // the P-256 curve", "ECDH derivation failed". The caller wipes `secret`.
  bool agree(const std::vector<uint8_t>& peerPoint, std::vector<uint8_t>& secret, std::string& error) const;

  bool generated() const { return pkey_ != nullptr; }

  // Own public key: 0x04, X, Y (65 bytes); empty until generate succeeds.
  std::vector<uint8_t> publicPoint;

 private:
  void reset();

  EVP_PKEY* pkey_ = nullptr;
};

}  // namespace pl::stream
