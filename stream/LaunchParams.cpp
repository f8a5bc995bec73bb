/*
 * Turns launch parameters into indented JSON and back, taking extra care over the two direction
 * keys. toJson writes 72-zero placeholders for the keys, dumps the document, then overwrites the
 * placeholders in place with hex digits. fromJson decodes the key texts straight out of the parsed
 * tree and wipes them there, right afterwards and also when the role is rejected. Other numeric
 * fields are clamped or fall back to defaults rather than being rejected, so only a non-object, a
 * bad role or malformed keys fail. relayCandidates turns the stored relay entries into resolved
 * endpoints, each with its 16-byte token.
 */
#include "stream/LaunchParams.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/Base64.h"
#include "foundation/Common.h"
#include "foundation/Error.h"
#include "foundation/Json.h"
#include "stream/arbiter/Roles.h"

namespace pl::stream {

namespace {

// Member names of the two direction keys, shared by the writer, the reader and the wiper.
constexpr const char* kKeyNames[2] = {"hostToViewer", "viewerToHost"};

constexpr size_t kKeyDigits = 72;  // 36 bytes (key, then salt) in hexadecimal

// Writes the digits of `keys` over the placeholder that follows `name` in a
// finished text. The digits go straight into the text, so no temporary
// string (such as the JSON writer's quoting copies) ever holds them. The key
// members come before any caller-supplied text, so the first match is theirs.
void WriteKeyDigits(std::string& text, const char* name, const DirectionKeys& keys) {
  static const char kDigits[] = "0123456789abcdef";
  // The search expects the member dumped as quote, name, quote, colon, one space, quote; any other
  // layout finds no match and throws.
  const std::string member = std::string("\"") + name + "\": \"";
  const size_t start = text.find(member);
  // After the match there must be at least 72 characters plus the closing quote, hence <= rather
  // than <.
  if (start == std::string::npos || text.size() - start - member.size() <= kKeyDigits) {
    throw pl::Error("launch parameters: no place for the key digits");
  }
  char* out = text.data() + start + member.size();
  // Each byte becomes two lowercase digits, high nibble first (0xA5 gives "a5"); 32 key bytes and
  // 4 salt bytes fill exactly 72 characters.
  auto put = [&out](const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      *out++ = kDigits[bytes[i] >> 4];
      *out++ = kDigits[bytes[i] & 15];
    }
  };
  put(keys.key.data(), keys.key.size());
  put(keys.salt.data(), keys.salt.size());
}

bool DirectionFromHex(const std::string& text, DirectionKeys& keys) {
  std::vector<uint8_t> raw;
  // Reserved up front so that growing the vector leaves no decoded bytes behind in a freed,
  // smaller buffer.
  raw.reserve(text.size() / 2 + 1);
  // Only text that decodes to exactly 36 bytes is accepted; a bad digit or another count fails and
  // leaves `keys` unchanged.
  const bool ok = pl::HexDecode(text, raw) && raw.size() == 36;
  if (ok) {
    std::memcpy(keys.key.data(), raw.data(), 32);
    std::memcpy(keys.salt.data(), raw.data() + 32, 4);
  }
  // The decoded bytes are wiped whether or not decoding succeeded.
  pl::SecureClear(raw);
  return ok;
}

// Wipes the key texts a JSON value holds before it is freed.
void WipeKeyTexts(pl::json::Value& root) {
  // keys[i] names items[i]; both bounds are checked before indexing.
  for (size_t i = 0; i < root.keys.size() && i < root.items.size(); ++i) {
    if (root.keys[i] == kKeyNames[0] || root.keys[i] == kKeyNames[1]) pl::SecureClear(root.items[i].text);
  }
}

int64_t Clamp(int64_t value, int64_t low, int64_t high) { return std::min(std::max(value, low), high); }

template <typename T>
T ReadInt(const pl::json::Value& root, const char* key, T def) {
  // Read as 64 bits, then clamped into T's range: for int32_t, 5000000000 becomes 2147483647; for
  // uint32_t, -1 becomes 0.
  const int64_t value = root.get(key).asInt64(static_cast<int64_t>(def));
  return static_cast<T>(Clamp(value, static_cast<int64_t>(std::numeric_limits<T>::min()),
                              static_cast<int64_t>(std::numeric_limits<T>::max())));
}

// A port is 1..65535; anything else keeps the default.
uint16_t ReadPort(const pl::json::Value& root, const char* key, uint16_t def) {
  const int64_t value = root.get(key).asInt64(def);
  // Unlike ReadInt, an out-of-range port is not clamped: 0 or 70000 give def.
  return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : def;
}

// The leading decimal digits of `text` as a port, 0 when there are none or
// the value is above 65535.
uint32_t LeadingPort(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Digits are read only up to the first non-digit, so "443/udp" gives 443.
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Stopping once the value passes 65535 also keeps the accumulator from overflowing on a long
    // run of digits.
    if (value > 65535) return 0;
  }
  return value;
}

}  // namespace

