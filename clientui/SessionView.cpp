// Building and applying the session view.
#include "clientui/SessionView.h"

#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <string>

#include "clientui/ClientFiles.h"
#include "lxc/SessionText.h"
#include "lxc/GateTransport.h"

namespace pl::clientui {
namespace {

using pl::json::Value;

pl::json::Value ThumbUrl(const std::string& id) {
  const std::string path = ThumbPath(id);
  struct stat st {};
  // Null when the id gives no path, stat fails, or the modification time is 0.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || st.st_mtime == 0) return nullptr;
  // The v query follows the file's modification time, so the URL changes whenever the picture is
  // rewritten; an mtime of 1234 gives "?v=1234".
  return "pellora://data/thumb/" + id + ".jpg?v=" + std::to_string(static_cast<int64_t>(st.st_mtime));
}

// Null, an array or an object clear the text.
void Text(const Value& view, const char* key, std::string& field) {
  // A member that is absent leaves the field as it is; only a member that is present replaces it.
  if (view.has(key)) field = view.get(key).asString("");
}

void Port(const Value& view, const char* key, uint16_t& field) {
  if (!view.has(key)) return;
  // The current value is the default, so a non-numeric member keeps the field. Out-of-range ports
  // such as 0 or 70000 are ignored rather than clamped.
  const int64_t port = view.get(key).asInt64(field);
  if (port >= 1 && port <= 65535) field = static_cast<uint16_t>(port);
}

void Int32(const Value& view, const char* key, int32_t& field) {
  if (!view.has(key)) return;
  int64_t v = view.get(key).asInt64(field);
  // Narrowed only after clamping: a huge number must not wrap to a small one.
  if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
  if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
  field = static_cast<int32_t>(v);
}

void Flag(const Value& view, const char* key, bool& field) {
  // The current value is the default, so a value that does not convert keeps the flag.
  if (view.has(key)) field = view.get(key).asBool(field);
}

}  // namespace

// Member names follow the session file's keys. The arguments are joined into one string, which
// ApplySessionView splits back. "thumb" costs one stat per call.
pl::json::Value SessionJson(const pl::lxc::Session& s) {
  Value v = Value::Object();
  v.set("id", s.id);
  v.set("label", s.label);
  v.set("host", s.host);
  v.set("rdpPort", s.rdpPort);
  v.set("username", s.username);
  v.set("domain", s.domain);
  v.set("fidoRequired", s.fidoRequired);
  v.set("gateHost", s.gateHost);
  v.set("gatePort", s.gatePort);
  v.set("gateThumbprint", s.gateThumbprint);
  v.set("gatePlatform", s.gatePlatform);
  v.set("autoUpdateGate", s.autoUpdateGate);
  v.set("protocol", s.protocol);
  v.set("sshPort", s.sshPort);
  v.set("sshKey", s.sshKey);
  v.set("sshArgs", pl::lxc::JoinArgs(s.sshArgs));
  v.set("streamBias", s.streamBias);
  v.set("streamAuto", s.streamAuto);
  v.set("streamAudio", s.streamAudio);
  v.set("streamMicrophone", s.streamMicrophone);
  v.set("streamDirection", s.streamDirection);
  v.set("streamCaptureMouse", s.streamCaptureMouse);
  v.set("streamFitDisplay", s.streamFitDisplay);
  v.set("streamEncoder", s.streamEncoder);
  v.set("streamDecoder", s.streamDecoder);
  v.set("streamCodec", s.streamCodec);
  v.set("streamColor", s.streamColor);
  v.set("streamPacing", s.streamPacing);
  v.set("streamOverlay", s.streamOverlay);
  v.set("fullscreen", s.fullscreen);
  v.set("useAllMonitors", s.useAllMonitors);
  v.set("screenWidth", s.screenWidth);
  v.set("screenHeight", s.screenHeight);
  v.set("playSound", s.playSound);
  v.set("redirectMicrophone", s.redirectMicrophone);
  v.set("redirectClipboard", s.redirectClipboard);
  v.set("redirectDrives", s.redirectDrives);
  v.set("redirectPrinters", s.redirectPrinters);
  v.set("redirectSmartcards", s.redirectSmartcards);
  v.set("notes", s.notes);
  v.set("createdAt", s.createdAt);
  v.set("lastConnectedAt", s.lastConnectedAt);
  v.set("connectCount", s.connectCount);
  v.set("sortOrder", s.sortOrder);
  // Stats the file each time, so a listing does one stat per session.
  v.set("thumb", ThumbUrl(s.id));
  return v;
}

void ApplySessionView(const pl::json::Value& view, pl::lxc::Session& s) {
  // Each braced list deduces as one std::initializer_list of pairs, so every group must hold
  // fields of a single type. The loops only pick the converter for that type.
  for (const auto& [key, field] : {std::pair{"label", &s.label}, {"host", &s.host}, {"username", &s.username},
                                   {"domain", &s.domain}, {"gateHost", &s.gateHost}, {"sshKey", &s.sshKey},
                                   {"notes", &s.notes}, {"protocol", &s.protocol}}) {
    Text(view, key, *field);
  }
  for (const auto& [key, field] : {std::pair{"rdpPort", &s.rdpPort}, {"gatePort", &s.gatePort},
                                   {"sshPort", &s.sshPort}}) {
    Port(view, key, *field);
  }
  if (view.has("gateThumbprint")) {
    // Normalised the same way as the thumbprint GateHello receives.
    s.gateThumbprint = pl::lxc::NormalizeThumbprint(view.get("gateThumbprint").asString(""));
  }
  // Split from the single text that SessionJson joined.
  if (view.has("sshArgs")) s.sshArgs = pl::lxc::SplitArgs(view.get("sshArgs").asString(""));
  for (const auto& [key, field] :
       {std::pair{"streamBias", &s.streamBias}, {"streamDirection", &s.streamDirection},
        {"streamEncoder", &s.streamEncoder}, {"streamDecoder", &s.streamDecoder}, {"streamCodec", &s.streamCodec},
        {"streamColor", &s.streamColor}, {"streamPacing", &s.streamPacing}, {"screenWidth", &s.screenWidth},
        {"screenHeight", &s.screenHeight}}) {
    Int32(view, key, *field);
  }
  for (const auto& [key, field] :
       {std::pair{"fidoRequired", &s.fidoRequired}, {"autoUpdateGate", &s.autoUpdateGate},
        {"streamAuto", &s.streamAuto}, {"streamAudio", &s.streamAudio}, {"streamMicrophone", &s.streamMicrophone},
        {"streamCaptureMouse", &s.streamCaptureMouse}, {"streamFitDisplay", &s.streamFitDisplay},
        {"streamOverlay", &s.streamOverlay}, {"fullscreen", &s.fullscreen}, {"useAllMonitors", &s.useAllMonitors},
        {"playSound", &s.playSound}, {"redirectMicrophone", &s.redirectMicrophone},
        {"redirectClipboard", &s.redirectClipboard}, {"redirectDrives", &s.redirectDrives},
        {"redirectPrinters", &s.redirectPrinters}, {"redirectSmartcards", &s.redirectSmartcards}}) {
    Flag(view, key, *field);
  }
  // Runs after the text loop, which may set protocol to anything, including "" from a null. It
  // also runs when the view has no protocol, so "ssh" or "" becomes "rdp" either way.
  if (s.protocol != "stream" && s.protocol != "console") s.protocol = "rdp";
}

}  // namespace pl::clientui
