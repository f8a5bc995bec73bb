// The stream start flow.
#include "lxc/StreamStart.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "foundation/Common.h"
#include "foundation/DataDirs.h"
#include "foundation/EndSignal.h"
#include "foundation/Process.h"
#include "lxc/Connect.h"
#include "lxc/GateHello.h"
#include "lxc/Strings.h"
#include "stream/Clock.h"
#include "stream/EcdhKeyPair.h"
#include "stream/Endpoint.h"
#include "stream/KeySchedule.h"
#include "stream/LaunchParams.h"
#include "stream/LocalCandidates.h"
#include "stream/UdpSocket.h"

namespace pl::lxc {

namespace {

// The viewer's own handshake limit, 30 s; the viewer gets it through the launch parameters as
// handshakeTimeoutMs and applies it itself. Nothing in this file waits that long.
constexpr int kViewerHandshakeTimeoutMs = 30000;
// The parameters are a few KiB; a viewer that reads nothing gets this long.
constexpr int kParamsWriteTimeoutMs = 10000;

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Only marks the outcome. The caller still has to return the result itself. The message is one of
// the translated texts or the gate flow's message, and the detail holds the technical cause, empty
// when there is none.
void Fail(StreamStartResult& result, const std::string& message, const std::string& detail) {
  result.ok = false;
  result.message = message;
  result.detail = detail;
}

// Everything that holds a key or a token, wiped on every way out.
struct Secrets {
  // All members are plain values, so the key pair, the shared secret and the launch JSON die
  // together with this object when StartStream returns.
  pl::stream::EcdhKeyPair pair;
  std::vector<uint8_t> shared;
  StreamOpenRequest request;
  StreamOpenResult opened;
  pl::stream::LaunchParams params;
  std::string json;

