// WebAuthn records without a browser: the client data JSON the client writes
// for every make-credential and get-assertion, the readers of attestation
// objects, authenticator data and COSE keys, the bytes an assertion signature
// covers, and the relying party's check of a client data JSON.
//
// Plain functions over caller-owned buffers; reentrant, no shared state. None
// throws for bad input: parsers answer false, and after false their output
// is partly filled and must not be used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/PublicKey.h"

namespace pl::webauthn {

// Flags byte of the authenticator data.
constexpr uint8_t kFlagUserPresent = 0x01;
constexpr uint8_t kFlagUserVerified = 0x04;
constexpr uint8_t kFlagAttestedData = 0x40;
constexpr uint8_t kFlagExtensions = 0x80;

// The client data types of make-credential and get-assertion.
constexpr std::string_view kTypeCreate = "webauthn.create";
constexpr std::string_view kTypeGet = "webauthn.get";

struct AuthenticatorData {
  std::vector<uint8_t> rpIdHash;      // SHA-256 of the relying-party id, 32 bytes
  uint8_t flags = 0;
  uint32_t signCount = 0;
  std::vector<uint8_t> aaguid;        // 16 bytes; empty without attested data
  std::vector<uint8_t> credentialId;  // empty without attested data
  PublicKey publicKey;                // alg -7 and no key material without attested data
  bool hasPublicKey = false;
};

// Reads authenticator data: the 37-byte head, with flag 0x40 the attested
// credential data (id of 1 to 1023 bytes and a COSE key), with flag 0x80 one
// extensions item; nothing may follow. Fewer than 37 bytes: false with `out`
// untouched.
bool ParseAuthenticatorData(const std::vector<uint8_t>& data, AuthenticatorData& out);

// Reads one COSE key (EC2 or RSA; bytes after the item are ignored). False
// with `key` untouched when kty or alg is missing.
bool ParseCoseKey(const std::vector<uint8_t>& bytes, PublicKey& key);

// Takes "authData" (a byte string) out of an attestation object and, when
// `fmt` is given, the "fmt" text (empty when absent or not text). The
// attestation statement is not read.
bool ParseAttestationObject(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& authData,
                            std::string* fmt = nullptr);

// authData followed by SHA-256 of the client data JSON: what an assertion
// signature covers.
std::vector<uint8_t> BuildSignedMessage(const std::vector<uint8_t>& authData,
                                        const std::vector<uint8_t>& clientDataJson);

// {"type":…,"challenge":<unpadded Base64url>,"origin":…,"crossOrigin":…},
// compact and in this order. The caller hashes exactly these bytes.
std::string BuildClientDataJson(std::string_view type, const std::vector<uint8_t>& challenge,
                                std::string_view origin, bool crossOrigin);

// The relying party's check: JSON object, type, challenge (Base64url,
// compared in constant time), origin and crossOrigin false, in this order.
// The first failure sets `error` (when given) and returns false.
bool CheckClientDataJson(const std::vector<uint8_t>& clientDataJson, std::string_view expectedType,
                         const std::vector<uint8_t>& expectedChallenge, std::string_view expectedOrigin,
                         std::string* error = nullptr);

}  // namespace pl::webauthn
