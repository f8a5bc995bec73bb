// The connect flow's worker and its posted steps.
#include "clientui/ConnectFlow.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "clientui/App.h"
#include "clientui/ConsoleFlow.h"
#include "clientui/Prompts.h"
#include "clientui/platform/Platform.h"
#include "foundation/Common.h"
#include "lxc/Connect.h"
#include "lxc/Fido2Authenticator.h"
#include "lxc/FlowOutcome.h"
#include "lxc/Keyring.h"
#include "lxc/RdpLaunch.h"
#include "lxc/SessionStore.h"
#include "lxc/StreamStart.h"
#include "lxc/Strings.h"
#include "lxc/TunnelRun.h"

namespace pl::clientui {
namespace {

using pl::json::Value;

std::mutex g_timingsMutex;
ConnectTimings g_timings;  // guarded by g_timingsMutex
std::atomic<uint64_t> g_failureDelaysEnded{0};

// Longer side of a session picture, pixels.
constexpr int kPictureSide = 1280;

// What a flow hands back to the main thread at its end: the session's id
// and, on success, the status text.
struct Outcome : pl::lxc::FlowOutcome {
  std::string id;
  std::string text;
};

// One FreeRDP run as its flow, its exit and its picture thread share it.
// The exit is shown only after the flow's outcome, whichever comes first.
struct RdpRun {
  std::mutex mutex;
  bool ended = false;          // FreeRDP's exit was reported
  bool outcomePosted = false;  // the flow posted its outcome
  bool exitPending = false;    // the exit came first and waits for it
  bool picturing = false;      // a picture is posted and not yet taken
  uint64_t tunnelRelease = 0;  // the App's end ends the tunnel (Workers::onEnd)
};

// The tunnel lives in this process: when the App ends it is stopped, its
// threads joined and its grant given back, before the program goes, instead
// of running on into the exit. Once FreeRDP has exited, that is left to its
// exit handler alone.
void EndTunnelWithTheApp(const App::Handle& h, const std::shared_ptr<pl::lxc::TunnelRun>& tunnelRun,
                         const std::shared_ptr<RdpRun>& run) {
  const uint64_t token = h.workers().onEnd([weak = std::weak_ptr<pl::lxc::TunnelRun>(tunnelRun)] {
    if (const auto held = weak.lock()) held->end();
  });
  std::lock_guard<std::mutex> lock(run->mutex);
  if (run->ended) {
    h.workers().forget(token);
  } else {
    run->tunnelRelease = token;
  }
}

void PostStatus(const App::Handle& h, const std::string& text, const char* tone, bool autoClear) {
  h.post([text, tone, autoClear](App& a) { a.status(text, tone, autoClear); });
}

void PostTile(const App::Handle& h, const std::string& id, const char* state) {
  h.post([id, state](App& a) { a.tile(id, state); });
}

void PostOutcome(const App::Handle& h, const Outcome& o) {
  const int idleMs = ConnectTimingsNow().failedIdleMs;
  h.post([o, idleMs](App& a) {
    a.connectingIds().erase(o.id);
    if (o.ok) {
      a.status(o.text, "ok", true);
      a.sessionsChanged();
      return;
    }
    a.tile(o.id, o.cancelled ? "idle" : "failed");
    a.status(o.message, "danger", true);
    if (!o.cancelled) {
      Value d = Value::Object();
      d.set("text", o.message);
      a.emit("error", std::move(d));
    }
    // Only while the tile still shows this failure: a flow started
    // meanwhile owns it, running or done.
    const std::string id = o.id;
    const uint64_t shown = a.tileChanges(id);
    a.after(idleMs, [id, shown](App& later) {
      if (later.tileChanges(id) == shown) later.tile(id, "idle");
      g_failureDelaysEnded.fetch_add(1);
    });
  });
}

void PostExit(const App::Handle& h, const std::string& id) {
  h.post([id](App& a) {
    // The file may have changed while the remote desktop ran (another
    // program of the user's): the list follows it.
    std::string ignored;
    a.sessionStore()->load(ignored);
    a.tile(id, "idle");
    a.status(pl::lxc::Tr().rdpSessionEndedStatus, "", true);
    a.sessionsChanged();
  });
}

// Pictures FreeRDP's window now and then until its exit is reported or the
// App ends; never looks at the process id once it has been reaped. One
// picture at a time: a main thread slower than the pictures' pace is not
// flooded with them.
void StartPictures(const App::Handle& h, const std::string& id, int pid, std::shared_ptr<RdpRun> run) {
  const ConnectTimings t = ConnectTimingsNow();
  h.workers().start([h, id, pid, run, t] {
    int waitMs = t.firstCaptureMs;
    while (h.workers().pause(waitMs)) {
      {
        std::lock_guard<std::mutex> lock(run->mutex);
        if (run->ended) return;
        // The pace restarts once the last picture is taken.
        if (run->picturing) continue;
        run->picturing = true;
      }
      h.post([id, pid, run](App& a) {
        {
          std::lock_guard<std::mutex> lock(run->mutex);
          if (run->ended) return;
        }
        std::string jpeg;
        std::string error;
        if (platform::WindowToJpeg(pid, kPictureSide, jpeg, error) && a.storeThumb(id, jpeg, error)) {
          a.sessionsChanged();
        } else if (!error.empty()) {
          pl::LogWrite(pl::LogLevel::DEBUG, "tile picture of %s skipped: %s", id.c_str(), error.c_str());
        }
        std::lock_guard<std::mutex> lock(run->mutex);
        run->picturing = false;
      });
      waitMs = t.captureEveryMs;
    }
  });
}

std::string SuccessText(const pl::lxc::ConnectResult& r) {
  const pl::lxc::Strings& tr = pl::lxc::Tr();
  const std::string dot = "  \u00B7  ";
  std::string text = tr.rdpSessionOpenStatus;
  if (r.auth.grantSeconds > 0) {
    text += dot + tr.accessOpenForLabel + " " + std::to_string(r.auth.grantSeconds) + " s";
  }
  const pl::cloud::TunnelTicket& t = r.auth.tunnel;
  if (!t.id.empty() && !t.secret.empty() && !t.host.empty()) text += dot + tr.viaCloudLabel;
  if (r.gate.exposureKnown && r.gate.exposed) text += dot + tr.rdpOpenWarning;
  return text;
}

Outcome Failed(const std::string& id, const std::string& message, bool cancelled) {
  Outcome o;
  o.id = id;
  o.message = message;
  o.cancelled = cancelled;
  return o;
}

Outcome StreamPath(const App::Handle& h, pl::lxc::SessionStore& store, pl::lxc::Authenticator& key,
                   const pl::lxc::Session& s) {
  pl::lxc::StreamOptions options;
  options.bias = s.streamBias;
  options.automatic = s.streamAuto;
  options.audio = s.streamAudio;
  options.microphone = s.streamMicrophone;
  options.fullscreen = s.fullscreen;
  options.captureMouse = s.streamCaptureMouse;
  options.wait = false;
  options.shared = true;
  options.role = "lead";
  const pl::lxc::StreamStartResult r =
      pl::lxc::StartStream(store, key, s, options, [&h](const std::string& text) { PostStatus(h, text, "accent", false); });
  if (!r.ok) return Failed(s.id, r.message, r.cancelled);
  PostTile(h, s.id, "connected");
  const std::string id = s.id;
  h.after(ConnectTimingsNow().streamIdleMs, [id](App& a) { a.tile(id, "idle"); });
  Outcome o;
  o.id = s.id;
  o.ok = true;
  o.text = pl::lxc::Tr().streamStartingStatus;
  return o;
}

Outcome ConsolePath(const App::Handle& h, pl::lxc::SessionStore& store, pl::lxc::Authenticator& key,
                    pl::lxc::ConnectRequest& request) {
  const pl::lxc::Session& s = request.session;
  request.launchClient = false;
  const pl::lxc::ConnectResult r = pl::lxc::Connect(store, key, request);
  if (!r.ok) return Failed(s.id, r.message, r.cancelled);
  // Posted before the outcome, so the console starts before "Connected" shows.
  h.post([s, user = ConsoleUser(s)](App& a) { LaunchConsole(a, s, user); });
  Outcome o;
  o.id = s.id;
  o.ok = true;
  o.text = pl::lxc::Tr().connectedStatus;
  return o;
}

// Posts its own outcome: FreeRDP's exit must follow it.
void RdpPath(const App::Handle& h, pl::lxc::SessionStore& store, pl::lxc::Authenticator& key,
             pl::lxc::ConnectRequest& request) {
  const pl::lxc::Session& s = request.session;
  const pl::lxc::Strings& tr = pl::lxc::Tr();
  // Without FreeRDP no prompt: Connect says it is missing before the gate is asked.
  std::string why;
  const pl::lxc::keyring::Outcome saved = pl::lxc::keyring::Read(s.id, request.password, &why);
  if (saved != pl::lxc::keyring::Outcome::kFound && !pl::lxc::FindFreeRdp().path.empty()) {
    // A saved password the locked keyring keeps is asked for this time
    // only, saying why: nothing is written over it.
    std::string prompt = tr.passwordLabel + " (" + s.username + "@" + s.host + ")";
    if (why == pl::lxc::keyring::kLockedReason) prompt = tr.keyringLockedNotice + " " + prompt;
    if (!AskSecret(h, tr.passwordLabel, prompt, request.password)) {
      PostOutcome(h, Failed(s.id, tr.fidoCancelled, true));
      return;
    }
  }
  PostTile(h, s.id, "connecting");

  auto run = std::make_shared<RdpRun>();
  const std::string id = s.id;
  request.onExit = [h, id, run](int) {
    bool show = false;
    uint64_t tunnelRelease = 0;
    {
      std::lock_guard<std::mutex> lock(run->mutex);
      run->ended = true;
      show = run->outcomePosted;
      run->exitPending = !show;
      tunnelRelease = std::exchange(run->tunnelRelease, 0);
    }
    if (tunnelRelease != 0) h.workers().forget(tunnelRelease);
    if (show) PostExit(h, id);
  };
  const pl::lxc::ConnectResult r = pl::lxc::Connect(store, key, request);
  if (r.tunnelRun) EndTunnelWithTheApp(h, r.tunnelRun, run);
  Outcome o;
  if (r.ok) {
    if (r.pid > 0) StartPictures(h, id, r.pid, run);
    PostTile(h, id, "connected");
    o.id = id;
    o.ok = true;
    o.text = SuccessText(r);
  } else {
    o = Failed(id, r.message, r.cancelled);
  }
  PostOutcome(h, o);
  bool exitPending = false;
  {
    std::lock_guard<std::mutex> lock(run->mutex);
    run->outcomePosted = true;
    exitPending = run->exitPending;
  }
  if (exitPending) PostExit(h, id);
}

void RunFlow(const App::Handle& h, const std::shared_ptr<pl::lxc::SessionStore>& store, const pl::lxc::Session& s,
             bool console) {
  const std::shared_ptr<pl::lxc::Fido2Authenticator> key = MakeKey(h);
  if (s.protocol == "stream" && !console) {
    PostOutcome(h, StreamPath(h, *store, *key, s));
    return;
  }
  pl::lxc::ConnectRequest request;
  request.session = s;
  request.onStatus = [h](const std::string& text) { PostStatus(h, text, "accent", false); };
  if (console) {
    PostOutcome(h, ConsolePath(h, *store, *key, request));
  } else {
    RdpPath(h, *store, *key, request);
  }
}

}  // namespace

ConnectTimings ConnectTimingsNow() {
  std::lock_guard<std::mutex> lock(g_timingsMutex);
  return g_timings;
}

void SetConnectTimingsForTesting(const ConnectTimings& timings) {
  std::lock_guard<std::mutex> lock(g_timingsMutex);
  g_timings = timings;
}

uint64_t FailureDelaysEndedForTesting() { return g_failureDelaysEnded.load(); }

std::string ConsoleUser(const pl::lxc::Session& s) {
  if (!s.domain.empty() || s.username.find_first_of("\\@") != std::string::npos) return {};
  return s.username;
}

void App::connect(const std::string& id, bool console) {
  pl::lxc::Session s;
  if (connectingIds_.count(id) != 0 || !sessions_->get(id, s)) return;
  connectingIds_.insert(id);
  const pl::lxc::Strings& tr = pl::lxc::Tr();
  tile(id, s.fidoRequired ? "authorising" : "connecting");
  status(s.fidoRequired ? tr.askingGateStatus : tr.portOpenStatus, "accent", false);
  const bool consolePath = console || s.protocol == "console";
  link_->workers->start([h = handle(), store = sessions_, s, consolePath] {
    try {
      RunFlow(h, store, s, consolePath);
    } catch (const std::exception& e) {
      pl::LogWrite(pl::LogLevel::ERROR, "connect flow of %s: %s", s.id.c_str(), e.what());
      PostOutcome(h, Failed(s.id, e.what(), false));
    }
  });
}

}  // namespace pl::clientui
