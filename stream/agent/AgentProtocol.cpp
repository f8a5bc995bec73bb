/*
 * Builds and parses the agent's command and event lines with the JSON value type: builders
 * assemble an object from key and value pairs and dump it, and parsers read a line into a value
 * and copy its fields into a Command or Event. A peer travels as a subset of the launch
 * parameters' own JSON. Incoming peers are read back whole by LaunchParams::fromJson, with the
 * role forced to host and the host's own names kept. Each serialized parameter text is wiped with
 * SecureClear once read.
 */
#include "stream/agent/AgentProtocol.h"

#include <charconv>
#include <cmath>

#include "foundation/Common.h"

namespace pl::stream::agent {

namespace {

using pl::json::Value;

// The keys PeerToJson copies out of the full launch parameters; every other parameter is left out
// of a peer object.
constexpr const char* kPeerKeys[] = {"connId",     "hostToViewer",       "viewerToHost",  "localPort",
                                     "candidates", "relays",             "handshakeTimeoutMs",
                                     "participantId", "participantLabel", "participantRole"};

Value Object(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::Object();
  for (const auto& [key, value] : members) v.set(key, value);
  return v;
}

// An id as a command gives it: a number rounded to the nearest whole one, a
// text holding a decimal integer (and nothing else), a boolean as 0 or 1;
// anything else -1.
int64_t CommandId(const Value& v) {
  if (v.isBool()) return v.boolean ? 1 : 0;
  if (v.isNumber()) return std::isfinite(v.number) ? v.asInt64(-1) : -1;
  if (v.isString()) {
    std::string_view text = v.text;
    // from_chars does not accept a leading plus, so it is dropped first: "+7" gives 7.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t n = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Saturates on overflow: a too-negative text gives -1, a too-large one INT64_MAX, and both
    // fail the caller's range check. The text is not empty here, since from_chars reports
    // out_of_range only after reading digits.
    if (ec == std::errc::result_out_of_range) return text.front() == '-' ? -1 : INT64_MAX;
    // Trailing characters, as in "12a", or nothing left after the sign give -1.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return -1;
    return n;
  }
  return -1;
}

}  // namespace

std::string AddPeerCommand(const LaunchParams& params) {
  return Object({{"c", "addPeer"}, {"peer", PeerToJson(params)}}).dump(-1);
}

std::string DropPeerCommand(uint32_t id) { return Object({{"c", "dropPeer"}, {"id", id}}).dump(-1); }

std::string ControlCommand(uint32_t id) { return Object({{"c", "control"}, {"id", id}}).dump(-1); }

std::string ListCommand() { return Object({{"c", "list"}}).dump(-1); }

std::string PeerEvent(uint32_t id, const std::string& state, const std::string& label, uint8_t role, bool viaRelay,
                      const std::string& reason) {
  Value v = Object({{"e", "peer"},
                    {"id", id},
                    {"state", state},
                    {"label", label},
                    {"role", ParticipantRoleName(role)},
                    {"via", viaRelay ? "relay" : "direct"}});
  if (!reason.empty()) v.set("reason", reason);
  return v.dump(-1);
}

std::string ControlEvent(uint32_t id, uint8_t reason, const std::string& label) {
  return Object({{"e", "control"}, {"id", id}, {"reason", ControlReasonName(reason)}, {"label", label}}).dump(-1);
}

std::string ListEvent(uint32_t controller, const std::vector<PeerInfo>& peers) {
  Value list = Value::Array();
  for (const PeerInfo& p : peers) {
    // The role is cast to uint8_t because that is what ParticipantRoleName takes.
    list.push(Object({{"id", p.id},
                      {"label", p.label},
                      {"role", ParticipantRoleName(static_cast<uint8_t>(p.role))},
                      {"via", p.viaRelay ? "relay" : "direct"},
                      {"connected", p.connected},
                      {"controller", p.controller}}));
  }
  return Object({{"e", "list"}, {"controller", controller}, {"peers", std::move(list)}}).dump(-1);
}

std::string ErrorEvent(const std::string& c, uint32_t id, const std::string& message) {
  return Object({{"e", "error"}, {"c", c}, {"id", id}, {"message", message}}).dump(-1);
}

Value PeerToJson(const LaunchParams& params) {
  std::string text = params.toJson();
  Value full;
  Value::tryParse(text, full);
  SecureClear(text);
  Value peer = Value::Object();
  for (const char* key : kPeerKeys) {
    // Only keys present in the full object are copied, so an absent key stays absent in the peer
    // object.
    if (full.has(key)) peer.set(key, full.get(key));
  }
  return peer;
}

bool PeerFromJson(const Value& value, LaunchParams& params, std::string& error) {
  if (!value.isObject()) {
    error = "peer is not an object";
    return false;
  }
  // A copy, so forcing the role leaves the caller's value as it was.
  Value copy = value;
  // A peer is always served by a host session, whatever the object says.
  copy.set("role", "host");
  // Re-serialized so LaunchParams::fromJson reads every key it knows, not only the ten a peer
  // object is written with.
  std::string text = copy.dump(-1);
  // Parsed into a fresh object so that `params` stays untouched on any error.
  LaunchParams fresh;
  const bool ok = LaunchParams::fromJson(text, fresh, error);
  SecureClear(text);
  if (!ok) return false;
  if (fresh.participantId == 0) {
    error = "peer has no participantId";
    return false;
  }
  fresh.role = 1;
  // What names something on the host stays the host's own.
  fresh.tracePath = std::move(params.tracePath);
  fresh.controlSocket = std::move(params.controlSocket);
  fresh.microphoneOutDevice = std::move(params.microphoneOutDevice);
  // `params` is replaced only here, after every check has passed.
  params = std::move(fresh);
  return true;
}

bool ParseCommand(std::string_view line, Command& command, std::string& error) {
  Value root;
  if (!Value::tryParse(line, root) || !root.isObject()) {
    error = "not a JSON object";
    return false;
  }
  // Reset first, so no field from an earlier command survives; on failure the command may be
  // partly filled.
  command = Command{};
  command.name = root.get("c").asString();
  const std::string& name = command.name;
  if (name == "addPeer") {
    command.kind = CommandKind::addPeer;
    if (!PeerFromJson(root.get("peer"), command.peer, error)) return false;
    // The id is the peer's participantId, which PeerFromJson has already required to be nonzero.
    command.id = command.peer.participantId;
    return true;
  }
  if (name == "dropPeer" || name == "control") {
    command.kind = name == "dropPeer" ? CommandKind::dropPeer : CommandKind::control;
    const int64_t id = CommandId(root.get("id"));
    // The id must fit in 32 bits, and 0 is accepted for control but not for dropPeer: "4294967296"
    // is refused, as is the -1 from an unreadable id.
    if (id < 0 || id > 4294967295LL || (id == 0 && command.kind == CommandKind::dropPeer)) {
      error = "id is missing or out of range";
      return false;
    }
    command.id = static_cast<uint32_t>(id);
    return true;
  }
  if (name == "list") {
    command.kind = CommandKind::list;
    return true;
  }
  error = name.empty() ? "no command" : "unknown command '" + name + "'";
  return false;
}

bool ParseEvent(std::string_view line, Event& event) {
  Value root;
  if (!Value::tryParse(line, root) || !root.isObject()) return false;
  // Reset first, so a key missing from the line leaves its field at the default, with 0 for id and
  // controller.
  event = Event{};
  event.e = root.get("e").asString();
  if (event.e.empty()) return false;
  // The cast keeps only the low 32 bits of a larger number.
  event.id = static_cast<uint32_t>(root.get("id").asInt64(0));
  event.state = root.get("state").asString();
  event.label = root.get("label").asString();
  event.role = root.get("role").asString();
  event.via = root.get("via").asString();
  event.reason = root.get("reason").asString();
  event.message = root.get("message").asString();
  event.c = root.get("c").asString();
  event.controller = static_cast<uint32_t>(root.get("controller").asInt64(0));
  const Value& peers = root.get("peers");
  // An object under "peers" has its items walked too, each read as a peer entry the same way as an
  // array's.
  if (peers.isArray() || peers.isObject()) {
    for (const Value& item : peers.items) {
      PeerInfo p;
      p.id = static_cast<uint32_t>(item.get("id").asInt64(0));
      p.label = item.get("label").asString();
      p.role = ParticipantRoleFromName(item.get("role").asString());
      p.connected = item.get("connected").asBool(false);
      // Anything but "relay" under "via" counts as direct.
      p.viaRelay = item.get("via").asString() == "relay";
      p.controller = item.get("controller").asBool(false);
      event.peers.push_back(std::move(p));
    }
  }
  return true;
}

}  // namespace pl::stream::agent
