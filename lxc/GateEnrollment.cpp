/*
 * Registers a new credential with a gate in two calls. EnrollKey posts the enrolment code to
 * begin, pins finish to the certificate begin saw when the endpoint had none, and picks a branch
 * from the reply's authMethod. The one-time-code branch lifts the secret, URI and token out of the
 * begin reply, wipes it, and lets the user type codes against that same token. The key branch
 * makes a credential over client data built from the begin challenge. Both branches end in
 * ReadFinish, which fills the result only from a successful finish reply.
 */
#include "lxc/GateEnrollment.h"

#include <vector>

#include "foundation/Base64.h"
#include "foundation/Common.h"
#include "foundation/Hash.h"
#include "foundation/WebAuthn.h"
#include "lxc/GateAuthorization.h"
#include "lxc/GateHello.h"
#include "lxc/GateOperation.h"
#include "lxc/Strings.h"

namespace pl::lxc {

namespace {

// Each wrong code gets another prompt with the same enroll token; no new begin call is made.
constexpr int kCodeTries = 5;

// Fills the result from a successful finish call. False for a reply that
// names a port outside 1..65535.
bool ReadFinish(const CallResult& call, EnrollResult& result, FlowError& error) {
  // A missing rdpPort gives 3389, while 0 or 70000 fails before result is touched. certSha256 here
  // replaces the begin call's digest that EnrollKey stored.
  const pl::json::Value& r = call.reply.body;
  int rdpPort = 0;
  if (!ReplyPort(r, "rdpPort", 3389, rdpPort)) {
    SetFailure(error, Tr().gateRejected, "enroll/finish: the gate gives an invalid rdpPort");
    return false;
  }
  result.credentialId = r.get("credentialId").asString("");
  result.machine = r.get("machine").asString("");
  result.rdpPort = rdpPort;
  result.certSha256 = call.certSha256;
  return true;
}

bool EnrollOneTimeCode(const Endpoint& finishEndpoint, Authenticator& authenticator,
                       std::string_view enrollmentCode, const std::string& label, WipedCall& begin,
                       EnrollResult& result, FlowError& error) {
  pl::SecretString secret, uri, token, code;
  begin->reply.secretTextField("totpSecret", secret);
  begin->reply.secretTextField("totpUri", uri);
  begin->reply.secretTextField("enrollToken", token);
  // Not kept while the user types the code.
  begin.wipeReply();
  // All three are required: secret and URI feed the user's prompt, and the token ties every finish
  // to this begin.
  if (secret.empty() || uri.empty() || token.empty()) {
    SetFailure(error, Tr().gateRejected, "enroll/begin: no one-time-code secret");
    return false;
  }
  std::string hint;
  for (int attempt = 1; attempt <= kCodeTries; ++attempt) {
    code.clear();
    // A declined prompt and an empty code both count as the user giving up.
    if (!authenticator.enrollOneTimeCode(secret, uri, hint, code) || code.empty()) {
      error.cancelled = true;
      SetFailure(error, Tr().oneTimeCodeCancelled, "enroll: no one-time code entered");
      return false;
    }
    pl::json::Value body = RequestBody();
    body.set("code", enrollmentCode);
    body.set("label", label);
    body.set("enrollToken", token.view());
    body.set("totpCode", code.view());
    WipedCall call(finishEndpoint, "/v1/enroll/finish", body);
    if (call.ok()) return ReadFinish(call.result(), result, error);
    // Only a gate that answered and named "totp_invalid" earns another try; no answer or any other
    // refusal ends the flow with the call's message.
    if (!(call->transportOk && call->reply.error == "totp_invalid")) {
      FromCall(call.result(), error);
      return false;
    }
    // Given to the next prompt so the user learns the last code was wrong; the first prompt gets
    // an empty hint.
    hint = Tr().appCodeMismatch;
  }
  SetFailure(error, Tr().oneTimeCodeRejected, "enroll: five wrong codes");
  return false;
}

bool EnrollSecurityKey(const Endpoint& finishEndpoint, Authenticator& authenticator,
                       std::string_view enrollmentCode, const std::string& label, const WipedCall& begin,
                       EnrollResult& result, FlowError& error) {
  // Both must decode and be non-empty; missing rpId, origin or rpName fall back to the gate
  // defaults below.
  std::vector<uint8_t> challenge, userId;
  if (!begin->reply.bytesField("challenge", challenge) || challenge.empty() ||
      !begin->reply.bytesField("userId", userId) || userId.empty()) {
    SetFailure(error, Tr().gateRejected, "enroll/begin: no challenge or user id");
    return false;
  }
  const pl::json::Value& r = begin->reply.body;
  MakeCredentialRequest request;
  request.rpId = r.get("rpId").asString("");
  if (request.rpId.empty()) request.rpId = kGateRpId;
  std::string origin = r.get("origin").asString("");
  if (origin.empty()) origin = kGateOrigin;
  request.rpName = r.get("rpName").asString("");
  if (request.rpName.empty()) request.rpName = kGateRpName;

  // Kept as text because the key gets its SHA-256 hash and finish sends these same bytes, so both
  // see identical client data.
  std::string clientData =
      pl::webauthn::BuildClientDataJson(pl::webauthn::kTypeCreate, challenge, origin, false);
  request.userId = userId;
  request.userName = r.get("userName").asString("");
  request.userDisplayName = r.get("userDisplayName").asString("");
  request.clientDataHash = Sha256(clientData);
  request.requireUserVerification = r.get("requireUserVerification").asBool(false);
  // An absent timeout gives 120000 ms; a gate asking 0 gets 1000, one asking 3600000 gets 600000.
  request.timeoutMs = ClampGateKeyTimeout(r.get("timeoutMs").asInt64(120000));
  request.excludeCredentials = CredentialIdList(r.get("excludeCredentials"));

  Registration registration;
  FidoError keyError;
  if (!authenticator.makeCredential(request, registration, keyError)) {
    // Only the Cancelled kind counts as giving up; AlreadyEnrolled is also flagged on the result.
    error.cancelled = keyError.kind == FidoError::Cancelled;
    if (keyError.kind == FidoError::AlreadyEnrolled) result.alreadyEnrolled = true;
    SetFailure(error, DescribeFido(keyError), keyError.detail);
    return false;
  }

  // Not the base request object: this body carries no client version.
  pl::json::Value body = pl::json::Value::Object();
  body.set("code", enrollmentCode);
  body.set("credentialId", Base64UrlEncode(registration.credentialId));
  body.set("attestationObject", Base64UrlEncode(registration.attestationObject));
  body.set("clientDataJSON", Base64UrlEncode(clientData));
  body.set("label", label);
  WipedCall call(finishEndpoint, "/v1/enroll/finish", body);
  if (!call.ok()) {
    FromCall(call.result(), error);
    return false;
  }
  return ReadFinish(call.result(), result, error);
}

}  // namespace

bool EnrollKey(const Endpoint& endpoint, Authenticator& authenticator, std::string_view enrollmentCode,
               const std::string& label, EnrollResult& result, FlowError& error) {
  pl::json::Value body = RequestBody();
  body.set("code", enrollmentCode);
  body.set("label", label);
  WipedCall begin(endpoint, "/v1/enroll/begin", body);
  // Copied before the ok check, so a caller whose begin failed still learns which certificate the
  // gate showed.
  result.certSha256 = begin->certSha256;
  if (!begin.ok()) {
    FromCall(begin.result(), error);
    return false;
  }

  // Pinned to what the begin call saw, so the code and the credential go to
  // the same gate.
  Endpoint finishEndpoint = endpoint;
  if (finishEndpoint.thumbprint.empty()) finishEndpoint.thumbprint = begin->certSha256;

  // Exactly "totp" selects codes; an absent or any other value goes to the security key.
  if (begin->reply.body.get("authMethod").asString("") == "totp")
    return EnrollOneTimeCode(finishEndpoint, authenticator, enrollmentCode, label, begin, result, error);
  return EnrollSecurityKey(finishEndpoint, authenticator, enrollmentCode, label, begin, result, error);
}

}  // namespace pl::lxc
