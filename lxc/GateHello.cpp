/*
 * Asks a gate about itself with one "/v1/hello" post built on RequestBody, and fills GateInfo from
 * the reply. The certificate digest is copied from the call first, whatever happens. Then all port
 * members are checked before any other member is written, so a refused reply leaves the rest of
 * info untouched. PortList and ClampedInt never fail: bad list elements are dropped and large
 * numbers saturated.
 */
#include "lxc/GateHello.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "lxc/Strings.h"

namespace pl::lxc {

namespace {

constexpr size_t kMaxPorts = 64;

// A reply integer narrowed to int only after clamping.
int ClampedInt(const pl::json::Value& value, int def) {
  int64_t n = value.asInt64(def);
  // Saturates instead of wrapping: 5000000000 becomes 2147483647, -5000000000 becomes -2147483648.
  return static_cast<int>(std::clamp<int64_t>(n, INT_MIN, INT_MAX));
}

// A port member: the default when missing, else it must be in range. Port 0
// is allowed only where it means "none" (allowZero).
bool ReadPort(const pl::json::Value& value, int def, bool allowZero, int& port) {
  int64_t n = value.asInt64(def);
  // For example, 70000 fails, and 0 passes only for streamPort and cloud.publicPort, never for
  // rdpPort.
  if (n < (allowZero ? 0 : 1) || n > 65535) return false;
  port = static_cast<int>(n);
  return true;
}

}  // namespace

pl::json::Value RequestBody() {
  pl::json::Value body = pl::json::Value::Object();
  body.set("clientVersion", kClientVersion);
  return body;
}

std::vector<int> PortList(const pl::json::Value& value) {
  std::vector<int> ports;
  if (!value.isArray() && !value.isObject()) return ports;
  // The cap counts accepted ports only: [0, 22, 70000, 22] gives [22, 22].
  for (size_t i = 0; i < value.size() && ports.size() < kMaxPorts; ++i) {
    int64_t n = value.at(i).asInt64(0);
    if (n >= 1 && n <= 65535) ports.push_back(static_cast<int>(n));
  }
  return ports;
}

bool GateHello(const Endpoint& endpoint, GateInfo& info, FlowError& error) {
  CallOptions options;
  options.connectTimeoutMs = 5000;
  options.totalTimeoutMs = 30000;
  CallResult call = Post(endpoint, "/v1/hello", RequestBody(), options);
  info.certSha256 = call.certSha256;
  if (!call.transportOk || !call.reply.ok) {
    FromCall(call, error);
    return false;
  }

  const pl::json::Value& r = call.reply.body;
  const pl::json::Value& cloud = r.get("cloud");
  // Ports are checked before anything is filled, so a refused reply leaves
  // the record as it was.
  int rdpPort = 0, streamPort = 0, cloudPublicPort = info.cloudPublicPort;
  const char* badPort = nullptr;
  if (!ReadPort(r.get("rdpPort"), 3389, false, rdpPort))
    badPort = "rdpPort";
  else if (!ReadPort(r.get("streamPort"), 0, true, streamPort))
    badPort = "streamPort";
  else if (cloud.isObject() && !ReadPort(cloud.get("publicPort"), 0, true, cloudPublicPort))
    badPort = "cloud.publicPort";
  if (badPort) {
    // Only certMismatch is reset; cancelled stays as the caller passed it.
    error.certMismatch = false;
    error.message = Tr().gateRejected;
    error.detail = std::string("parse: the gate's hello gives an invalid ") + badPort;
    return false;
  }

  info.machine = r.get("machine").asString("");
  info.clientIp = r.get("clientIp").asString("");
  info.gateVersion = r.get("gateVersion").asString("");
  info.platform = r.get("platform").asString("");
  info.rdpServer = r.get("rdpServer").asString("");
  info.os = r.get("os").asString("");
  info.rdpPort = rdpPort;
  info.extraPorts = PortList(r.get("extraPorts"));
  info.grantSeconds = ClampedInt(r.get("grantSeconds"), 0);
  info.enrolledKeys = ClampedInt(r.get("enrolledKeys"), 0);
  info.enrollmentOpen = r.get("enrollmentOpen").asBool(false);
  info.requireUserVerification = r.get("requireUserVerification").asBool(false);
  info.protectionArmed = r.get("protectionArmed").asBool(true);
  // Null and absent both mean unknown, so exposed false with exposureKnown false means the gate
  // said nothing.
  info.exposureKnown = r.has("exposed") && !r.get("exposed").isNull();
  info.exposed = r.get("exposed").asBool(false);
  info.exposureReason = r.get("exposureReason").asString("");
  info.stream = r.get("stream").asBool(false);
  info.streamPort = streamPort;
  if (cloud.isObject()) {
    info.cloudLinked = cloud.get("linked").asBool(false);
    info.cloudConnected = cloud.get("connected").asBool(false);
    info.cloudPublicHost = cloud.get("publicHost").asString("");
    info.cloudPublicPort = cloudPublicPort;
  }
  return true;
}

}  // namespace pl::lxc
