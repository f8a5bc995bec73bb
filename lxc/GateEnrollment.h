// Enrolling a credential with a gate: "/v1/enroll/begin" presents the
// enrolment code the gate's operator issued, "/v1/enroll/finish" delivers
// either a new ES256 credential made by the security key (with an
// attestation object of format "none") or, for gates that sign in with an
// authenticator app, the first one-time code of the secret the gate handed
// out (up to five codes). The certificate the begin call saw becomes the pin
// of the finish call when the caller had none, so both steps reach the same
// gate; the caller stores EnrollResult::certSha256 as the gate's pin.
//
// EnrollResult is a plain copyable value owned by the caller. EnrollKey
// blocks the calling worker thread and keeps no state; the key operation may
// be cancelled from another thread through the authenticator's cancel(), the
// gate calls by the calling thread's end signal (error.cancelled). It stores
// nothing itself: only a caller that got true keeps the pin.
#pragma once

#include <string>
#include <string_view>

#include "lxc/Authenticator.h"
#include "lxc/GateFailure.h"
#include "lxc/GateTransport.h"

namespace pl::lxc {

// The relying-party name a key shows when the gate gives none.
inline constexpr const char* kGateRpName = "Pellora Gate";

struct EnrollResult {
  // The gate's id of the new credential.
  std::string credentialId;
  std::string machine;
  // Digest of the gate's certificate (64 upper-case hexadecimal digits): the
  // begin call's as soon as it returns, the finish call's on success.
  std::string certSha256;
  int rdpPort = 3389;
  // The key already holds a credential for this gate.
  bool alreadyEnrolled = false;
};

// True with `result` filled; false with `error` filled (the caller passes a
// fresh record) and possibly result.alreadyEnrolled and result.certSha256.
// The code, the secret and the typed codes are wiped once sent.
bool EnrollKey(const Endpoint& endpoint, Authenticator& authenticator, std::string_view enrollmentCode,
               const std::string& label, EnrollResult& result, FlowError& error);

}  // namespace pl::lxc