std::string LaunchParams::toJson() const {
  using pl::json::Value;
  Value root = Value::Object();
  // role 1 is written as "host"; any other value is written as "viewer".
  root.set("role", role == 1 ? "host" : "viewer");
  root.set("connId", connId);
  // Placeholders of the digits' length; the digits replace them at the end.
  const std::string placeholder(kKeyDigits, '0');
  root.set(kKeyNames[0], placeholder);
  root.set(kKeyNames[1], placeholder);
  root.set("localPort", localPort);
  Value list = Value::Array();
  // Candidates and relays are written as they are; fromJson drops empty candidates and relays that
  // fail its checks.
  for (const std::string& candidate : candidates) list.push(candidate);
  root.set("candidates", std::move(list));
  Value relayList = Value::Array();
  for (const RelayParam& relay : relays) {
    Value entry = Value::Object();
    entry.set("address", relay.address);
    entry.set("token", relay.token);
    entry.set("name", relay.name);
    relayList.push(std::move(entry));
  }
  root.set("relays", std::move(relayList));
  root.set("handshakeTimeoutMs", handshakeTimeoutMs);
  root.set("bias", bias);
  root.set("automatic", automatic);
  root.set("maxFps", maxFps);
  root.set("maxBitrate", maxBitrate);
  root.set("codec", CodecPreferenceName(codec));
  root.set("color", ColorPreferenceName(color));
  root.set("audio", audio);
  root.set("microphone", microphone);
  root.set("opus", opus);
  root.set("files", files);
  root.set("clipboard", clipboard);
  root.set("echoCancel", echoCancel);
  root.set("microphoneOutDevice", pl::ToUtf8(microphoneOutDevice));
  root.set("injectInput", injectInput);
  root.set("allowHardware", allowHardware);
  root.set("encoder", encoder);
  root.set("decoder", decoder);
  root.set("fullscreen", fullscreen);
  root.set("startCaptured", startCaptured);
  root.set("fitDisplay", fitDisplay);
  root.set("vsync", vsync);
  root.set("pacing", pacing);
  root.set("overlay", overlay);
  root.set("tracePath", pl::ToUtf8(tracePath));
  root.set("title", pl::ToUtf8(title));
  root.set("language", language);
  root.set("participantId", participantId);
  root.set("participantLabel", participantLabel);
  root.set("participantRole", ParticipantRoleName(participantRole));
  root.set("share", share);
  root.set("leaderLeft", leaderLeft);
  // controlSocket is left out of the text when it is empty.
  if (!controlSocket.empty()) root.set("controlSocket", controlSocket);
  root.set("inviteToken", inviteToken);
  root.set("gateHost", gateHost);
  root.set("gatePort", gatePort);
  root.set("gateThumbprint", gateThumbprint);

  // The text may grow (and move) freely while it holds only placeholders.
  std::string text = root.dump(2);
  // The placeholders are overwritten only now, after the last step that builds or copies the text.
  WriteKeyDigits(text, kKeyNames[0], keys.hostToViewer);
  WriteKeyDigits(text, kKeyNames[1], keys.viewerToHost);
  return text;
}

