// The text protocol between a stream agent (the host-side process that runs
// host sessions for several peers) and its controlling program: one compact
// JSON object per line, commands under the key "c", events under "e". The
// builders return the text without its line end; the parsers never throw.
//
// Commands carry session keys: never log a command line or a peer object,
// and wipe them after use. Stateless free functions; reentrant, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Json.h"
#include "stream/LaunchParams.h"
#include "stream/arbiter/Roles.h"

namespace pl::stream::agent {

using pl::stream::ControlReasonName;

enum class CommandKind : uint8_t { addPeer = 0, dropPeer = 1, control = 2, list = 3, none = 4 };

struct Command {
  CommandKind kind = CommandKind::none;
  std::string name;  // "c" as received
  uint32_t id = 0;   // the participant; for "addPeer" the peer's participantId
  LaunchParams peer;  // "addPeer" only
};

struct PeerInfo {
  uint32_t id = 0;
  std::string label;
  ParticipantRole role = ParticipantRole::Lead;
  bool connected = false;
  bool viaRelay = false;
  bool controller = false;
};

struct Event {
  std::string e;
  uint32_t id = 0;
  std::string state, label, role, via, reason, message, c;
  uint32_t controller = 0;
  std::vector<PeerInfo> peers;
};

std::string AddPeerCommand(const LaunchParams& params);
std::string DropPeerCommand(uint32_t id);
std::string ControlCommand(uint32_t id);
std::string ListCommand();

// `role` 2 is written "watch", anything else "lead"; "reason" only when not empty.
std::string PeerEvent(uint32_t id, const std::string& state, const std::string& label, uint8_t role, bool viaRelay,
                      const std::string& reason);
std::string ControlEvent(uint32_t id, uint8_t reason, const std::string& label);
std::string ListEvent(uint32_t controller, const std::vector<PeerInfo>& peers);
std::string ErrorEvent(const std::string& c, uint32_t id, const std::string& message);

// The peer object: the ten keys of a host session's launch parameters that
// describe the peer ("connId", "hostToViewer", "viewerToHost", "localPort",
// "candidates", "relays", "handshakeTimeoutMs", "participantId",
// "participantLabel", "participantRole"), each when present.
pl::json::Value PeerToJson(const LaunchParams& params);
// Reads a peer object as a host session's launch parameters, with every
// key the launch parameters know (beyond the ten it is written with), so a
// controller's settings for the peer hold: its files, input, clipboard,
// sharing, bias, codec and the rest. The role is always host, and what
// names something on the host ("tracePath", "controlSocket",
// "microphoneOutDevice") keeps the value `params` came with: the
// controller does not choose the host's files, sockets or devices.
// Errors: "peer is not an object", "peer has no participantId", or the
// launch parameters' own error text; `params` is untouched then.
bool PeerFromJson(const pl::json::Value& value, LaunchParams& params, std::string& error);

// Errors: "not a JSON object", "no command", "unknown command '<name>'",
// "id is missing or out of range", or one of PeerFromJson's.
bool ParseCommand(std::string_view line, Command& command, std::string& error);
// False for a line that is not a JSON object or has no "e" text.
bool ParseEvent(std::string_view line, Event& event);

}  // namespace pl::stream::agent
