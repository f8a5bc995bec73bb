// The abstract security-key interface the gate flows and the key lock take by
// reference, with the records of its two key operations.
// Owned by the caller of a flow; an implementation says which of its
// operations may be called from other threads (cancel, at least).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Secret.h"
#include "lxc/FidoError.h"

namespace pl::lxc {

struct MakeCredentialRequest {
  std::string rpId;
  std::string rpName;
  std::vector<uint8_t> userId;
  std::string userName;
  std::string userDisplayName;
  std::vector<uint8_t> clientDataHash;  // SHA-256 of the client data JSON
  bool requireUserVerification = false;
  std::vector<std::vector<uint8_t>> excludeCredentials;
  int timeoutMs = 0;  // per key attempt
};

struct GetAssertionRequest {
  std::string rpId;
  std::vector<uint8_t> clientDataHash;
  std::vector<std::vector<uint8_t>> allowCredentials;
  bool requireUserVerification = false;
  int timeoutMs = 0;
};

struct Registration {
  std::vector<uint8_t> credentialId;
  std::vector<uint8_t> attestationObject;  // format "none", wrapping authData
  std::string attestationFormat;           // the key's own format, or "none"
};

struct Assertion {
  std::vector<uint8_t> credentialId;
  std::vector<uint8_t> authenticatorData;
  std::vector<uint8_t> signature;  // over authenticatorData || clientDataHash
  std::vector<uint8_t> userHandle;  // left as given when the key returns none
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;

  // True with `out` filled, or false with `error` filled.
  virtual bool makeCredential(const MakeCredentialRequest& request, Registration& out, FidoError& error) = 0;
  virtual bool getAssertion(const GetAssertionRequest& request, Assertion& out, FidoError& error) = 0;
  // Ends the running key operation (or, when none runs, the next one) as
  // soon as the key lets it; any thread.
  virtual void cancel() = 0;
  // A one-time code from an authenticator app; false when the user declined.
  virtual bool askOneTimeCode(bool retry, pl::SecretString& code) = 0;
  // Shows a new one-time-code secret (and its link, which holds it) and
  // reads the first code from it.
  virtual bool enrollOneTimeCode(const pl::SecretString& secret, const pl::SecretString& uri,
                                 const std::string& hint, pl::SecretString& code) = 0;
};

}  // namespace pl::lxc
