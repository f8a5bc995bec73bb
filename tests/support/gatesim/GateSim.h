// A gate's protocol state for tests, served through the in-process test gate
// (tests/support/testgate): enrolment codes, security-key and one-time-code
// credentials, challenges, grants with stream tokens, stream sessions and
// revocation, checked as a real gate checks them.
//
// It installs the routes "/v1/enroll/begin", "/v1/enroll/finish",
// "/v1/auth/begin", "/v1/auth/finish", "/v1/stream/open" and "/v1/revoke".
// WebAuthn records are checked here with OpenSSL called directly and a small
// CBOR reader of its own: nothing is shared with the client's WebAuthn,
// public-key or Base64 code, so a fault there cannot hide itself here.
//
// Owned by the test; it must be made after the test gate and dies before it
// (the destructor takes its routes away). Every member function is
// thread-safe; the routes run on the gate's connection threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Json.h"
#include "tests/support/testgate/TestGate.h"

namespace pl::gatesim {

enum class Method { Key, Totp };

struct Credential {
  std::vector<uint8_t> id;
  std::string label;
  bool totp = false;
  // Security key: the P-256 public key, the last signature counter and the
  // user id handed out at enrolment.
  std::vector<uint8_t> x, y;
  uint32_t signCount = 0;
  std::vector<uint8_t> userId;
  // One-time code: the secret and the last time step accepted.
  std::vector<uint8_t> totpSecret;
  int64_t lastStep = -1;
};

struct Grant {
  std::string clientIp;
  std::string credentialLabel;
  int64_t expiresAt = 0;
  std::string streamToken;
};

struct StreamOpen {
  std::string token;
  std::vector<uint8_t> viewerKey;
  std::vector<uint8_t> ticket;
  uint32_t connId = 0;
  std::string role;
};

// The gate's answer to every refusal, as the test expects it.
struct Refusal {
  std::string path;
  std::string code;
  std::string message;
};

// RFC 6238 one-time code (HMAC-SHA-1, 30-second steps, 6 digits) of
// `secret` at `unixTime`.
std::string TotpCode(const std::vector<uint8_t>& secret, int64_t unixTime);
// The code of one time step.
std::string TotpCodeAtStep(const std::vector<uint8_t>& secret, int64_t step);
// RFC 4648 Base32 (upper case, no padding on output; padding and lower case
// accepted on input).
std::string Base32Encode(const std::vector<uint8_t>& bytes);
bool Base32Decode(std::string_view text, std::vector<uint8_t>& out);

class GateSim {
 public:
  // Installs the routes on `gate`.
  explicit GateSim(pl::testgate::TestGate& gate);
  ~GateSim();
  GateSim(const GateSim&) = delete;
  GateSim& operator=(const GateSim&) = delete;

  // --- settings ---
  void setMethod(Method method);
  // A new enrolment code, valid for 15 minutes from now() and used up by a
  // successful finish.
  std::string issueEnrollmentCode();
  // The gate's clock (Unix seconds): follows the real clock until fixed.
  void setNow(int64_t unixTime);
  void advance(int64_t seconds);
  int64_t now() const;
  // The relying party the gate checks; with `announce` false the begin
  // replies leave "rpId" and "origin" out (the client then uses its own).
  void setRelyingParty(const std::string& rpId, const std::string& origin, bool announce = true);
  void setRpName(const std::string& name);
  void setRequireUserVerification(bool require);
  void setTimeoutMs(int64_t timeoutMs);
  // How long a challenge may be answered, seconds (default 120); 0 makes
  // every challenge expired.
  void setChallengeLifetime(int64_t seconds);
  // Refuses the next n one-time codes (enrolment or sign-in) whatever they
  // are.
  void refuseNextCodes(int n);
  void setRateLimited(bool limited);
  // A one-time-code grant with a stream token (default allowed).
  void setTotpStreamAllowed(bool allowed);
  void setGrantSeconds(int seconds);
  // Members appended to every grant reply ("rdpCertSha256", "tunnel", ...).
  void setGrantExtras(pl::json::Value members);
  // Edits the successful reply of `path` before it is sent.
  void setReplyEdit(const std::string& path, std::function<void(pl::json::Value&)> edit);
  // The host port and candidates of stream replies.
  void setStreamPort(int port);

  // --- what the gate holds and saw ---
  std::vector<Credential> credentials() const;
  std::vector<Grant> grants() const;
  std::vector<StreamOpen> streamOpens() const;
  std::vector<Refusal> refusals() const;
  int revocations() const;
  // Base32 text of the last one-time-code secret handed out.
  std::string lastTotpSecret() const;
  // The gate's stream key: uncompressed P-256 point, 65 bytes.
  std::vector<uint8_t> hostPublicKey() const;
  // ECDH of the gate's stream key with `peer` (65 bytes); the 32-byte shared
  // secret, or empty when `peer` is not a P-256 point.
  std::vector<uint8_t> agree(const std::vector<uint8_t>& peer) const;

  static constexpr const char* kMachine = "gatesim-machine";
  static constexpr const char* kGateVersion = "3.4.5";
  static constexpr int kRdpPort = 3389;

 private:
  struct State;
  pl::testgate::TestGate& gate_;
  std::shared_ptr<State> state_;
};

}  // namespace pl::gatesim
