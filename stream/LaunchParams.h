// The configuration of one stream session end as one JSON object: the stream
// start flow and the remote-help windows write it (toJson) for the viewer
// program's standard input; the agent reads it back (fromJson).
//
// A plain record (default construction gives the defaults); no lock. The
// JSON text carries both session keys in hexadecimal: hand it only to the
// child's standard-input pipe, never log or store it, and wipe it after use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stream/Preferences.h"
#include "stream/Relay.h"
#include "stream/SessionKeys.h"

namespace pl::stream {

struct LaunchParams {
  static constexpr size_t kMaxRelays = 8;

  uint8_t role = 2;  // 1 host, 2 viewer
  uint32_t connId = 0;
  SessionKeys keys;  // JSON "hostToViewer" and "viewerToHost": key then salt, 72 hex digits each
  uint16_t localPort = 0;
  std::vector<std::string> candidates;  // the peer's direct addresses, as endpoint texts
  std::vector<RelayParam> relays;
  int32_t handshakeTimeoutMs = 20000;
  int32_t bias = 50;  // 0..100
  bool automatic = true;
  int32_t maxFps = 0;
  uint32_t maxBitrate = 0;
  CodecPreference codec = CodecPreference::Auto;
  ColorPreference color = ColorPreference::Auto;
  bool audio = true;
  bool microphone = false;
  bool opus = true;
  bool files = true;
  bool clipboard = false;
  bool echoCancel = false;
  std::wstring microphoneOutDevice;
  bool injectInput = true;
  bool allowHardware = true;
  std::string encoder = "auto";
  std::string decoder = "auto";
  bool fullscreen = false;
  bool startCaptured = false;
  bool fitDisplay = false;
  bool vsync = false;
  std::string pacing = "auto";
  bool overlay = false;
  std::wstring tracePath;
  std::wstring title;
  std::string language;
  uint32_t participantId = 0;
  std::string participantLabel;
  uint8_t participantRole = 1;  // 1 lead, 2 watch
  bool share = true;
  std::string leaderLeft = "host";  // "host" or "next"
  std::string controlSocket;        // written only when not empty
  std::string inviteToken;
  std::string gateHost;
  uint16_t gatePort = 0;
  std::string gateThumbprint;

  // The JSON text with two-space indentation, keys in a fixed order.
  std::string toJson() const;

  // Parses and checks launch-parameter JSON. On success `out` holds the
  // record (absent keys give defaults); on failure `out` is untouched and
  // `error` is "launch parameters are not a JSON object", "role must be host
  // or viewer" or "session keys are malformed". Ports outside 1..65535 and
  // numbers outside their field's range never wrap: ports keep their
  // default, other numbers are clamped before they are narrowed.
  static bool fromJson(std::string_view text, LaunchParams& out, std::string& error);

  // The relays resolved into endpoints, in order: entries with a token that
  // is not 32 hexadecimal digits, without a usable port, or that do not
  // resolve are skipped. Blocks while the resolver runs.
  std::vector<RelayCandidate> relayCandidates() const;
};

}  // namespace pl::stream
