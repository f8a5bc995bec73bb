// Starting a screen stream for a saved session: the viewer program is found,
// the gate is asked whether it offers the stream, a grant with a stream token
// is obtained, a key pair and a free UDP port are made, the gate opens the
// stream, the session keys are agreed with the host's key, and the viewer
// starts with its launch parameters as JSON on its standard input. The
// viewer then runs the stream itself.
//
// StartStream blocks its caller (a worker thread) for the gate calls, the key
// operation and prompts, and with `wait` for the whole stream; it calls its
// callbacks synchronously on that thread. Once the calling thread's end
// signal (pl::EndSignal::Current) has fired, its gate calls stop and no
// viewer starts: the result is cancelled. Without `wait` one detached thread
// reaps the viewer when it ends. The records are plain values owned by the
// caller.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lxc/Authenticator.h"
#include "lxc/FlowOutcome.h"
#include "lxc/GateAuthorization.h"
#include "lxc/GateStreamOpen.h"
#include "lxc/SessionStore.h"

namespace pl::lxc {

struct StreamOptions {
  int bias = 50;
  bool automatic = true;
  bool audio = true;
  bool microphone = false;
  bool fullscreen = false;
  bool captureMouse = false;
  // Appended after "session" and "-" on the viewer's command line.
  std::vector<std::string> extraArgs;
  // Wait for the viewer to end, then revoke the grant.
  bool wait = false;
  // Let further viewers join the stream.
  bool shared = true;
  // "lead" or "watch".
  std::string role = "lead";
  // Called with the reply of the stream opening; may be empty.
  std::function<void(const StreamOpenResult&)> onOpened;
};

// ok: the stream opened and the viewer started.
struct StreamStartResult : FlowOutcome {
  // The grant as far as authorization filled it, without its stream token
  // (moved into the opening request and wiped there).
  AuthResult auth;
  // The viewer's process id; 0 when none was started.
  int pid = 0;
  // With `wait`: the viewer's exit status, 128 when a signal ended it; -1
  // otherwise (or when the wait failed).
  int exitCode = -1;
  // Duration of the stream opening, ms; 0 when it did not succeed.
  int openMs = 0;
};

// "pellora-viewer" in the program's own directory, else in /usr/bin, else in
// /usr/local/bin, the first that is executable; empty when none is.
std::string ViewerPath();

StreamStartResult StartStream(SessionStore& store, Authenticator& authenticator, const Session& session,
                              const StreamOptions& options, const std::function<void(const std::string&)>& onStatus);

}  // namespace pl::lxc
