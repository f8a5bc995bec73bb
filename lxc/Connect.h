// The RDP connect flow for one saved session: when the session requires a
// key, the gate on the target is greeted, a grant is obtained with the
// security key or a one-time code, and a cloud tunnel is opened when the
// grant carries a ticket; the connection is recorded in the session store
// and FreeRDP starts with the password on its standard input. When FreeRDP
// ends, its waiting thread stops the tunnel, revokes the grant and reports
// the exit code.
//
// Connect blocks its caller (a worker thread) and calls onStatus there;
// onExit runs later on the detached thread that waited for FreeRDP, so it
// must hand its work to its own thread. Once the calling thread's end signal
// (pl::EndSignal::Current) has fired, the flow's gate calls stop, and
// nothing more is recorded or started: a grant already obtained is revoked
// and the result is cancelled. A tunnel is owned jointly by the flow during
// the launch and by the exit handler and the result (TunnelRun) afterwards.
// The records are plain values owned by the caller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Secret.h"
#include "lxc/Authenticator.h"
#include "lxc/FlowOutcome.h"
#include "lxc/GateAuthorization.h"
#include "lxc/GateHello.h"
#include "lxc/GateTransport.h"
#include "lxc/SessionStore.h"
#include "lxc/TunnelRun.h"

namespace pl::lxc {

// The gate port of a session that names none.
inline constexpr uint16_t kDefaultGatePort = 7440;

struct ConnectRequest {
  Session session;
  // The RDP password.
  pl::SecretString password;
  // Start FreeRDP; false opens the gate only (console sessions).
  bool launchClient = true;
  // Further FreeRDP arguments, after the built ones.
  std::vector<std::string> extraArgs;
  // Progress text for the user; may be empty.
  std::function<void(const std::string&)> onStatus;
  // Called once with FreeRDP's exit code when it ends; may be empty.
  std::function<void(int)> onExit;
};

// ok: the gate is open (or no key was required) and, when asked, FreeRDP runs.
struct ConnectResult : FlowOutcome {
  AuthResult auth;
  GateInfo gate;
  // FreeRDP's process id; 0 when it was not started.
  int pid = 0;
  // The tunnel carrying FreeRDP's connection, with its grant, when one was
  // started and FreeRDP runs; null otherwise. Shared with the exit handler,
  // which ends it when FreeRDP ends; a client that ends first ends it then.
  std::shared_ptr<TunnelRun> tunnelRun;
};

ConnectResult Connect(SessionStore& store, Authenticator& authenticator, const ConnectRequest& request);

// The session's gate host (its host when none is named), gate port (7440
// when 0) and pinned thumbprint.
Endpoint GateEndpointFor(const Session& session);

// The directory of FreeRDP's log files (the client data directory); empty
// when that directory is refused.
std::string ClientLogDir();

// The FreeRDP log file of a session: ClientLogDir() + "/freerdp-" + the
// session id made fit for a file name + ".log"; empty without a directory.
std::string FreeRdpLogPath(const Session& session);

// Makes `outcome` that of a flow cut short because the client is ending:
// not ok, cancelled, with a text that claims no error.
void SetEnded(FlowOutcome& outcome);

}  // namespace pl::lxc