  // The stream token, ticket and relay tokens of the request and the reply
  // wipe themselves.
  ~Secrets() {
    // shared is also wiped right after the session keys are derived. Wiping it here covers every
    // return before that point, for example a failed key agreement.
    pl::SecureClear(shared);
    pl::SecureClear(opened.inviteToken);
    params.keys.clear();
    pl::SecureClear(params.inviteToken);
    for (auto& relay : params.relays) pl::SecureClear(relay.token);
    pl::SecureClear(json);
  }
};

// The exit code of a waited viewer: its status, 128 for any signal, -1 when
// the wait failed.
int WaitViewer(pid_t pid) {
  // waitpid is retried only when a signal interrupted it. Any other error, such as the child being
  // reaped already, gives -1 and no status.
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return -1;
  }
  // Every signal maps to 128, not to 128 plus the signal number, so the caller cannot tell which
  // signal ended the viewer.
  if (WIFSIGNALED(status)) return 128;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string ViewerPath() {
  // An empty module directory is skipped by the loop, so only the two system directories are
  // tried.
  const std::string own = pl::ToUtf8(pl::GetModuleDirectory());
  for (const std::string& dir : {own, std::string("/usr/bin"), std::string("/usr/local/bin")}) {
    if (dir.empty()) continue;
    const std::string path = dir + "/pellora-viewer";
    if (Executable(path)) return path;
  }
  return {};
}

StreamStartResult StartStream(SessionStore& store, Authenticator& authenticator, const Session& session,
                              const StreamOptions& options, const std::function<void(const std::string&)>& onStatus) {
  StreamStartResult result;
  const Strings& tr = Tr();
  // A session without a label is named by its host. The name becomes the viewer's window title and
  // appears in the log line after the start.
  const std::string name = session.label.empty() ? session.host : session.label;
  // Wraps the optional callback, so an empty onStatus is simply never called.
  auto status = [&onStatus](const std::string& text) {
    if (onStatus) onStatus(text);
  };

  const std::string viewer = ViewerPath();
  if (viewer.empty()) {
    Fail(result, tr.viewerMissing, "");
    return result;
  }
  const Endpoint endpoint = GateEndpointFor(session);
  // An endpoint without a pinned thumbprint stops the flow before any gate contact.
  if (endpoint.thumbprint.empty()) {
    Fail(result, tr.noKeyEnrolled, "session has no pinned gate certificate (enroll a key first)");
    return result;
  }
  {
    GateInfo info;
    FlowError helloError;
    // A failed hello that was not cancelled does not stop the flow, and authorization goes on.
    // Only a hello that succeeds and reports no stream refuses here.
    const bool greeted = GateHello(endpoint, info, helloError);
    if (helloError.cancelled) {
      SetEnded(result);
      return result;
    }
    if (greeted && !info.stream) {
      Fail(result, tr.streamUnavailable, "hello: stream false");
      return result;
    }
  }

  status(tr.askingGateStatus);
  // Created here so that every later return, failed or not, runs the Secrets destructor and wipes
  // what was gathered.
  Secrets s;
  FlowError flow;
  if (!Authorize(endpoint, authenticator, true, result.auth, flow)) {
    Fail(result, flow.message, flow.detail);
    // The cancelled flag is passed on so the caller can tell a user's cancel apart from a failure.
    result.cancelled = flow.cancelled;
    return result;
  }
  if (result.auth.streamToken.empty()) {
    Fail(result, tr.streamUnavailable, "auth/finish returned no stream token");
    return result;
  }
  // Moved, not copied: the result keeps no stream token.
  s.request.token = std::move(result.auth.streamToken);
  status(tr.streamStartingStatus);

  std::string error;
  if (!s.pair.generate(error)) {
    Fail(result, tr.gateRejected, "key generation failed: " + error);
    return result;
  }
  uint16_t port = 0;
  {
    // Bound to port 0, the system picks a free UDP port. The socket closes when this block ends,
    // so the viewer can bind that same port itself as localPort.
    pl::stream::UdpSocket probe;
    if (!probe.open(0, error)) {
      Fail(result, tr.gateRejected, "no UDP port: " + error);
      return result;
    }
    port = probe.boundPort();
  }

  s.request.viewerKey = s.pair.publicPoint;
  // Each local candidate is sent as text built on the probed port.
  for (const auto& candidate : pl::stream::LocalCandidates(port)) s.request.candidates.push_back(candidate.toString());
  s.request.viewerPort = port;
  s.request.bias = options.bias;
  s.request.automatic = options.automatic;
  s.request.audio = options.audio;
  s.request.microphone = options.microphone;
  s.request.credentialLabel = result.auth.credentialLabel;
  s.request.share = options.shared;
  // Any role other than exactly "watch", an empty one included, is sent as "lead".
  s.request.role = options.role == "watch" ? "watch" : "lead";

  const uint64_t t0 = pl::stream::NowUs();
  if (!OpenStream(endpoint, s.request, s.opened, flow)) {
    Fail(result, flow.message, flow.detail);
    result.cancelled = flow.cancelled;
    return result;
  }
  // Whole milliseconds, truncated. For example, 2 345 678 µs becomes 2345 ms.
  result.openMs = static_cast<int>((pl::stream::NowUs() - t0) / 1000);
  // Runs before the key agreement, so it also sees a reply whose agreement fails next.
  if (options.onOpened) options.onOpened(s.opened);

  if (!s.pair.agree(s.opened.hostKey, s.shared, error)) {
    Fail(result, tr.gateRejected, "key agreement failed: " + error);
    return result;
  }

  pl::stream::LaunchParams& p = s.params;
  p.role = 2;
  p.connId = s.opened.connId;
  // The keys come from the shared secret, the gate's ticket, the host's key and our own public
  // point. The shared secret is wiped right afterwards because only the derived keys travel
  // further.
  p.keys = pl::stream::DeriveSessionKeys(s.shared, s.opened.ticket.view(), s.opened.hostKey, s.pair.publicPoint);
  pl::SecureClear(s.shared);
  p.localPort = port;
  p.candidates = s.opened.hostCandidates;
  // The host's own candidates come first. The gate host's resolved addresses on the host's port
  // follow them.
  for (const auto& address : pl::stream::Endpoint::resolve(endpoint.host, s.opened.hostPort)) {
    p.candidates.push_back(address.toString());
  }
  // The relay token is copied as a plain string into the parameters, and the Secrets destructor
  // wipes that copy.
  for (const auto& relay : s.opened.relays) p.relays.push_back({relay.address, std::string(relay.token.view()), relay.name});
  for (const auto& relay : s.opened.relays) {
    LogWrite(LogLevel::INFO, "stream: relay %s (%s)", LogSafeText(relay.address).c_str(),
             LogSafeText(relay.name).c_str());
  }
  p.handshakeTimeoutMs = kViewerHandshakeTimeoutMs;
  p.bias = options.bias;
  p.automatic = options.automatic;
  p.audio = options.audio;
  p.microphone = options.microphone;
  p.fullscreen = options.fullscreen;
  p.startCaptured = options.captureMouse;
  p.title = pl::ToWide(name);
  p.participantId = static_cast<uint32_t>(s.opened.participantId);
  p.participantLabel = result.auth.credentialLabel;
  // The role in the gate's reply wins over the requested one. "watch" becomes 2 and anything else
  // becomes 1.
  const std::string& role = s.opened.participantRole.empty() ? s.request.role : s.opened.participantRole;
  p.participantRole = role == "watch" ? 2 : 1;
  p.share = s.request.share;
  p.inviteToken = s.opened.inviteToken;
  p.gateHost = endpoint.host;
  p.gatePort = endpoint.port;
  p.gateThumbprint = endpoint.thumbprint;
  // The JSON holds the session keys and tokens. It is wiped once it has been written, and again by
  // Secrets on an earlier return.
  s.json = p.toJson();

  // Once the client ends no viewer starts and nothing is recorded; the grant
  // lapses at the gate by itself, as after any failure here.
  if (pl::EndSignal::CurrentFired()) {
    SetEnded(result);
    return result;
  }
  int ends[2] = {-1, -1};
  // O_CLOEXEC keeps both ends from leaking into other programs this process starts.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    Fail(result, tr.gateRejected, std::string("pipe: ") + std::strerror(errno));
    return result;
  }
  std::vector<std::string> argv = {viewer, "session", "-"};
  argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
  const pid_t pid = pl::lx::Spawn(argv, ends[0], -1, false);
  // errno is saved before the close below, which could overwrite it.
  const int spawnErrno = errno;
  ::close(ends[0]);
  if (pid < 0) {
    ::close(ends[1]);
    Fail(result, tr.viewerMissing, std::string("fork: ") + std::strerror(spawnErrno));
    return result;
  }
  // A viewer that stops reading loses the rest; its exit tells.
  pl::lx::WriteAllBounded(ends[1], s.json.data(), s.json.size(), kParamsWriteTimeoutMs);
  ::close(ends[1]);
  pl::SecureClear(s.json);

  // The session counts as connected as soon as the viewer is started, whatever the viewer does
  // later.
  store.markConnected(session.id);
  result.ok = true;
  result.pid = pid;
  LogWrite(LogLevel::INFO, "stream %08X to %s: viewer pid %d, stream/open %d ms, %zu host candidates", p.connId,
           LogSafeText(name).c_str(), pid, result.openMs, s.opened.hostCandidates.size());

  if (options.wait) {
    result.exitCode = WaitViewer(pid);
    // The grant is revoked only in this waiting branch. Without wait it is left to the gate.
    RevokeGrant(endpoint);
    return result;
  }
  // Nobody else waits for the viewer: reap it when it ends.
  try {
    // The thread captures the pid by value and outlives this call. std::thread throws
    // std::system_error when no thread can be started, and the viewer is then left unreaped.
    std::thread([pid] { WaitViewer(pid); }).detach();
  } catch (const std::system_error& e) {
    LogWrite(LogLevel::WARN, "stream: the viewer %d will not be reaped: %s", pid, e.what());
  }
  return result;
}

}  // namespace pl::lxc
