/*
 * Authorizes this client at the gate in two calls: auth/begin returns a challenge and the method,
 * then either a one-time code from the user or a security-key assertion over the WebAuthn client
 * data goes to auth/finish, whose reply is read into AuthResult. Authorize repeats the whole
 * exchange, up to three rounds, only while the gate refuses a one-time code. Any other failure
 * ends it at once. RevokeGrant posts a time-bounded revoke and ignores its outcome.
 */
#include "lxc/GateAuthorization.h"

#include <algorithm>
#include <climits>

#include "foundation/Base64.h"
#include "foundation/Clock.h"
#include "foundation/Common.h"
#include "foundation/Hash.h"
#include "foundation/WebAuthn.h"
#include "lxc/GateHello.h"
#include "lxc/Strings.h"

namespace pl::lxc {

namespace {

constexpr int kRevokeTimeoutMs = 5000;
// Rounds after the first pass retry = true, so the code prompt can tell the user the last code was
// refused.
constexpr int kAttempts = 3;
// A SHA-256 digest is 32 bytes, so 64 hex characters.
constexpr size_t kCertDigestHexLength = 64;

// Milliseconds since `startMs`, as the int the result carries.
int KeyMs(int64_t startMs) { return static_cast<int>(std::clamp<int64_t>(ElapsedMs(startMs), 0, INT_MAX)); }

// Fills `result` from a successful finish reply. False only for a grant that
// names a port outside 1..65535: connecting there would be wrong.
bool ReadGrant(const CallResult& call, AuthResult& result, FlowError& error) {
  const pl::json::Value& r = call.reply.body;
  int rdpPort = 0;
  if (!ReplyPort(r, "rdpPort", 3389, rdpPort)) {
    SetFailure(error, Tr().gateRejected, "auth/finish: the grant gives an invalid rdpPort");
    return false;
  }
  result.expiresAt = r.get("expiresAt").asInt64(0);
  result.grantSeconds = ClampedInt(r.get("grantSeconds"), 0);
  result.rdpPort = rdpPort;
  result.extraPorts = PortList(r.get("extraPorts"));
  result.machine = r.get("machine").asString("");
  result.clientIp = r.get("clientIp").asString("");
  result.credentialLabel = r.get("credentialLabel").asString("");
  result.gateVersion = r.get("gateVersion").asString("");
  call.reply.secretTextField("streamToken", result.streamToken);
  result.gateAddress = call.peer;

  // Authorize reuses `result` across rounds, so the tunnel is cleared first; an absent or
  // unparsable tunnel then leaves none from an earlier reply.
  result.tunnel.clear();
  const pl::json::Value& tunnel = r.get("tunnel");
  if (tunnel.isObject() && !pl::cloud::ParseTunnelTicket(tunnel, result.tunnel)) {
    LogWrite(LogLevel::WARN, "auth/finish: the reply carries a tunnel object this client cannot parse; ignoring it");
    result.tunnel.clear();
  }

  // Cleared for the same reason as the tunnel: a missing or bad digest must not leave an earlier
  // value.
  result.rdpCertSha256.clear();
  std::string digest = r.get("rdpCertSha256").asString("");
  std::vector<uint8_t> bytes;
  // The stored text is re-encoded from the decoded 32 bytes, not copied from the gate's string.
  if (digest.size() == kCertDigestHexLength && HexDecode(digest, bytes) && bytes.size() == 32) {
    result.rdpCertSha256 = HexEncode(bytes, false);
  } else if (!digest.empty()) {
    // The text is the gate's: cut and escaped before it reaches the log.
    LogWrite(LogLevel::WARN, "auth/finish: rdpCertSha256 '%s' is not a SHA-256; ignoring it",
             LogSafeText(digest, 128).c_str());
  }
  return true;
}

// Posts the finish body and reads the grant. `refused` tells the caller the
// gate refused a one-time code.
bool FinishAuthorization(const Endpoint& endpoint, pl::json::Value& body, AuthResult& result, FlowError& error,
                         bool& refused) {
  // The reply holds the stream token and the tunnel secret.
  WipedCall call(endpoint, "/v1/auth/finish", body);
  // The time is kept even when the call fails.
  result.finishMs = call->elapsedMs;
  if (!call.ok()) {
    FromCall(call.result(), error);
    // A refusal counts only when the gate itself answered "totp_invalid" over a working transport.
    // Only this makes Authorize ask for the code again.
    refused = call->transportOk && call->reply.error == "totp_invalid";
    return false;
  }
  return ReadGrant(call.result(), result, error);
}

bool AuthorizeOnce(const Endpoint& endpoint, Authenticator& authenticator, bool wantStreamToken, bool retry,
                   AuthResult& result, FlowError& error, bool& refused) {
  // Reset first, so every early return reports no refusal.
  refused = false;
  pl::json::Value beginBody = RequestBody();
  WipedCall begin(endpoint, "/v1/auth/begin", beginBody);
  result.beginMs = begin->elapsedMs;
  if (!begin.ok()) {
    FromCall(begin.result(), error);
    return false;
  }
  std::vector<uint8_t> challenge;
  // An empty challenge is refused like a missing one, since there would be nothing to sign.
  if (!begin->reply.bytesField("challenge", challenge) || challenge.empty()) {
    SetFailure(error, Tr().gateRejected, "auth/begin: no challenge");
    return false;
  }
  const pl::json::Value& r = begin->reply.body;

  // The one-time-code path never touches the key; keyMs then measures how long the user took to
  // type the code.
  if (r.get("authMethod").asString("") == "totp") {
    pl::SecretString code;
    const int64_t started = NowMs();
    bool given = authenticator.askOneTimeCode(retry, code);
    // An empty code is treated as a cancel, not sent.
    if (!given || code.empty()) {
      error.cancelled = true;
      SetFailure(error, Tr().oneTimeCodeCancelled, "auth: no one-time code entered");
      return false;
    }
    result.keyMs = KeyMs(started);
    pl::json::Value body = RequestBody();
    body.set("authMethod", "totp");
    body.set("challenge", Base64UrlEncode(challenge));
    body.set("totpCode", code.view());
    if (wantStreamToken) body.set("wantStreamToken", true);
    return FinishAuthorization(endpoint, body, result, error, refused);
  }

  std::string rpId = r.get("rpId").asString("");
  // When the gate leaves rpId or origin out, the built-in gate values are used.
  if (rpId.empty()) rpId = kGateRpId;
  std::string origin = r.get("origin").asString("");
  if (origin.empty()) origin = kGateOrigin;

  GetAssertionRequest request;
  request.rpId = rpId;
  request.requireUserVerification = r.get("requireUserVerification").asBool(false);
  // 120000 ms applies when the gate sends no limit; the value is clamped either way.
  request.timeoutMs = ClampGateKeyTimeout(r.get("timeoutMs").asInt64(120000));
  request.allowCredentials = CredentialIdList(r.get("allowCredentials"));
  // With no allowed credential there is nothing to ask a key for, so the flow ends with an empty
  // detail.
  if (request.allowCredentials.empty()) {
    SetFailure(error, Tr().noKeyEnrolled, "");
    return false;
  }
  // The same client data bytes are hashed for the key and sent to the gate, so the gate can
  // recompute the hash the signature covers.
  std::string clientData = pl::webauthn::BuildClientDataJson(pl::webauthn::kTypeGet, challenge, origin, false);
  request.clientDataHash = Sha256(clientData);

  Assertion assertion;
  FidoError keyError;
  const int64_t started = NowMs();
  if (!authenticator.getAssertion(request, assertion, keyError)) {
    // Only the key's Cancelled kind marks the flow as cancelled; every other kind is reported
    // through DescribeFido.
    error.cancelled = keyError.kind == FidoError::Cancelled;
    SetFailure(error, DescribeFido(keyError), keyError.detail);
    return false;
  }
  result.keyMs = KeyMs(started);

  pl::json::Value body = RequestBody();
  body.set("credentialId", Base64UrlEncode(assertion.credentialId));
  body.set("authenticatorData", Base64UrlEncode(assertion.authenticatorData));
  body.set("clientDataJSON", Base64UrlEncode(clientData));
  body.set("signature", Base64UrlEncode(assertion.signature));
  if (!assertion.userHandle.empty()) body.set("userHandle", Base64UrlEncode(assertion.userHandle));
  if (wantStreamToken) body.set("wantStreamToken", true);
  return FinishAuthorization(endpoint, body, result, error, refused);
}

}  // namespace

bool Authorize(const Endpoint& endpoint, Authenticator& authenticator, bool wantStreamToken, AuthResult& result,
               FlowError& error) {
  bool ok = false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Cleared each round, so only the last round's failure reaches the caller.
    error = FlowError();
    bool refused = false;
    ok = AuthorizeOnce(endpoint, authenticator, wantStreamToken, attempt > 1, result, error, refused);
    // Stops on success, on any failure other than a refused code, or after the last round.
    if (ok || !refused || attempt == kAttempts) break;
    LogWrite(LogLevel::WARN, "auth: the gate refused the one-time code (attempt %d); asking again", attempt);
  }
  return ok;
}

void RevokeGrant(const Endpoint& endpoint) {
  CallOptions options = GateCallOptions();
  // Five seconds, instead of the gate's usual total limit.
  options.totalTimeoutMs = kRevokeTimeoutMs;
  // Bounded as it is, a revoke must reach the gate also while the client
  // ends: the grant would otherwise stay open for its whole time.
  options.end = nullptr;
  Post(endpoint, "/v1/revoke", pl::json::Value::Object(), options);
}

}  // namespace pl::lxc
