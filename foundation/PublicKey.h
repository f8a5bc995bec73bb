// A credential's public key in COSE terms (an algorithm number and either an
// EC2 curve with its coordinates or an RSA modulus and exponent), its compact
// JSON text form, and the one signature check, on OpenSSL 3's providers.
//
// A plain value type. All functions are reentrant, keep no state and never
// throw for their input or for a failure inside OpenSSL: an unusable key or
// signature is simply "does not verify".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pl {

// The kind follows from the fields: a non-empty `x` is an EC2 key, else a
// non-empty `n` an RSA key, else the key is empty.
struct PublicKey {
  int alg = -7;               // COSE algorithm; ES256 when nothing else is known
  std::vector<uint8_t> x;     // EC2 x coordinate, big-endian
  std::vector<uint8_t> y;     // EC2 y coordinate, big-endian
  int crv = 0;                // COSE curve: 1 P-256, 2 P-384, 3 P-521
  std::vector<uint8_t> n;     // RSA modulus, big-endian unsigned
  std::vector<uint8_t> e;     // RSA public exponent, big-endian unsigned

  bool operator==(const PublicKey&) const = default;
};

// Whether `signature` signs `message` (the whole signed bytes, hashed here)
// under `key`. EC2: ECDSA on the key's curve with SHA-256/384/512 chosen by
// the curve, the signature in DER or raw r||s form. RSA: RS256, RS384, RS512
// (PKCS#1 v1.5) or PS256 (PSS, salt 32) chosen by `alg`. EdDSA (-8) and
// anything else give false.
bool VerifySignature(const PublicKey& key, const std::vector<uint8_t>& message,
                     const std::vector<uint8_t>& signature);

// Compact JSON: {"alg":…,"kty":"EC2","crv":…,"x":…,"y":…}, or
// {"alg":…,"kty":"RSA","n":…,"e":…}, or {"alg":…} for an empty key; byte
// fields in unpadded Base64url. Nothing is validated.
std::string SerializePublicKey(const PublicKey& key);

// Reads the text form. False with `out` untouched when the text is no JSON
// object; false for an unknown "kty" or undecodable or empty key material,
// in which case `out` may hold a partly read key and must not be used.
bool DeserializePublicKey(std::string_view text, PublicKey& out);

}  // namespace pl
