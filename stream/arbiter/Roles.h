// The roles and reasons of a shared stream session, and every mapping
// between their encodings, kept in this one place:
//   participant role   1 lead, 2 watch  <->  "lead", "watch" (launch
//                      parameters, agent events; anything but "watch" is lead)
//   leader-left rule   1 next, other host  <->  "next", "host"
//   control reason     1..6  <->  "offered" .. "joined", else "unknown"
// (The session role of the launch parameters, 1 host and 2 viewer, is a
// different number space: a participant is always served by a host session.)
// Pure functions; reentrant, any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace pl::stream {

enum class ParticipantRole : uint8_t { Lead = 1, Watch = 2 };

enum class ControlReason : uint8_t {
  Offered = 1,
  Requested = 2,
  HostTook = 3,
  LeaderLeft = 4,
  Admin = 5,
  Joined = 6,
};

// What the arbiter does when the controller leaves.
inline constexpr uint8_t kLeaderLeftNext = 1;
inline constexpr uint8_t kLeaderLeftHost = 0;

// "watch" for Watch (2); "lead" for every other value.
const char* ParticipantRoleName(uint8_t role);
// Watch for exactly "watch"; Lead for anything else.
ParticipantRole ParticipantRoleFromName(std::string_view name);
// A received role byte: 1 or 2, anything else false.
bool ValidParticipantRole(uint8_t role);

// kLeaderLeftNext for exactly "next"; kLeaderLeftHost for anything else.
uint8_t LeaderLeftFromName(std::string_view name);
// "next" for kLeaderLeftNext, "host" for every other value.
const char* LeaderLeftName(uint8_t leaderLeft);

// "offered", "requested", "hostTook", "leaderLeft", "admin", "joined"; "unknown" otherwise.
const char* ControlReasonName(uint8_t reason);

}  // namespace pl::stream
