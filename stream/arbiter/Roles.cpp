/*
 * Converts participant roles, leader-left rules and control reasons between their byte values and
 * their text names. Each name lookup falls back to a default instead of failing, so unexpected
 * input still maps to a value.
 */
#include "stream/arbiter/Roles.h"

namespace pl::stream {

const char* ParticipantRoleName(uint8_t role) {
  return role == static_cast<uint8_t>(ParticipantRole::Watch) ? "watch" : "lead";
}

ParticipantRole ParticipantRoleFromName(std::string_view name) {
  return name == "watch" ? ParticipantRole::Watch : ParticipantRole::Lead;
}

// Unlike the name mappings, this rejects every byte except 1 and 2.
bool ValidParticipantRole(uint8_t role) {
  return role == static_cast<uint8_t>(ParticipantRole::Lead) || role == static_cast<uint8_t>(ParticipantRole::Watch);
}

uint8_t LeaderLeftFromName(std::string_view name) { return name == "next" ? kLeaderLeftNext : kLeaderLeftHost; }

const char* LeaderLeftName(uint8_t leaderLeft) { return leaderLeft == kLeaderLeftNext ? "next" : "host"; }

const char* ControlReasonName(uint8_t reason) {
  // The cases follow ControlReason's numbers, from Offered 1 to Joined 6.
  switch (reason) {
    case 1:
      return "offered";
    case 2:
      return "requested";
    case 3:
      return "hostTook";
    case 4:
      return "leaderLeft";
    case 5:
      return "admin";
    case 6:
      return "joined";
    default:
      return "unknown";
  }
}

}  // namespace pl::stream
