// FreeRDP's connection through a cloud tunnel: the tunnel, which lives in
// this process, and the gate's grant that opened the way. Both end
// together, once: when FreeRDP exits, or sooner when the client itself
// ends, as nothing reaches FreeRDP through the tunnel once this process has
// gone and the grant would stay open for nothing.
//
// Shared (std::shared_ptr) by the exit handler of FreeRDP's launch and the
// connect result. end() may be called from any thread and more than once;
// a call while another runs returns when that one has finished.
#pragma once

#include <memory>
#include <mutex>

#include "lxc/GateTransport.h"

namespace pl::cloud {
class TunnelClient;
}  // namespace pl::cloud

namespace pl::lxc {

class TunnelRun {
 public:
  // `tunnel` is started and not null; `gate` granted the access.
  TunnelRun(const Endpoint& gate, std::shared_ptr<pl::cloud::TunnelClient> tunnel);
  TunnelRun(const TunnelRun&) = delete;
  TunnelRun& operator=(const TunnelRun&) = delete;

  // Stops the tunnel (logging the error it ended with, if any) and revokes
  // the grant: a call to the gate that no end signal cuts short, at most
  // 5 s.
  void end();
  pl::cloud::TunnelClient& tunnel() const { return *tunnel_; }

 private:
  std::once_flag ended_;
  const Endpoint gate_;
  const std::shared_ptr<pl::cloud::TunnelClient> tunnel_;
};

}  // namespace pl::lxc
