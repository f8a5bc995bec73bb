// Opening a screen-stream session at a gate: "/v1/stream/open" carries the
// grant's stream token, the viewer's key-agreement public key, its local
// candidates and port and its stream preferences; the gate answers with the
// stream ticket, the host's public key, the connection id, the host's port
// and candidates, the relays the session may use and how the viewer takes
// part.
//
// The request and result are move-only values owned by the caller (the
// stream token, the ticket and the relay tokens wipe themselves; the
// result's lists are appended to: pass a fresh record). OpenStream blocks the calling
// worker thread for one gate call, which the thread's end signal may cut
// short (error.cancelled), and keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Secret.h"
#include "lxc/GateFailure.h"
#include "lxc/GateTransport.h"

namespace pl::lxc {

struct StreamOpenRequest {
  // The grant's stream token.
  pl::SecretString token;
  // The viewer's public key for the key agreement.
  std::vector<uint8_t> viewerKey;
  // The viewer's local candidates, "%s:%u" or "[%s]:%u".
  std::vector<std::string> candidates;
  uint16_t viewerPort = 0;
  int bias = 50;
  bool automatic = true;
  bool audio = true;
  bool microphone = false;
  // Label of the credential that opened the grant.
  std::string credentialLabel;
  // The viewer accepts a shared stream.
  bool share = true;
  // "lead" or "watch".
  std::string role = "lead";
};

struct StreamOpenResult {
  struct Relay {
    std::string address;
    pl::SecretString token;  // exactly 32 characters
    std::string name;
  };

  // 32 bytes.
  pl::SecretBytes ticket;
  // The host's public key for the key agreement, 65 bytes.
  std::vector<uint8_t> hostKey;
  uint32_t connId = 0;
  // 0 when the gate gives none; never a value cut to 16 bits.
  uint16_t hostPort = 0;
  // Non-empty texts among the first 32 elements the gate lists.
  std::vector<std::string> hostCandidates;
  // The qualifying relays among the first 8 elements the gate lists.
  std::vector<Relay> relays;
  int participantId = 0;
  bool participantShared = false;
  int participantCount = 0;
  std::string participantRole;
  std::string inviteToken;
};

// Most elements of "hostCandidates" and "relays" that are looked at.
inline constexpr size_t kStreamHostCandidatesMax = 32;
inline constexpr size_t kStreamRelaysMax = 8;
// Length of a relay token, characters.
inline constexpr size_t kStreamRelayTokenLength = 32;

// True with `result` filled; false with `error` filled. A reply whose ticket
// or host key is missing or of the wrong length, or whose "port" is present
// but outside 1..65535, is refused.
bool OpenStream(const Endpoint& endpoint, const StreamOpenRequest& request, StreamOpenResult& result,
                FlowError& error);

}  // namespace pl::lxc
