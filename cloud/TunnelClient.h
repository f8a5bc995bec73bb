// Turns a gate's tunnel ticket into a local TCP port on 127.0.0.1: every
// connection made there (at most four over the tunnel's life) is carried to
// the relay hub over its own TCP connection, authenticated by the relay
// handshake and protected by the record channel. The bytes are not looked at.
//
// Owned jointly (std::shared_ptr) by the connect flow and the RDP client's
// exit handler; not copyable. start, stop, lastError, connectionsLive and the
// destructor may be called from any thread. Internally one accepting thread
// and one thread per relayed connection. A stop ends each of their waits at
// once: accepting, the connect to the hub, the handshake and the wait for
// live connections poll the tunnel's stop signal beside their sockets, and
// the relaying wakes when the stop shuts its sockets down. One mutex guards
// the pipe list, every socket close and shutdown, the hub-socket hand-over
// and the first error; flags and counters are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "cloud/RecordChannel.h"
#include "cloud/TcpSocket.h"
#include "foundation/EndSignal.h"
#include "foundation/Mutex.h"
#include "foundation/Secret.h"

namespace pl::cloud {

class TunnelClient {
 public:
  struct Options {
    int lifetimeMs = 60000;          // the local port takes new connections this long
    int connectTimeoutMs = 10000;    // bound on each TCP connect to the hub
    int handshakeTimeoutMs = 10000;  // the hub must answer the ClientHello within this
  };

  // Connections one ticket may carry over the tunnel's whole life.
  static constexpr int kMaxConnections = 4;

  // lifetimeMs = time left until expiresAt, clamped to 60 s..600 s (60 s for
  // no expiry or one in the past); connectTimeoutMs and handshakeTimeoutMs
  // = 10 s.
  static Options OptionsForTicket(int64_t expiresAt);

  // Throws pl::Error when the system gives no descriptor for the stop
  // signal.
  TunnelClient();
  ~TunnelClient();
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  // Listens on 127.0.0.1 (ephemeral port, see localPort) and starts the
  // accepting thread. A tunnel starts at most once: a second call fails with
  // "already started", also after stop. Other texts: "malformed tunnel
  // ticket", "no hub address", the listener's text, "cannot read the
  // listener's port", "cannot start the tunnel thread: ..." (the tunnel is
  // then stopped and its secret wiped). Records no error.
  bool start(const std::string& hubHost, uint16_t hubPort, const std::vector<uint8_t>& id,
             std::span<const uint8_t> secret, const Options& options, std::string& error);
  bool start(const std::string& hubHost, uint16_t hubPort, const std::vector<uint8_t>& id,
             std::span<const uint8_t> secret, std::string& error);

  // Stops a started tunnel and waits for its accepting thread (which joins
  // the connection threads); whatever each connection was doing (connecting
  // to the hub, the handshake, relaying) ends at once, with "stopped"
  // recorded for one still setting up. Safe more than once, from any thread,
  // also from onFinished. When two threads stop at once, the one that does
  // not join may return before the accepting thread has ended.
  void stop();

  // The listener's port; 0 until start succeeds.
  uint16_t localPort() const { return localPort_.load(); }
  // Relayed connections whose thread has not finished yet.
  size_t connectionsLive() const;
  // The first error recorded; empty when nothing failed.
  std::string lastError() const;
  // Records `text` unless an error is already recorded.
  void fail(const std::string& text);

  size_t connections() const { return connections_.load(); }
  uint64_t bytesUp() const { return bytesUp_.load(); }
  uint64_t bytesDown() const { return bytesDown_.load(); }

  // Called once on the accepting thread when the tunnel has finished. Set it
  // before start; it may drop the last reference to the tunnel.
  std::function<void()> onFinished;

 private:
  struct Pipe;

  void run();
  void runPipe(Pipe* pipe);
  bool connectHub(Pipe& pipe);
  bool handshake(Pipe& pipe, std::vector<uint8_t>& leftover);
  void reapPipes() PL_REQUIRES(mutex_);
  void finish();

  Options options_;
  std::string hubHost_;
  uint16_t hubPort_ = 0;
  std::vector<uint8_t> id_;
  pl::SecretBytes secret_;  // wiped when the tunnel finishes
  TcpSocket listener_;
  std::atomic<uint16_t> localPort_{0};
  // Also held to close or shut down the listener and the pipes' sockets, so
  // a stop never meets a socket half closed.
  mutable pl::Mutex mutex_;
  std::vector<std::unique_ptr<Pipe>> pipes_ PL_GUARDED_BY(mutex_);
  std::string firstError_ PL_GUARDED_BY(mutex_);
  pl::Mutex startMutex_;  // serialises start
  pl::Mutex joinMutex_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  // Fired by stop right after stopping_ is set: the waits of the tunnel's
  // threads poll it, so they end at once instead of running out their time.
  pl::EndSignal stopSignal_;
  std::atomic<size_t> connections_{0};
  std::atomic<uint64_t> bytesUp_{0};
  std::atomic<uint64_t> bytesDown_{0};
  // Last: joined before the state it uses goes away. Guarded between start
  // and the stops.
  std::thread acceptThread_ PL_GUARDED_BY(joinMutex_);
};

// Test hook: the next `count` thread creations of tunnel clients fail as if
// the system had no room for another thread.
void FailTunnelThreadStartsForTesting(int count);

}  // namespace pl::cloud
