// One saved session: the remote machine, the gate that guards it, the
// protocol ("rdp", "stream" or "console"), the RDP and stream options, a note
// and its counters. Each field's name is its key in "sessions.json".
// A plain copyable value; SessionStore holds the saved list. Passwords are
// never here: they live in the keyring under the session's id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pl::lxc {

struct Session {
  // The values below are those of a record made in memory; a file entry that
  // lacks a key reads it as SessionStore documents (full screen at
  // 1920 x 1080, for instance).
  std::string id;
  std::string label;
  std::string host;
  uint16_t rdpPort = 3389;
  uint16_t sshPort = 22;
  std::string sshKey;
  std::vector<std::string> sshArgs;
  std::string username;
  std::string domain;
  bool fidoRequired = true;
  std::string gateHost;      // empty: the gate is reached at `host`
  uint16_t gatePort = 7440;  // 0 also means 7440
  std::string gateThumbprint;
  std::string gatePlatform;
  bool fullscreen = false;
  int32_t screenWidth = 1600;
  int32_t screenHeight = 900;
  bool playSound = true;
  bool redirectMicrophone = false;
  bool redirectClipboard = true;
  bool redirectDrives = false;
  std::string notes;
  int64_t createdAt = 0;        // Unix seconds
  int64_t lastConnectedAt = 0;  // Unix seconds
  int64_t connectCount = 0;
  std::string protocol = "rdp";
  bool autoUpdateGate = false;
  bool useAllMonitors = false;
  bool redirectPrinters = false;
  bool redirectSmartcards = true;
  int32_t streamBias = 50;       // 0..100
  bool streamAuto = true;
  bool streamAudio = true;
  bool streamMicrophone = false;
  int32_t streamDirection = 0;   // 0..2
  bool streamCaptureMouse = false;
  bool streamFitDisplay = false;
  int32_t streamEncoder = 0;     // 0..3
  int32_t streamDecoder = 0;     // 0..2
  int32_t streamCodec = 0;       // 0..3
  int32_t streamColor = 0;       // 0..4
  int32_t streamPacing = 0;      // 0..2
  bool streamOverlay = false;
  int32_t sortOrder = 0;         // mirrors the list order after every save
  int64_t thumbnailUpdatedAt = 0;  // Unix seconds

  bool operator==(const Session&) const = default;
};

// A session the user adds: a record's defaults, full screen at 1920 x 1080.
// A saved entry that lacks these three keys reads them with the same values.
inline Session NewSession() {
  Session s;
  s.fullscreen = true;
  s.screenWidth = 1920;
  s.screenHeight = 1080;
  return s;
}

}  // namespace pl::lxc
