/*
 * Implements the commit-then-reveal agreement and the values both ends derive from it. Each
 * derivation hashes a fixed label followed by point A and then point B, so the order of the points
 * fixes the result, whichever end computes it. An Agreement moves through begin, then onCommit
 * (helped party only), then onPeerPub, guarded by began_, peerCommitment_ and done_. commitMessage
 * and pubMessage only read the key pair. onPeerPub places the helped party's point first on both
 * ends, so both derive identical keys, connection id and check number.
 */
#include "help/Agreement.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "foundation/Base64.h"
#include "foundation/Common.h"
#include "foundation/Hash.h"
#include "stream/Endpoint.h"
#include "stream/KeySchedule.h"

namespace pl::stream::help {

namespace {

// Hashes label, a and b joined with no separators or lengths between them. The distinct labels
// keep the check, connection and stream uses apart.
std::vector<uint8_t> Labelled(std::string_view label, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> input(label.begin(), label.end());
  input.insert(input.end(), a.begin(), a.end());
  input.insert(input.end(), b.begin(), b.end());
  return Sha256(input);
}

// Wipes the shared secret on every way out of onPeerPub.
struct SecretGuard {
  // Refers to the caller's vector, so the guard is destroyed before that vector. The wipe
  // therefore runs while the bytes still exist.
  std::vector<uint8_t>& secret;
  ~SecretGuard() { SecureClear(secret); }
};

}  // namespace

std::vector<uint8_t> Commitment(const std::vector<uint8_t>& publicKey) { return Sha256(publicKey); }

std::string FormatCheck(uint32_t value) {
  char text[8];
  // For example, 4000123456 % 1000000 = 123456 gives "123 456", and 7 gives "000 007". Seven
  // characters plus the terminator fill the buffer exactly.
  const unsigned v = value % 1000000u;
  std::snprintf(text, sizeof text, "%03u %03u", v / 1000u, v % 1000u);
  return text;
}

std::string CheckNumber(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const std::vector<uint8_t> d = Labelled("tessant check v1", a, b);
  // The first four digest bytes are read big-endian. ConnId reads its own digest little-endian.
  return FormatCheck(static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 |
                     static_cast<uint32_t>(d[2]) << 8 | d[3]);
}

uint32_t ConnId(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const std::vector<uint8_t> d = Labelled("tessant conn v1", a, b);
  // Little-endian: d[0] is the lowest byte of the id.
  return static_cast<uint32_t>(d[3]) << 24 | static_cast<uint32_t>(d[2]) << 16 | static_cast<uint32_t>(d[1]) << 8 |
         d[0];
}

SessionKeys Keys(const std::vector<uint8_t>& secret, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // The SHA-256 of a fixed label is recomputed on each call and passed as the second input.
  return DeriveSessionKeys(secret, Sha256(std::string_view("tessant stream v1")), a, b);
}

// Clears the derived keys explicitly before the members themselves are destroyed.
Agreement::~Agreement() { keys_.clear(); }

bool Agreement::begin(std::string& error) {
  // began_ records success; onPeerPub refuses every key until it is set.
  began_ = keyPair_.generate(error);
  return began_;
}

json::Value Agreement::commitMessage() const {
  json::Value m = json::Value::Object();
  m.set("k", "commit");
  m.set("h", Base64Encode(Commitment(keyPair_.publicPoint)));
  return m;
}

bool Agreement::onCommit(const json::Value& message, std::string& error) {
  // Accepts at most one commitment, only before the key arrives, and only on the helped party's
  // side.
  if (role_ != kHelpedParty || !peerCommitment_.empty() || done_) {
    error = "an unexpected commitment";
    return false;
  }
  std::vector<uint8_t> h;
  if (!Base64Decode(message.get("h").asString(""), h) || h.size() != 32) {
    // peerCommitment_ is already empty on this path, so a later well-formed commitment is still
    // accepted.
    peerCommitment_.clear();
    error = "a malformed commitment";
    return false;
  }
  peerCommitment_ = std::move(h);
  return true;
}

json::Value Agreement::pubMessage(const std::vector<std::string>& candidates) const {
  json::Value m = json::Value::Object();
  m.set("k", "pub");
  m.set("pub", Base64Encode(keyPair_.publicPoint));
  json::Value cand = json::Value::Array();
  // Candidates past the first kMaxCandidates are dropped without notice.
  for (size_t i = 0; i < candidates.size() && i < kMaxCandidates; ++i) cand.push(candidates[i]);
  m.set("cand", std::move(cand));
  return m;
}

bool Agreement::onPeerPub(const json::Value& message, std::string& error) {
  if (!began_ || done_) {
    error = "an unexpected key";
    return false;
  }
  // Only the helped party needs a commitment; the master reveals second and checks none.
  if (role_ == kHelpedParty && peerCommitment_.empty()) {
    error = "a key without a commitment";
    return false;
  }
  std::vector<uint8_t> peer;
  // Requires the 65-byte uncompressed point form (prefix 0x04). Whether the point lies on the
  // curve is left to agree.
  if (!Base64Decode(message.get("pub").asString(""), peer) || peer.size() != 65 || peer[0] != 0x04) {
    error = "a malformed key";
    return false;
  }
  // Both lengths are 32 here, so only the content is compared, in constant time.
  if (role_ == kHelpedParty && !ConstantTimeEquals(Commitment(peer), peerCommitment_)) {
    error = "the master's key does not match its commitment";
    return false;
  }
  // Reserving the full size means a secret of up to 32 bytes does not reallocate. A reallocation
  // would leave an unwiped copy behind.
  std::vector<uint8_t> secret;
  secret.reserve(32);
  SecretGuard guard{secret};
  if (!keyPair_.agree(peer, secret, error)) return false;

  const std::vector<uint8_t>& own = keyPair_.publicPoint;
  // A is always the helped party's point: the master takes the peer's point as A and its own as B.
  const std::vector<uint8_t>& a = role_ == kMaster ? peer : own;
  const std::vector<uint8_t>& b = role_ == kMaster ? own : peer;
  keys_ = Keys(secret, a, b);
  connId_ = ConnId(a, b);
  check_ = CheckNumber(a, b);

  // Every check that can fail is behind us, so replacing the earlier state here keeps failures
  // side-effect free.
  candidates_.clear();
  const json::Value& cand = message.get("cand");
  if (cand.isArray()) {
    for (const json::Value& item : cand.items) {
      // The cap counts only kept endpoints, so unusable items do not use up slots.
      if (candidates_.size() >= kMaxCandidates) break;
      Endpoint endpoint;
      // An endpoint whose port comes out as 0 is dropped.
      if (Endpoint::parse(item.asString(""), 0, endpoint) && endpoint.port() != 0) {
        candidates_.push_back(endpoint.normalized().toString());
      }
    }
  }
  // Set last, so onCommit and onPeerPub refuse every later message.
  done_ = true;
  return true;
}

}  // namespace pl::stream::help