bool LaunchParams::fromJson(std::string_view text, LaunchParams& out, std::string& error) {
  using pl::json::Value;
  Value root;
  // Text that does not parse, or parses to anything but an object, fails before any key is looked
  // at.
  if (!Value::tryParse(text, root) || !root.isObject()) {
    error = "launch parameters are not a JSON object";
    return false;
  }
  LaunchParams p;
  const Value& role = root.get("role");
  // The role is required and must match exactly: "host" is 1, "viewer" is 2, with no default.
  if (role.isString() && role.text == "host") {
    p.role = 1;
  } else if (role.isString() && role.text == "viewer") {
    p.role = 2;
  } else {
    error = "role must be host or viewer";
    // The key texts are wiped from the tree even on this early failure.
    WipeKeyTexts(root);
    return false;
  }
  // connId is clamped into the uint32_t range and read as 0 when absent.
  p.connId = ReadInt<uint32_t>(root, "connId", 0);
  // Read the texts in place: a temporary copy would leave key digits behind.
  // Only a string can hold the 72 digits, so other kinds fail as malformed.
  static const std::string kNoText;
  const Value& first = root.get(kKeyNames[0]);
  const Value& second = root.get(kKeyNames[1]);
  // A failed first decode skips the second; p is thrown away on failure anyway.
  const bool keysOk = DirectionFromHex(first.isString() ? first.text : kNoText, p.keys.hostToViewer) &&
                      DirectionFromHex(second.isString() ? second.text : kNoText, p.keys.viewerToHost);
  // Wiped on both outcomes, before any other member is read.
  WipeKeyTexts(root);
  if (!keysOk) {
    error = "session keys are malformed";
    return false;
  }
  // localPort is 0 when absent or outside 1..65535.
  p.localPort = ReadPort(root, "localPort", 0);

  const Value& candidates = root.get("candidates");
  // A candidates member that is not an array gives no candidates, and empty strings are skipped.
  for (size_t i = 0; candidates.isArray() && i < candidates.size(); ++i) {
    std::string candidate = candidates.at(i).asString();
    if (!candidate.empty()) p.candidates.push_back(std::move(candidate));
  }
  // Only the first eight entries count, valid or not.
  const Value& relays = root.get("relays");
  for (size_t i = 0; relays.isArray() && i < relays.size() && i < kMaxRelays; ++i) {
    const Value& entry = relays.at(i);
    RelayParam relay{entry.get("address").asString(), entry.get("token").asString(), entry.get("name").asString()};
    // A relay needs an address and a 32-character token; relayCandidates later requires it to
    // decode to 16 bytes. A dropped entry still uses one of the eight slots.
    if (!relay.address.empty() && relay.token.size() == 32) p.relays.push_back(std::move(relay));
  }

  // handshakeTimeoutMs defaults to 20000 and is clamped into the int32_t range.
  p.handshakeTimeoutMs = ReadInt<int32_t>(root, "handshakeTimeoutMs", 20000);
  // Clamped on the 64-bit value, so a huge number reads as 100, not wrapped.
  p.bias = static_cast<int32_t>(Clamp(root.get("bias").asInt64(50), 0, 100));
  p.automatic = root.get("automatic").asBool(true);
  p.maxFps = ReadInt<int32_t>(root, "maxFps", 0);
  p.maxBitrate = ReadInt<uint32_t>(root, "maxBitrate", 0);
  p.codec = ParseCodecPreference(root.get("codec").asString());
  p.color = ParseColorPreference(root.get("color").asString());
  p.audio = root.get("audio").asBool(true);
  p.microphone = root.get("microphone").asBool(false);
  p.opus = root.get("opus").asBool(true);
  p.files = root.get("files").asBool(true);
  p.clipboard = root.get("clipboard").asBool(false);
  p.echoCancel = root.get("echoCancel").asBool(false);
  p.microphoneOutDevice = root.get("microphoneOutDevice").asWide();
  p.injectInput = root.get("injectInput").asBool(true);
  p.allowHardware = root.get("allowHardware").asBool(true);
  p.encoder = root.get("encoder").asString();
  // An empty or missing encoder, decoder or pacing becomes "auto".
  if (p.encoder.empty()) p.encoder = "auto";
  p.decoder = root.get("decoder").asString();
  if (p.decoder.empty()) p.decoder = "auto";
  p.fullscreen = root.get("fullscreen").asBool(false);
  p.startCaptured = root.get("startCaptured").asBool(false);
  p.fitDisplay = root.get("fitDisplay").asBool(false);
  p.vsync = root.get("vsync").asBool(false);
  p.pacing = root.get("pacing").asString();
  if (p.pacing.empty()) p.pacing = "auto";
  p.overlay = root.get("overlay").asBool(false);
  p.tracePath = root.get("tracePath").asWide();
  p.title = root.get("title").asWide();
  p.language = root.get("language").asString();
  p.participantId = ReadInt<uint32_t>(root, "participantId", 0);
  p.participantLabel = root.get("participantLabel").asString();
  // When participantRole is absent it is read as "lead".
  p.participantRole = static_cast<uint8_t>(ParticipantRoleFromName(root.get("participantRole").asString("lead")));
  p.share = root.get("share").asBool(true);
  // Passing through the enum stores a name that LeaderLeftName produces whatever text came in;
  // when absent it is read as "host".
  p.leaderLeft = LeaderLeftName(LeaderLeftFromName(root.get("leaderLeft").asString("host")));
  p.controlSocket = root.get("controlSocket").asString();
  p.inviteToken = root.get("inviteToken").asString();
  p.gateHost = root.get("gateHost").asString();
  p.gatePort = ReadPort(root, "gatePort", 0);
  p.gateThumbprint = root.get("gateThumbprint").asString();

  // out is assigned only here, so every failure above leaves it unchanged.
  out = std::move(p);
  return true;
}

