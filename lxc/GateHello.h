// The gate hello: the one question a client asks a gate without a key (which
// machine it guards, its version and platform, the RDP port and the further
// ports a grant opens, how long a grant lasts, whether keys are enrolled and
// enrolment is open, protection, exposure, screen stream, cloud link), and
// two helpers the other gate operations share: the base request body and the
// port-list reader.
//
// GateInfo is a plain copyable value owned by the caller. GateHello blocks its
// caller for one gate call (at most 30 s, less when the calling thread's end
// signal cuts it short: error.cancelled) and may run on any thread; the
// helpers keep no state.
#pragma once

#include <string>
#include <vector>

#include "foundation/Json.h"
#include "lxc/GateFailure.h"
#include "lxc/GateTransport.h"

namespace pl::lxc {

// The client's version as the gate sees it in request bodies.
inline constexpr const char* kClientVersion = "1.28.2";

// What a gate says about itself. Members keep the defaults below for what a
// reply leaves out.
struct GateInfo {
  std::string machine;
  std::string clientIp;
  std::string gateVersion;
  std::string platform;
  std::string rdpServer;
  std::string os;
  int rdpPort = 3389;
  std::vector<int> extraPorts;
  // Length of a grant, seconds.
  int grantSeconds = 0;
  int enrolledKeys = 0;
  bool enrollmentOpen = false;
  bool requireUserVerification = false;
  bool protectionArmed = true;
  // The reply said whether the machine is exposed (a non-null "exposed").
  bool exposureKnown = false;
  bool exposed = false;
  std::string exposureReason;
  // The gate offers the screen stream, on this port (0: none given).
  bool stream = false;
  int streamPort = 0;
  // Digest of the certificate the gate presented (not from the reply).
  std::string certSha256;
  bool cloudLinked = false;
  bool cloudConnected = false;
  std::string cloudPublicHost;
  int cloudPublicPort = 0;
};

// Posts "/v1/hello" and fills `info` from the reply. certSha256 is copied
// from the call whatever the outcome. On failure returns false with `error`
// filled and the other members of `info` as they were. A reply whose port
// members are outside the port range is refused.
bool GateHello(const Endpoint& endpoint, GateInfo& info, FlowError& error);

// A new base request object: {"clientVersion": kClientVersion}.
pl::json::Value RequestBody();

// The ports 1..65535 among the elements of an array (or the member values of
// an object), read as integers, in order, duplicates kept, at most 64;
// anything else is skipped and does not count.
std::vector<int> PortList(const pl::json::Value& value);

}  // namespace pl::lxc
