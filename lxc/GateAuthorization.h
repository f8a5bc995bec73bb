// Obtaining a grant from a gate and ending it early. Authorize runs
// "/v1/auth/begin" and "/v1/auth/finish" with either a security-key
// assertion over WebAuthn client data or a one-time code typed by the user,
// asking again (up to three attempts in all) only when the gate refuses a
// code; RevokeGrant posts "/v1/revoke".
//
// AuthResult is a move-only value owned by the caller (its stream token and
// tunnel secret wipe themselves), who revokes the grant when the session it
// opened ends. Both functions block the calling
// worker thread (network calls, key touch, code prompt) and keep no state;
// any number may run at once. The key operation may be cancelled from
// another thread through the authenticator's cancel(), Authorize's gate
// calls by the calling thread's end signal (error.cancelled).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/TunnelTicket.h"
#include "foundation/Secret.h"
#include "lxc/Authenticator.h"
#include "lxc/GateFailure.h"
#include "lxc/GateOperation.h"
#include "lxc/GateTransport.h"

namespace pl::lxc {

// The relying party a gate stands for when its reply names none.
inline constexpr const char* kGateRpId = "gate.pellora.local";
inline constexpr const char* kGateOrigin = "https://gate.pellora.local";

// What a grant says.
struct AuthResult {
  // End of the grant, Unix seconds.
  int64_t expiresAt = 0;
  int grantSeconds = 0;
  int rdpPort = 3389;
  // Further ports the grant opens (1..65535, at most 64).
  std::vector<int> extraPorts;
  std::string machine;
  std::string clientIp;
  std::string credentialLabel;
  std::string gateVersion;
  // Token for "/v1/stream/open"; empty unless one was asked for.
  pl::SecretString streamToken;
  // Numeric address of the gate that granted.
  std::string gateAddress;
  // Durations of the begin call, the proof (key or typing) and the finish
  // call, milliseconds.
  int beginMs = 0;
  int keyMs = 0;
  int finishMs = 0;
  // Relay ticket when the gate is reached through the cloud; empty fields
  // (port 0) otherwise.
  pl::cloud::TunnelTicket tunnel;
  // Digest of the RDP server's certificate, 64 lower-case hexadecimal
  // digits; empty when the gate gave none or an unusable one.
  std::string rdpCertSha256;
};

// Runs up to three attempts of begin and finish; a new attempt only after
// the gate refused a one-time code ("totp_invalid"), always with a fresh
// challenge. True with `result` filled; false with `error` filled (cleared
// at the start of each attempt).
bool Authorize(const Endpoint& endpoint, Authenticator& authenticator, bool wantStreamToken, AuthResult& result,
               FlowError& error);

// Asks the gate to end this client's grant. Returns within about five
// seconds whatever the gate does; reports nothing. No end signal cuts it
// short, not even the calling thread's.
void RevokeGrant(const Endpoint& endpoint);

}  // namespace pl::lxc
