/*
 * Ends the run once, in order: reads the tunnel's last error before stopping it, stops the tunnel,
 * logs that error if there was one, then revokes the gate's grant.
 */
#include "lxc/TunnelRun.h"

#include <string>
#include <utility>

#include "cloud/TunnelClient.h"
#include "foundation/Common.h"
#include "lxc/GateAuthorization.h"

namespace pl::lxc {

TunnelRun::TunnelRun(const Endpoint& gate, std::shared_ptr<pl::cloud::TunnelClient> tunnel)
    : gate_(gate), tunnel_(std::move(tunnel)) {}

void TunnelRun::end() {
  // call_once runs the body a single time; a concurrent caller waits for it to finish, and a later
  // caller returns at once.
  std::call_once(ended_, [this] {
    const std::string error = tunnel_->lastError();
    tunnel_->stop();
    if (!error.empty()) LogWrite(LogLevel::WARN, "cloud tunnel ended with: %s", LogSafeText(error).c_str());
    RevokeGrant(gate_);
  });
}

}  // namespace pl::lxc
