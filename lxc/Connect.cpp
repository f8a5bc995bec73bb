// The RDP connect flow and its exit handler.
#include "lxc/Connect.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>

#include "cloud/TunnelClient.h"
#include "foundation/Common.h"
#include "foundation/DataDirs.h"
#include "foundation/EndSignal.h"
#include "lxc/RdpLaunch.h"
#include "lxc/Strings.h"
#include "lxc/TunnelRun.h"

namespace pl::lxc {

namespace {

// Longest user text made from the tunnel's error, bytes.
constexpr size_t kTunnelMessageMax = 511;

bool TicketPresent(const pl::cloud::TunnelTicket& t) { return !t.id.empty() && !t.secret.empty() && !t.host.empty(); }

// The host resolves to at least one IPv4 and one IPv6 address.
bool DualStack(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  bool v4 = false;
  bool v6 = false;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    v4 = v4 || a->ai_family == AF_INET;
    v6 = v6 || a->ai_family == AF_INET6;
  }
  ::freeaddrinfo(list);
  return v4 && v6;
}

// Where FreeRDP connects without a tunnel: the numeric address of the gate
// that granted, when the gate is on the target and the target's name has
// addresses of both families (so FreeRDP uses the family the grant was made
// for); else the session's host as written.
std::string DirectTarget(const Session& s, const AuthResult& auth) {
  const std::string& gateHost = s.gateHost.empty() ? s.host : s.gateHost;
  if (s.fidoRequired && !auth.gateAddress.empty() && gateHost == s.host && DualStack(s.host)) {
    return auth.gateAddress;
  }
  return s.host;
}

std::string FormatTunnelFailure(const std::string& format, const std::string& error) {
  char buf[kTunnelMessageMax + 1];
  std::snprintf(buf, sizeof buf, format.c_str(), error.c_str());
  return buf;
}

// Gives back what a grant opened: the tunnel with its grant when FreeRDP
// goes through one, else the grant alone when there is one.
void GiveBack(const std::shared_ptr<TunnelRun>& tunnelRun, bool granted, const Endpoint& endpoint) {
  if (tunnelRun) {
    tunnelRun->end();
  } else if (granted) {
    RevokeGrant(endpoint);
  }
}

// Runs once on the thread that waited for FreeRDP.
struct ExitHandler {
  Endpoint endpoint;
  bool revoke = false;
  std::shared_ptr<TunnelRun> tunnelRun;
  std::function<void(int)> onExit;

  void operator()(int code) {
    GiveBack(tunnelRun, revoke, endpoint);
    tunnelRun.reset();
    LogWrite(LogLevel::INFO, "FreeRDP exited with %d", code);
    if (onExit) onExit(code);
  }
};

}  // namespace

Endpoint GateEndpointFor(const Session& session) {
  Endpoint e;
  e.host = session.gateHost.empty() ? session.host : session.gateHost;
  e.port = session.gatePort == 0 ? kDefaultGatePort : session.gatePort;
  e.thumbprint = session.gateThumbprint;
  return e;
}

std::string ClientLogDir() { return pl::ToUtf8(pl::ClientDataDirectory()); }

std::string FreeRdpLogPath(const Session& session) {
  const std::string dir = ClientLogDir();
  if (dir.empty()) return {};
  return dir + "/freerdp-" + SafeFileStem(session.id) + ".log";
}

void SetEnded(FlowOutcome& outcome) {
  outcome.ok = false;
  outcome.cancelled = true;
  outcome.message = Tr().fidoCancelled;
  outcome.detail = "the client is ending";
}

