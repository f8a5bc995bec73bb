// Completing the key agreement and handing the session to the viewer (a
// screen session: launch parameters on its standard input) or the console
// (a terminal session: the path of a private hand-off file), then watching
// the program until it ends.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "clientui/HelpWindowState.h"
#include "foundation/Common.h"
#include "foundation/DataDirs.h"
#include "foundation/Secret.h"
#include "help/term/Launch.h"
#include "lxc/StreamStart.h"
#include "stream/LaunchParams.h"
#include "stream/LocalCandidates.h"
#include "stream/UdpSocket.h"
#include "webui/Shell.h"

namespace pl::clientui {

namespace {

// Passed to the viewer as its handshake timeout: 30000 ms, that is 30 seconds.
constexpr int kHelpHandshakeTimeoutMs = 30000;

// True only for a path naming a regular file this process may execute; a directory, a missing path
// or a file without execute permission gives false.
bool ExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks in the program's own directory first, then in two fixed install directories, and returns
// the first executable console found; empty when there is none, which TerminalHandOff reports as a
// failure.
std::string ConsolePath() {
  const std::string own = ToUtf8(GetModuleDirectory());
  for (const std::string& dir : {own, std::string("/usr/lib/pellora"), std::string("/usr/local/pellora/bin")}) {
    // Without this, an empty module directory would probe the console at the root of the file
    // system.
    if (dir.empty()) continue;
    const std::string path = dir + "/pellora-console";
    if (ExecutableFile(path)) return path;
  }
  return {};
}

// One relay from the page's "relay" object, when it names an address.
std::vector<stream::RelayParam> RelaysFrom(const json::Value& relay) {
  // A "relay" that is not an object, or one without an address, gives no relay at all.
  if (!relay.isObject() || relay.get("address").asString().empty()) return {};
  stream::RelayParam param;
  param.address = relay.get("address").asString();
  param.token = relay.get("token").asString();
  const json::Value& name = relay.get("name");
  // A missing, array or object "name" becomes "tessant"; any other value is read with asString and
  // the same fallback.
  param.name = name.isNull() || name.isArray() || name.isObject() ? "tessant" : name.asString("tessant");
  return {param};
}

// Tells the page that the session has gone to its program, along with the agreement's check value;
// nothing is sent once the window has closed.
void SendLive(HelpWindowState& state, const std::string& check) {
  if (!state.window) return;
  json::Value message = json::Value::Object();
  message.set("t", "app-live");
  message.set("check", check);
  state.window->post(message.dump());
}

// Publishes this side's message, writes the launch file that holds the keys, starts the console on
// that file and watches it; every failure after the file is written unlinks it before reporting.
void TerminalHandOff(const std::shared_ptr<HelpWindowState>& state) {
  HelpWindowState& s = *state;
  const stream::help::Agreement& agreement = *s.agreement;
  // An empty candidate list: unlike the screen hand-off, a terminal session opens no local UDP
  // endpoint.
  Signal(s, agreement.pubMessage({}));

  tessant::term::Launch launch;
  launch.server = s.request.base;
  launch.pipe = s.pipe;
  launch.keys = agreement.keys();
  launch.connId = agreement.connId();
  launch.check = agreement.check();
  launch.name = s.request.name;
  launch.code = s.request.code;
  std::wstring file;
  std::string error;
  const bool written = tessant::term::WriteLaunchFile(launch, file, error);
  // Cleared right after the write, whether it worked or not, so this copy of the keys does not
  // last until the function ends.
  launch.keys.clear();
  if (!written) {
    LogWrite(LogLevel::WARN, "tessant window: %s", error.c_str());
    FailHandOff(s, "cannot write the session file");
    return;
  }
  const std::string path = ToUtf8(file);
  const std::string console = ConsolePath();
  if (console.empty()) {
    ::unlink(path.c_str());
    FailHandOff(s, "pellora-console was not found");
    return;
  }
  // The console gets the file's path as an argument and an empty standard input; the watcher
  // removes the file once the console ends.
  std::shared_ptr<tessant::ChildProcess> child = tessant::SpawnWithInput({console, "--tessant", path}, "", error);
  if (!child) {
    ::unlink(path.c_str());
    FailHandOff(s, error);
    return;
  }
  const uint32_t connId = agreement.connId();
  const std::string check = agreement.check();
  WatchViewer(state, std::move(child), path);
  LogWrite(LogLevel::INFO, "tessant window: terminal session %08X in the console", connId);
  SendLive(s, check);
}

// Needs the viewer, reserves a local UDP port, publishes this side's candidates for that port,
// then starts the viewer with the keys, the agreement's candidates and the relay as JSON on its
// standard input.
void ScreenHandOff(const std::shared_ptr<HelpWindowState>& state) {
  HelpWindowState& s = *state;
  const stream::help::Agreement& agreement = *s.agreement;
  const std::string viewer = lxc::ViewerPath();
  if (viewer.empty()) {
    FailHandOff(s, "pellora-viewer was not found");
    return;
  }
  uint16_t port = 0;
  {
    // The socket lives only in this block, so the port is released before the viewer starts.
    stream::UdpSocket socket;
    std::string error;
    if (!socket.open(0, error)) {
      FailHandOff(s, "no UDP port: " + error);
      return;
    }
    // The viewer binds this port itself.
    port = socket.boundPort();
  }
  std::vector<std::string> candidates;
  // Each local endpoint on the reserved port becomes a candidate string in the message published
  // to the other party.
  for (const stream::Endpoint& endpoint : stream::LocalCandidates(port)) candidates.push_back(endpoint.toString());
  Signal(s, agreement.pubMessage(candidates));
  stream::LaunchParams params;
  params.role = 2;
  params.connId = agreement.connId();
  params.keys = agreement.keys();
  params.localPort = port;
  // These are the candidates the agreement holds, logged below as the peer's, not the local ones
  // just published.
  params.candidates = agreement.candidates();
  params.relays = RelaysFrom(s.relay);
  params.handshakeTimeoutMs = kHelpHandshakeTimeoutMs;
  params.audio = true;
  params.microphone = true;
  params.files = true;
  params.clipboard = true;
  params.echoCancel = true;
  // For example "Tessant — <name>  ·  <check>", with the formatted code between the two when
  // TitleFor adds it.
  params.title = ToWide(TitleFor(s.request) + "  \u00B7  " + agreement.check());
  params.language = s.request.lang;
  std::string json = params.toJson();
  // The launch text, keys included, is held as a SecretString for the spawn, and the keys in
  // params are cleared right after.
  const SecretString text = SecretString::TakeFrom(json);
  params.keys.clear();
  std::string error;
  std::shared_ptr<tessant::ChildProcess> child =
      tessant::SpawnWithInput({viewer, "session", "-"}, text.view(), error);
  if (!child) {
    FailHandOff(s, "pellora-viewer: " + error);
    return;
  }
  const uint32_t connId = agreement.connId();
  const std::string check = agreement.check();
  const size_t peerCandidates = params.candidates.size();
  const size_t relays = params.relays.size();
  WatchViewer(state, std::move(child), "");
  LogWrite(LogLevel::INFO, "tessant window: session %08X in the viewer, %zu candidate(s), %zu relay(s)", connId,
           peerCandidates, relays);
  SendLive(s, check);
}

// On the main thread, once the program has ended.
void OnChildEnded(const std::weak_ptr<HelpWindowState>& weak, const std::shared_ptr<tessant::ChildProcess>& child) {
  const std::shared_ptr<HelpWindowState> state = weak.lock();
  // The window's state is gone, so there is nothing to update.
  if (!state) return;
  auto& children = state->children;
  children.erase(std::remove(children.begin(), children.end(), child), children.end());
  if (state->child != child->pid()) return;
  state->child = 0;
  // An agreement already reset by the page's "end" or by a failure gets no "app-closed".
  if (!state->agreement) return;
  SendType(*state, "app-closed");
  state->agreement.reset();
}

}  // namespace

// Takes only a "pub" while an agreement is running and not done; anything else, including a pub
// after it is done, is dropped. A pub the agreement accepts leads to the hand-off chosen by the
// kind of the last "app-start".
void AppSignal(const std::shared_ptr<HelpWindowState>& state, const json::Value& message) {
  if (!state->agreement || state->agreement->done() || message.get("k").asString() != "pub") return;
  std::string error;
  if (!state->agreement->onPeerPub(message, error)) {
    FailHandOff(*state, error);
    return;
  }
  if (state->kind == "term") {
    TerminalHandOff(state);
  } else {
    ScreenHandOff(state);
  }
}

// The detached thread blocks in wait, removes the hand-off file and posts OnChildEnded to the main
// thread. It holds the state only weakly, so a closed window's state can be freed while the
// program still runs.
void WatchViewer(const std::shared_ptr<HelpWindowState>& state, std::shared_ptr<tessant::ChildProcess> child,
                 const std::string& removeAfter) {
  // Set before the thread starts, so that OnChildEnded can compare it with the pid of the program
  // that ended.
  state->child = child->pid();
  state->children.push_back(child);
  std::weak_ptr<HelpWindowState> weak = state;
  auto watch = [weak, child, removeAfter]() {
    child->wait();
    // The console has read the keys or never will.
    if (!removeAfter.empty()) ::unlink(removeAfter.c_str());
    // OnChildEnded touches the state, which belongs to the main thread; the watcher thread only
    // posts it.
    webui::Post([weak, child]() {
      try {
        OnChildEnded(weak, child);
      } catch (const std::exception& e) {
        LogWrite(LogLevel::ERROR, "tessant window: %s", e.what());
      }
    });
  };
  // std::thread throws std::system_error when no thread can be started.
  try {
    std::thread(std::move(watch)).detach();
  } catch (const std::exception& e) {
    // Unwatched, the program could outlive its end unnoticed: end it now.
    child->terminate();
    LogWrite(LogLevel::ERROR, "tessant window: cannot watch the program: %s", e.what());
  }
}

}  // namespace pl::clientui