std::vector<RelayCandidate> LaunchParams::relayCandidates() const {
  std::vector<RelayCandidate> result;
  for (const RelayParam& relay : relays) {
    std::vector<uint8_t> token;
    // Relays whose token does not decode to exactly 16 bytes are skipped.
    if (!pl::HexDecode(relay.token, token) || token.size() != 16) continue;
    std::vector<Endpoint> endpoints;
    Endpoint literal;
    // A numeric literal with a port is used directly; a port of 0 here means none was written,
    // since defaultPort is 0.
    if (Endpoint::parse(relay.address, 0, literal) && literal.port() != 0) {
      endpoints.push_back(literal);
    } else {
      // Otherwise the text is taken as name:port, split at the last colon: "relay.host:3478"
      // resolves "relay.host" with port 3478.
      const size_t colon = relay.address.rfind(':');
      if (colon == std::string::npos) continue;
      const uint32_t port = LeadingPort(std::string_view(relay.address).substr(colon + 1));
      // No digits, 0, or a value above 65535 (for which LeadingPort returns 0) skips the relay.
      if (port < 1 || port > 65535) continue;
      // Blocks in name resolution; a failed lookup adds nothing for this relay.
      endpoints = Endpoint::resolve(relay.address.substr(0, colon), static_cast<uint16_t>(port));
    }
    for (const Endpoint& endpoint : endpoints) {
      RelayCandidate candidate;
      candidate.endpoint = endpoint;
      std::memcpy(candidate.token.data(), token.data(), 16);
      // Each resolved address becomes its own candidate with the same token, named by the address
      // text when the relay has no name.
      candidate.name = relay.name.empty() ? relay.address : relay.name;
      result.push_back(std::move(candidate));
    }
  }
  return result;
}

}  // namespace pl::stream