ConnectResult Connect(SessionStore& store, Authenticator& authenticator, const ConnectRequest& request) {
  ConnectResult result;
  const Strings& tr = Tr();
  const Session& s = request.session;
  const std::string name = LogSafeText(s.label.empty() ? s.host : s.label);
  auto status = [&request](const std::string& text) {
    if (request.onStatus) request.onStatus(text);
  };
  const Endpoint endpoint = GateEndpointFor(s);
  // Once the client ends nothing more is recorded or started, and a grant
  // already obtained goes back at once instead of staying open for its time.
  auto ended = [&](const std::shared_ptr<TunnelRun>& tunnelRun) {
    if (!pl::EndSignal::CurrentFired()) return false;
    GiveBack(tunnelRun, s.fidoRequired, endpoint);
    SetEnded(result);
    LogWrite(LogLevel::INFO, "connect to %s: the client is ending; stopped", name.c_str());
    return true;
  };

  // Without FreeRDP nothing can follow a grant: say so before asking the
  // gate (and the user's key) for one.
  FreeRdpInfo freeRdp;
  if (request.launchClient) {
    freeRdp = FindFreeRdp();
    if (freeRdp.path.empty()) {
      result.message = tr.freeRdpMissing;
      result.detail = "no FreeRDP client";
      return result;
    }
  }

  uint16_t port = s.rdpPort;
  if (s.fidoRequired) {
    if (endpoint.thumbprint.empty()) {
      result.message = tr.noKeyEnrolled;
      result.detail = "session has no pinned gate certificate (enroll a key first)";
      return result;
    }
    FlowError helloError;
    const bool greeted = GateHello(endpoint, result.gate, helloError);
    // Before any grant: nothing to give back.
    if (helloError.cancelled || pl::EndSignal::CurrentFired()) {
      SetEnded(result);
      return result;
    }
    if (greeted && !result.gate.platform.empty() && result.gate.platform != s.gatePlatform) {
      const std::string platform = result.gate.platform;
      std::string ignored;
      store.modify(s.id, [&platform](Session& stored) { stored.gatePlatform = platform; }, ignored);
    }

    status(tr.askingGateStatus);
    FlowError authError;
    if (!Authorize(endpoint, authenticator, false, result.auth, authError)) {
      result.message = authError.message;
      result.detail = authError.detail;
      result.cancelled = authError.cancelled;
      LogWrite(authError.cancelled ? LogLevel::INFO : LogLevel::WARN, "authorisation for %s failed: %s", name.c_str(),
               authError.detail.c_str());
      return result;
    }
    if (s.rdpPort == 3389 && result.auth.rdpPort > 0 && result.auth.rdpPort <= 65535) {
      port = static_cast<uint16_t>(result.auth.rdpPort);
    }
    const bool ticket = TicketPresent(result.auth.tunnel);
    LogWrite(LogLevel::INFO, "gate %s granted %ds for %s (begin %d ms, key %d ms, finish %d ms)%s",
             LogSafeText(endpoint.host).c_str(), result.auth.grantSeconds, LogSafeText(result.auth.clientIp).c_str(),
             result.auth.beginMs, result.auth.keyMs, result.auth.finishMs, ticket ? ", tunnel ticket" : "");
    status(ticket ? tr.cloudTicketStatus : tr.portOpenStatus);
  }

  if (ended(nullptr)) return result;
  store.markConnected(s.id);
  result.ok = true;
  if (!request.launchClient) return result;

  LaunchOptions options;
  options.session = s;
  options.host = DirectTarget(s, result.auth);
  options.port = port;
  options.password.assign(request.password.view());
  options.extraArgs = request.extraArgs;
  options.logPath = FreeRdpLogPath(s);
  // The gate vouches for the RDP server's certificate whichever way FreeRDP
  // reaches it.
  options.certSha256 = result.auth.rdpCertSha256;

  std::shared_ptr<TunnelRun> tunnelRun;
  if (s.fidoRequired && TicketPresent(result.auth.tunnel)) {
    const pl::cloud::TunnelTicket& t = result.auth.tunnel;
    auto tunnel = std::make_shared<pl::cloud::TunnelClient>();
    std::string error;
    if (!tunnel->start(t.host, t.port, t.id, t.secret.view(), pl::cloud::TunnelClient::OptionsForTicket(t.expiresAt),
                       error)) {
      result.ok = false;
      result.message = FormatTunnelFailure(tr.cloudTunnelFailed, error);
      result.detail = "tunnel: " + error;
      tunnel->stop();
      RevokeGrant(endpoint);
      return result;
    }
    options.host = "127.0.0.1";
    options.port = tunnel->localPort();
    tunnelRun = std::make_shared<TunnelRun>(endpoint, std::move(tunnel));
    if (!options.certSha256.empty()) {
      LogWrite(LogLevel::INFO, "cloud tunnel: RDP certificate sha256 %s expected", options.certSha256.c_str());
    }
  }

  if (ended(tunnelRun)) return result;
  ExitHandler handler{endpoint, s.fidoRequired, tunnelRun, request.onExit};
  const LaunchResult launched = LaunchFreeRdp(freeRdp, options, std::move(handler));
  if (launched.pid > 0) {
    result.pid = launched.pid;
    result.tunnelRun = std::move(tunnelRun);
    status(tr.rdpSessionOpenStatus);
    return result;
  }
  result.ok = false;
  result.message = FindFreeRdp().path.empty() ? tr.freeRdpMissing : tr.freeRdpStartFailed;
  result.detail = launched.error;
  GiveBack(tunnelRun, s.fidoRequired, endpoint);
  return result;
}

}  // namespace pl::lxc
