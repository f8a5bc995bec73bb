// Gate manifests: the signed list of FIDO2 credentials a gate is to accept,
// each with a role and access conditions, plus two policy settings. Holds the
// records, their JSON form, the exact canonical text that is signed, the
// parser with its checks and the signature check.
//
// Plain records and free functions without shared state; any thread may
// call. Signing and key handling live in cloud/SigningKey.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/AccessConditions.h"

namespace pl::json {
class Value;
}

namespace pl::cloud {

// The one kind of manifest signing key, in COSE numbers: ES256 on P-256.
// Key generation writes it and the signature check accepts nothing else.
inline constexpr int kManifestKeyAlg = -7;
inline constexpr int kManifestKeyCurve = 1;

struct ManifestCredential {
  std::string id;         // credential id, Base64url
  std::string publicKey;  // pl::PublicKey text form
  std::string aaguid;     // authenticator model id, any text
  std::string label;      // display name; named in error texts
  std::string role;       // "lead" or "watch"
  AccessConditions conditions;
};

struct Manifest {
  int v = 1;                   // format; only 1 is accepted
  std::string gateId;          // exactly 32 characters
  std::string orgId;           // not empty
  int64_t version = 0;         // greater than 0
  int64_t issuedAt = 0;        // Unix seconds
  bool managedOnly = false;    // policy.managedOnly
  std::string leaderLeft = "host";  // policy.leaderLeft: "host" or "next"
  std::vector<ManifestCredential> credentials;
};

// Every member, always, in the fixed order; nothing is validated.
pl::json::Value BuildManifestJson(const Manifest& manifest);
// The compact text of BuildManifestJson: what is signed and verified.
std::string CanonicalManifest(const Manifest& manifest);

// Reads and checks a manifest; `now` goes to every credential's conditions
// (0 or less: no check of "until"). False with an English text in `error`;
// `out` then holds what was read so far and is to be discarded.
bool ParseManifest(const pl::json::Value& json, Manifest& out, std::string& error, int64_t now);

// SHA-256 of the text (32 bytes).
std::vector<uint8_t> ManifestDigest(const std::string& text);

// Whether `signature` (Base64url of a DER or raw r||s ECDSA signature) signs
// the canonical text under an ES256 P-256 key given in pl::PublicKey text
// form. Any other key kind, curve or algorithm gives false. Never throws.
bool VerifyManifestSignature(const std::string& canonical, const std::string& publicKeyText,
                             const std::string& signature);

}  // namespace pl::cloud
