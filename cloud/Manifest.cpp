/*
 * Builds, parses and verifies gate manifests. BuildManifestJson lays out every field in one fixed
 * order, and CanonicalManifest turns that into the compact text that signatures cover, so any
 * change to the order changes what verifies. ParseManifest resets its output and then checks the
 * format, identity fields, policy and each credential in turn. It stops at the first failure, and
 * credential errors name the credential's label. VerifyManifestSignature accepts only a key of the
 * one allowed curve and algorithm and checks a Base64url signature over the canonical bytes.
 */
#include "cloud/Manifest.h"

#include <algorithm>
#include <climits>

#include "foundation/Base64.h"
#include "foundation/Hash.h"
#include "foundation/Json.h"
#include "foundation/PublicKey.h"

namespace pl::cloud {

namespace {

// gateId must have exactly this many characters; the length is its only check.
constexpr size_t kGateIdLength = 32;

}  // namespace

pl::json::Value BuildManifestJson(const Manifest& manifest) {
  pl::json::Value o = pl::json::Value::Object();
  o.set("v", manifest.v);
  o.set("gateId", manifest.gateId);
  o.set("orgId", manifest.orgId);
  o.set("version", manifest.version);
  o.set("issuedAt", manifest.issuedAt);
  pl::json::Value policy = pl::json::Value::Object();
  policy.set("managedOnly", manifest.managedOnly);
  policy.set("leaderLeft", manifest.leaderLeft);
  o.set("policy", std::move(policy));
  pl::json::Value list = pl::json::Value::Array();
  for (const ManifestCredential& c : manifest.credentials) {
    pl::json::Value item = pl::json::Value::Object();
    item.set("id", c.id);
    item.set("publicKey", c.publicKey);
    item.set("aaguid", c.aaguid);
    item.set("label", c.label);
    item.set("role", c.role);
    // The conditions always emit all their keys, so the signed text does not depend on which keys
    // the input had.
    item.set("conditions", c.conditions.toJson());
    list.push(std::move(item));
  }
  o.set("credentials", std::move(list));
  return o;
}

// The -1 argument selects the compact text that is signed and verified.
std::string CanonicalManifest(const Manifest& manifest) { return BuildManifestJson(manifest).dump(-1); }

bool ParseManifest(const pl::json::Value& json, Manifest& out, std::string& error, int64_t now) {
  if (!json.isObject()) {
    error = "manifest is not an object";
    return false;
  }
  // Reset first, so no field from an earlier manifest held in `out` survives this parse.
  out = Manifest();

  // Compared in 64 bits: a huge "v" must not wrap onto 1 when narrowed.
  const int64_t v = json.get("v").asInt64(0);
  if (v != 1) {
    // Clamped so the stored format is the nearest int: v = 5000000000 is stored as INT_MAX, while
    // the error text shows the full number.
    out.v = static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
    error = "unsupported manifest format v" + std::to_string(v);
    return false;
  }
  out.v = 1;
  out.gateId = json.get("gateId").asString();
  out.orgId = json.get("orgId").asString();
  out.version = json.get("version").asInt64(0);
  out.issuedAt = json.get("issuedAt").asInt64(0);
  // Missing keys read as "" or 0 and fail here, as does a version of 0 or less.
  if (out.gateId.size() != kGateIdLength || out.orgId.empty() || out.version <= 0) {
    error = "manifest without gateId, orgId or version";
    return false;
  }

  const pl::json::Value& policy = json.get("policy");
  // A missing policy or managedOnly reads as false.
  out.managedOnly = policy.get("managedOnly").asBool(false);
  // Present but not text (an object, say) is refused, not read as "host".
  if (policy.has("leaderLeft")) out.leaderLeft = policy.get("leaderLeft").asString("");
  // Without the key, the "host" default from the reset record stays and passes.
  if (!IsValidLeaderLeft(out.leaderLeft)) {
    error = "policy.leaderLeft must be host or next";
    return false;
  }

  const pl::json::Value& list = json.get("credentials");
  if (!list.isArray()) {
    error = "credentials must be an array";
    return false;
  }
  out.credentials.reserve(list.size());
  for (const pl::json::Value& item : list.items) {
    ManifestCredential c;
    c.id = item.get("id").asString();
    c.publicKey = item.get("publicKey").asString();
    c.aaguid = item.get("aaguid").asString();
    c.label = item.get("label").asString();
    c.role = item.get("role").asString();

    std::vector<uint8_t> idBytes;
    pl::PublicKey key;
    // The id must be non-empty and decode as Base64url; the public key is only parsed here, and
    // its kind is not checked.
    if (c.id.empty() || !pl::Base64UrlDecode(c.id, idBytes) || !pl::DeserializePublicKey(c.publicKey, key)) {
      error = "credential '" + c.label + "': malformed id or public key";
      return false;
    }
    if (!IsValidRole(c.role)) {
      error = "credential '" + c.label + "': role must be lead or watch";
      return false;
    }
    std::string conditionsError;
    // The conditions' text gets the label in front: a credential labelled desk with a bad zone
    // gives "credential 'desk': tz must be an IANA zone name such as Europe/Moscow".
    if (!c.conditions.fromJson(item.get("conditions"), now, conditionsError)) {
      error = "credential '" + c.label + "': " + conditionsError;
      return false;
    }
    out.credentials.push_back(std::move(c));
  }
  return true;
}

std::vector<uint8_t> ManifestDigest(const std::string& text) { return pl::Sha256(text); }

bool VerifyManifestSignature(const std::string& canonical, const std::string& publicKeyText,
                             const std::string& signature) {
  pl::PublicKey key;
  if (!pl::DeserializePublicKey(publicKeyText, key)) return false;
  // Only ES256 on P-256: a manifest key of any other kind is refused, so a
  // weaker or unexpected algorithm cannot be slipped in through the key text.
  if (key.x.empty() || key.crv != kManifestKeyCurve || key.alg != kManifestKeyAlg) return false;
  std::vector<uint8_t> sig;
  // A signature that decodes to no bytes is refused before verification.
  if (!pl::Base64UrlDecode(signature, sig) || sig.empty()) return false;
  // The canonical text's bytes are passed unchanged as the signed message.
  const std::vector<uint8_t> message(canonical.begin(), canonical.end());
  return pl::VerifySignature(key, message, sig);
}

}  // namespace pl::cloud
