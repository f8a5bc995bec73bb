// The key lock: binding a FIDO2 key to the entry lock and opening the lock
// with it, through the abstract authenticator.
#include <string>
#include <vector>

#include "foundation/Common.h"
#include "foundation/Hash.h"
#include "foundation/PublicKey.h"
#include "foundation/WebAuthn.h"
#include "lxc/AppLock.h"
#include "lxc/Authenticator.h"

namespace pl::lxc {
namespace {

// 120000 ms is the 120 s that both the binding and the unlock give the key to answer.
constexpr int kKeyTimeoutMs = 120000;

// A null error pointer simply drops the text.
void Report(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Sets the key failure and the error text to one detail.
bool Refuse(FidoError& err, std::string* error, int kind, const char* detail) {
  err.kind = kind;
  err.detail = detail;
  Report(error, detail);
  return false;
}

// Both flags are required; presence alone does not pass.
bool UserPresentAndVerified(uint8_t flags) {
  return (flags & webauthn::kFlagUserPresent) && (flags & webauthn::kFlagUserVerified);
}

}  // namespace

bool AppLock::bindKey(Authenticator& authenticator, const std::string& label, std::span<const uint8_t> masterKey,
                      FidoError& err, std::string* error) {
  Record present;
  bool damaged = false;
  // The result is ignored. A damaged file whose method reads "password" still sets
  // replacesPassword, because the reader sets the method first. keyMatches then fails on that
  // file, so the bind is refused.
  load(present, damaged);
  const bool replacesPassword = present.method == kPassword;
  if (replacesPassword && !keyMatches(masterKey)) {
    Report(error, "the master key is needed to replace a password lock");
    return false;
  }
  // A fresh challenge on each call, so no earlier attestation matches this client data.
  const std::vector<uint8_t> challenge = RandomBytes(32);
  const std::string clientData =
      webauthn::BuildClientDataJson(webauthn::kTypeCreate, challenge, kKeyLockOrigin, false);
  MakeCredentialRequest request;
  request.rpId = kKeyLockRpId;
  request.rpName = "Pellora";
  // A random user id for each binding.
  request.userId = RandomBytes(16);
  request.userName = "pellora";
  request.userDisplayName = "Pellora";
  request.clientDataHash = Sha256(clientData);
  request.requireUserVerification = true;
  request.timeoutMs = kKeyTimeoutMs;
  Registration registration;
  // On failure the authenticator has filled `err`, and its detail becomes the error text.
  if (!authenticator.makeCredential(request, registration, err)) {
    Report(error, err.detail);
    return false;
  }
  std::vector<uint8_t> authData;
  webauthn::AuthenticatorData parsed;
  if (!webauthn::ParseAttestationObject(registration.attestationObject, authData) ||
      !webauthn::ParseAuthenticatorData(authData, parsed)) {
    Report(error, "the attestation cannot be read");
    return false;
  }
  // The attestation must be for the lock's own relying party name, compared by SHA-256 hash.
  if (parsed.rpIdHash != Sha256(std::string_view(kKeyLockRpId))) {
    Report(error, "the credential is for another relying party");
    return false;
  }
  // At least one of the x or n components of the public key must be present, besides a non-empty
  // credential id.
  if (!parsed.hasPublicKey || parsed.credentialId.empty() ||
      (parsed.publicKey.x.empty() && parsed.publicKey.n.empty())) {
    Report(error, "no public key in the attestation");
    return false;
  }
  // The id reported beside the attestation is compared only when it is given.
  if (!registration.credentialId.empty() && registration.credentialId != parsed.credentialId) {
    Report(error, "credential ids differ");
    return false;
  }
  if (!UserPresentAndVerified(parsed.flags)) {
    return Refuse(err, error, FidoError::PinRequired, "the key did not verify its user");
  }
  // Secrets are made plain only after every check on the new credential has passed, so a refused
  // key leaves them sealed.
  if (replacesPassword) {
    std::string resealError;
    if (resealSecrets(masterKey, {}, &resealError) != kResealDone) {
      Report(error, resealError);
      return false;
    }
  }
  Record record;
  record.method = kKey;
  record.credentialId = parsed.credentialId;
  record.publicKey = SerializePublicKey(parsed.publicKey);
  record.label = label;
  if (!save(record)) {
    Report(error, "the lock file cannot be written");
    return false;
  }
  return true;
}

bool AppLock::unlockWithKey(Authenticator& authenticator, FidoError& err, std::string* error) const {
  Record record;
  bool damaged = false;
  // A damaged file or a password lock reads as no bound key.
  if (!load(record, damaged) || record.method != kKey) {
    Report(error, "no key is bound");
    return false;
  }
  const std::vector<uint8_t> challenge = RandomBytes(32);
  const std::string clientData =
      webauthn::BuildClientDataJson(webauthn::kTypeGet, challenge, kKeyLockOrigin, false);
  // The same client data bytes whose hash went to the key are used to build the signed message.
  const std::vector<uint8_t> clientDataBytes(clientData.begin(), clientData.end());
  GetAssertionRequest request;
  request.rpId = kKeyLockRpId;
  request.clientDataHash = Sha256(clientData);
  // Only the bound credential is offered to the key.
  request.allowCredentials = {record.credentialId};
  request.requireUserVerification = true;
  request.timeoutMs = kKeyTimeoutMs;
  Assertion assertion;
  if (!authenticator.getAssertion(request, assertion, err)) {
    Report(error, err.detail);
    return false;
  }
  // An empty returned id is accepted here; the signature check below still ties the answer to the
  // bound key.
  if (!assertion.credentialId.empty() && assertion.credentialId != record.credentialId) {
    return Refuse(err, error, FidoError::NoCredential, "another key");
  }
  webauthn::AuthenticatorData parsed;
  if (!webauthn::ParseAuthenticatorData(assertion.authenticatorData, parsed) ||
      parsed.rpIdHash != Sha256(std::string_view(kKeyLockRpId))) {
    return Refuse(err, error, FidoError::Other, "the answer is for another relying party");
  }
  if (!UserPresentAndVerified(parsed.flags)) {
    return Refuse(err, error, FidoError::PinRequired, "the key did not verify its user");
  }
  PublicKey key;
  // The signature covers the authenticator data and the hash of the client
  // data this call made, over a challenge drawn just now: a replayed or
  // forged answer does not verify.
  if (!DeserializePublicKey(record.publicKey, key) ||
      !VerifySignature(key, webauthn::BuildSignedMessage(assertion.authenticatorData, clientDataBytes),
                       assertion.signature)) {
    return Refuse(err, error, FidoError::NoCredential, "the signature does not match the bound key");
  }
  return true;
}

}  // namespace pl::lxc
