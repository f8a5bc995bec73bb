// The help key agreement: a P-256 Diffie-Hellman exchange, commit then
// reveal, whose messages travel through the remote-help page and service.
// The master (role 1, the side that helps; later the viewer or console)
// sends a commitment to its key, the helped party (role 0, later the host)
// reveals its key, then the master reveals its own, which the helped party
// checks against the commitment. The master never shows its key before it
// holds the other one, so whoever relays the messages cannot choose keys to
// steer the six-digit check number both users compare.
//
// Both sides derive, from the helped party's point A and the master's point
// B: the session keys (host to viewer protects what the helped party sends),
// a 32-bit connection id and the check number.
//
// Owned by the help window (or the far-end program) for one exchange and
// never reused; one thread at a time. The ECDH secret lives only inside
// onPeerPub and is wiped there; the derived keys are wiped when the
// agreement is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Json.h"
#include "stream/EcdhKeyPair.h"
#include "stream/SessionKeys.h"

namespace pl::stream::help {

inline constexpr int kHelpedParty = 0;
inline constexpr int kMaster = 1;
// Endpoints kept from, and sent in, a "pub" message.
inline constexpr size_t kMaxCandidates = 16;

// SHA-256 of a public point.
std::vector<uint8_t> Commitment(const std::vector<uint8_t>& publicKey);
// "ddd ddd": the first four bytes of SHA-256("tessant check v1" || A || B),
// big-endian, modulo 1000000.
std::string CheckNumber(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
// A number as the check text: modulo 1000000, six digits with leading zeros,
// a space after the third.
std::string FormatCheck(uint32_t value);
// The first four bytes of SHA-256("tessant conn v1" || A || B), little-endian.
uint32_t ConnId(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
// DeriveSessionKeys(secret, SHA-256("tessant stream v1"), A, B).
SessionKeys Keys(const std::vector<uint8_t>& secret, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

class Agreement {
 public:
  // kMaster or kHelpedParty.
  explicit Agreement(int role) : role_(role) {}
  ~Agreement();
  Agreement(const Agreement&) = delete;
  Agreement& operator=(const Agreement&) = delete;

  // Generates the own key pair; false with the generator's text.
  bool begin(std::string& error);
  // {"k":"commit","h":<Base64 of SHA-256 of the own point>}; after begin.
  json::Value commitMessage() const;
  // Helped party only: keeps the master's commitment. False with "an
  // unexpected commitment" (wrong role, one held already, or done) or "a
  // malformed commitment" (then none is held).
  bool onCommit(const json::Value& message, std::string& error);
  // {"k":"pub","pub":<Base64 of the own point>,"cand":[first 16 texts]}.
  json::Value pubMessage(const std::vector<std::string>& candidates) const;
  // Takes the other side's "pub", checks it (and, as the helped party, the
  // commitment), derives keys, connection id and check number, keeps up to
  // 16 usable endpoints and marks the agreement done. On failure nothing
  // changes: "an unexpected key", "a key without a commitment", "a malformed
  // key", "the master's key does not match its commitment", or the key
  // exchange's own text (a point off the curve).
  bool onPeerPub(const json::Value& message, std::string& error);

  int role() const { return role_; }
  bool done() const { return done_; }
  const SessionKeys& keys() const { return keys_; }
  uint32_t connId() const { return connId_; }
  const std::string& check() const { return check_; }
  // The other party's endpoints as normalised "address:port" texts.
  const std::vector<std::string>& candidates() const { return candidates_; }

 private:
  const int role_;
  EcdhKeyPair keyPair_;
  bool began_ = false;
  std::vector<uint8_t> peerCommitment_;
  bool done_ = false;
  SessionKeys keys_;
  uint32_t connId_ = 0;
  std::string check_;
  std::vector<std::string> candidates_;
};

}  // namespace pl::stream::help
