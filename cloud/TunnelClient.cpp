#include "cloud/TunnelClient.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "cloud/Initiator.h"
#include "cloud/TunnelRelay.h"
#include "foundation/Clock.h"
#include "foundation/Common.h"

namespace pl::cloud {

namespace {

constexpr const char* kLocalHost = "127.0.0.1";
// How often the accepting thread looks for ended connections once the port
// takes no more; a stop ends the wait sooner.
constexpr int kReapMs = 250;
constexpr size_t kHandshakeRead = 1024;

std::atomic<int> g_failThreadStarts{0};

// The tunnel whose accepting thread this is, so stop() can tell that it runs
// on that very thread.
thread_local const TunnelClient* t_acceptingTunnel = nullptr;

template <typename F>
std::thread StartThread(F&& body) {
  int left = g_failThreadStarts.load();
  while (left > 0) {
    if (g_failThreadStarts.compare_exchange_weak(left, left - 1))
      throw std::system_error(EAGAIN, std::generic_category(), "thread creation refused by test hook");
  }
  return std::thread(std::forward<F>(body));
}

}  // namespace

void FailTunnelThreadStartsForTesting(int count) { g_failThreadStarts.store(count); }

struct TunnelClient::Pipe {
  uint32_t id = 0;
  TcpSocket local;
  TcpSocket hub;
  RecordChannel channel;
  std::atomic<bool> done{false};
  uint64_t bytesUp = 0;
  uint64_t bytesDown = 0;
  std::thread thread;  // last
};

TunnelClient::Options TunnelClient::OptionsForTicket(int64_t expiresAt) {
  Options options;
  options.connectTimeoutMs = 10000;
  options.lifetimeMs = 60000;
  const int64_t now = pl::UnixNow();
  if (expiresAt > now) {
    // Clamped in 64 bits before narrowing: a far expiry cannot overflow.
    const int64_t seconds = std::min<int64_t>(expiresAt - now, 600);
    options.lifetimeMs = static_cast<int>(std::clamp<int64_t>(seconds * 1000, 60000, 600000));
  }
  return options;
}

TunnelClient::TunnelClient() = default;

TunnelClient::~TunnelClient() { stop(); }

bool TunnelClient::start(const std::string& hubHost, uint16_t hubPort, const std::vector<uint8_t>& id,
                         std::span<const uint8_t> secret, std::string& error) {
  return start(hubHost, hubPort, id, secret, Options{}, error);
}

bool TunnelClient::start(const std::string& hubHost, uint16_t hubPort, const std::vector<uint8_t>& id,
                         std::span<const uint8_t> secret, const Options& options, std::string& error) {
  pl::MutexLock once(startMutex_);  // concurrent starts: one wins, the other sees "already started"
  if (started_.load()) {
    error = "already started";
    return false;
  }
  if (id.size() != 16 || secret.size() != 32) {
    error = "malformed tunnel ticket";
    return false;
  }
  if (hubHost.empty() || hubPort == 0) {
    error = "no hub address";
    return false;
  }
  if (!listener_.listen(kLocalHost, 0, error)) return false;
  const uint16_t port = listener_.localPort();
  if (port == 0) {
    listener_.close();
    error = "cannot read the listener's port";
    return false;
  }
  started_ = true;
  options_ = options;
  hubHost_ = hubHost;
  hubPort_ = hubPort;
  id_ = id;
  secret_.assign(secret);
  localPort_ = port;
  pl::LogWrite(pl::LogLevel::INFO, "cloud tunnel: listening on 127.0.0.1:%u for %s:%u (%d s, up to %d connections)",
               static_cast<unsigned>(port), LogSafeText(hubHost_, 256).c_str(), static_cast<unsigned>(hubPort_),
               options_.lifetimeMs / 1000, kMaxConnections);
  try {
    // Under joinMutex_: the thread may reach stop() (through onFinished)
    // before this assignment is done.
    pl::MutexLock join(joinMutex_);
    acceptThread_ = StartThread([this] { run(); });
  } catch (const std::system_error& e) {
    // Leave the tunnel stopped, not half-started: no port, no secret.
    stopping_ = true;
    {
      pl::MutexLock lock(mutex_);
      listener_.close();
    }
    localPort_ = 0;
    secret_.clear();
    error = std::string("cannot start the tunnel thread: ") + e.what();
    pl::LogWrite(pl::LogLevel::ERROR, "cloud tunnel: %s", error.c_str());
    return false;
  }
  return true;
}

void TunnelClient::stop() {
  if (!started_.load()) return;
  stopping_ = true;
  stopSignal_.fire();
  {
    pl::MutexLock lock(mutex_);
    listener_.shutdownBoth();
    for (auto& pipe : pipes_) {
      pipe->local.shutdownBoth();
      pipe->hub.shutdownBoth();
    }
  }
  if (t_acceptingTunnel == this) {
    // On the accepting thread itself (from onFinished, or its last owner let
    // go there): it cannot join itself, so it lets go of the thread object,
    // unless another thread's stop has already taken it to join.
    pl::MutexLock join(joinMutex_);
    if (acceptThread_.joinable()) acceptThread_.detach();
    return;
  }
  // The thread object is taken out under the lock and joined outside it, so
  // the accepting thread can still take the lock in the branch above.
  std::thread thread;
  {
    pl::MutexLock join(joinMutex_);
    thread = std::move(acceptThread_);
  }
  if (thread.joinable()) thread.join();
}

size_t TunnelClient::connectionsLive() const {
  pl::MutexLock lock(mutex_);
  size_t live = 0;
  for (const auto& pipe : pipes_)
    if (!pipe->done.load()) ++live;
  return live;
}

std::string TunnelClient::lastError() const {
  pl::MutexLock lock(mutex_);
  return firstError_;
}

void TunnelClient::fail(const std::string& text) {
  pl::MutexLock lock(mutex_);
  if (firstError_.empty()) firstError_ = text;
}

void TunnelClient::run() {
  t_acceptingTunnel = this;
  const int64_t deadline = NowMs() + options_.lifetimeMs;
  while (!stopping_.load()) {
    const int64_t remaining = deadline - NowMs();
    if (remaining <= 0) {
      pl::MutexLock lock(mutex_);
      listener_.close();
      pl::LogWrite(pl::LogLevel::INFO,
                   "cloud tunnel: the ticket's lifetime is over; the local port %u takes no new connections",
                   static_cast<unsigned>(localPort_.load()));
      break;
    }
    const int ready = listener_.waitReadable(static_cast<int>(remaining), &stopSignal_);
    if (ready < 0) {
      if (errno != ECANCELED) fail("local listener: wait: " + LastSocketError());
      break;
    }
    if (ready == 0) continue;
    TcpSocket accepted;
    std::string error;
    if (listener_.accept(accepted, 0, error)) {
      pl::MutexLock lock(mutex_);
      if (stopping_.load()) {
        accepted.close();
        break;
      }
      reapPipes();
      if (connections_.load() < static_cast<size_t>(kMaxConnections)) {
        auto pipe = std::make_unique<Pipe>();
        pipe->id = static_cast<uint32_t>(connections_.fetch_add(1) + 1);
        pipe->local = std::move(accepted);
        const std::string peer = pipe->local.peerAddress();
        pl::LogWrite(pl::LogLevel::INFO, "cloud tunnel: connection %d from %s", static_cast<int>(pipe->id),
                     peer.c_str());
        Pipe* raw = pipe.get();
        try {
          pipe->thread = StartThread([this, raw] { runPipe(raw); });
          pipes_.push_back(std::move(pipe));
        } catch (const std::system_error& e) {
          // The connection is dropped (closed with `pipe`); its slot stays used.
          pl::LogWrite(pl::LogLevel::WARN, "cloud tunnel: cannot start a thread for connection %d: %s",
                       static_cast<int>(raw->id), e.what());
          if (firstError_.empty()) firstError_ = std::string("cannot start a connection thread: ") + e.what();
        }
      } else {
        const std::string peer = accepted.peerAddress();
        pl::LogWrite(pl::LogLevel::WARN,
                     "cloud tunnel: connection from %s refused - the ticket allows %d and all were used", peer.c_str(),
                     kMaxConnections);
        accepted.close();
      }
      continue;
    }
    if (!error.empty()) {
      if (!stopping_.load()) fail("local listener: " + error);
      break;
    }
  }
  if (connections_.load() == 0 && !stopping_.load()) fail("nothing connected to the local port in time");

  // Connections already relaying outlive the lifetime; wait for them.
  for (;;) {
    bool remain = false;
    {
      pl::MutexLock lock(mutex_);
      reapPipes();
      remain = !pipes_.empty();
    }
    if (!remain || stopping_.load()) break;
    // A stop ends the wait at once, and the check above then sees it.
    (void)pl::PollUnlessEnded(nullptr, 0, kReapMs, &stopSignal_);
  }
  finish();
}

void TunnelClient::reapPipes() {
  for (auto it = pipes_.begin(); it != pipes_.end();) {
    if ((*it)->done.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = pipes_.erase(it);
    } else {
      ++it;
    }
  }
}

void TunnelClient::finish() {
  std::vector<std::unique_ptr<Pipe>> taken;
  {
    pl::MutexLock lock(mutex_);
    listener_.close();
    taken.swap(pipes_);
    for (auto& pipe : taken) {
      pipe->local.shutdownBoth();
      pipe->hub.shutdownBoth();
    }
  }
  for (auto& pipe : taken)
    if (pipe->thread.joinable()) pipe->thread.join();
  taken.clear();

  // Logged once every pipe has ended: a pipe adds its bytes to the totals
  // only then, so a line written before the joins (after a stop) missed them.
  const std::string error = LogSafeText(lastError());
  const unsigned long long up = bytesUp_.load();
  const unsigned long long down = bytesDown_.load();
  if (!error.empty()) {
    pl::LogWrite(pl::LogLevel::WARN, "cloud tunnel: %s (%zu connection(s), %llu bytes up, %llu down)", error.c_str(),
                 connections_.load(), up, down);
  } else {
    pl::LogWrite(pl::LogLevel::INFO, "cloud tunnel: closed after %zu connection(s) (%llu bytes up, %llu down)",
                 connections_.load(), up, down);
  }
  secret_.clear();
  // The callback may release the last owner, which destroys this object:
  // take it out first and touch no member afterwards.
  std::function<void()> callback = std::move(onFinished);
  onFinished = nullptr;
  t_acceptingTunnel = nullptr;
  if (callback) {
    t_acceptingTunnel = this;
    callback();
    t_acceptingTunnel = nullptr;
  }
}

void TunnelClient::runPipe(Pipe* pipe) {
  std::vector<uint8_t> leftover;
  if (connectHub(*pipe) && handshake(*pipe, leftover)) {
    TunnelRelay relay(pipe->local, pipe->hub, pipe->channel, stopping_);
    relay.run(leftover);
    if (!relay.error().empty()) fail(relay.error());
    pipe->bytesUp = relay.bytesUp();
    pipe->bytesDown = relay.bytesDown();
  }
  {
    pl::MutexLock lock(mutex_);
    pipe->local.close();
    pipe->hub.close();
  }
  bytesUp_ += pipe->bytesUp;
  bytesDown_ += pipe->bytesDown;
  pl::LogWrite(pl::LogLevel::INFO, "cloud tunnel: connection %d closed (%llu bytes up, %llu down)",
               static_cast<int>(pipe->id), static_cast<unsigned long long>(pipe->bytesUp),
               static_cast<unsigned long long>(pipe->bytesDown));
  pipe->done = true;
}

bool TunnelClient::connectHub(Pipe& pipe) {
  TcpSocket socket;
  std::string error;
  // The stop signal ends a connect still waiting for the hub's answer; the
  // socket is not in the pipe yet, so the stop cannot shut it down.
  if (!socket.connect(hubHost_, hubPort_, options_.connectTimeoutMs, error, &stopSignal_)) {
    fail(stopSignal_.fired() ? "stopped"
                             : "cannot reach the hub " + hubHost_ + ":" + std::to_string(hubPort_) + ": " + error);
    return false;
  }
  {
    pl::MutexLock lock(mutex_);
    if (stopping_.load()) {
      if (firstError_.empty()) firstError_ = "stopped";
      socket.close();
      return false;
    }
    pipe.hub = std::move(socket);
  }
  return true;
}

bool TunnelClient::handshake(Pipe& pipe, std::vector<uint8_t>& leftover) {
  Initiator initiator;
  std::vector<uint8_t> hello;
  std::string error;
  if (!initiator.begin(kKindTunnelClient, id_, secret_.view(), hello, error)) {
    fail("handshake: " + error);
    return false;
  }
  if (!pipe.hub.sendAll(hello.data(), hello.size())) {
    fail(stopping_.load() ? "stopped" : "handshake: the hub closed the connection");
    return false;
  }
  std::vector<uint8_t> received;
  received.reserve(kServerHelloSize + kHandshakeRead);
  uint8_t buffer[kHandshakeRead];
  const int64_t deadline = NowMs() + options_.handshakeTimeoutMs;
  while (received.size() < kServerHelloSize) {
    const int64_t remaining = deadline - NowMs();
    if (remaining <= 0) {
      fail("handshake: the hub did not answer in time");
      return false;
    }
    const int ready = pipe.hub.waitReadable(static_cast<int>(remaining), &stopSignal_);
    if (ready < 0) {
      fail(errno == ECANCELED ? std::string("stopped") : "handshake: " + LastSocketError());
      return false;
    }
    if (ready == 0) continue;
    size_t n = 0;
    const IoResult read = pipe.hub.recv(buffer, sizeof buffer, n);
    if (read == IoResult::kWouldBlock) continue;
    if (read != IoResult::kDone && stopping_.load()) {
      // Our own stop shut the socket down; the hub refused nothing.
      fail("stopped");
      return false;
    }
    if (read != IoResult::kDone) {
      pl::LogWrite(pl::LogLevel::WARN, "cloud tunnel: connection %d: the hub refused the ticket",
                   static_cast<int>(pipe.id));
      fail("handshake: the hub refused the ticket");
      return false;
    }
    received.insert(received.end(), buffer, buffer + n);
  }
  std::vector<uint8_t> finishMessage;
  HandshakeResult result;
  if (!initiator.finish(received.data(), finishMessage, result, error)) {
    fail("handshake: " + error);
    return false;
  }
  if (!pipe.hub.sendAll(finishMessage.data(), finishMessage.size())) {
    fail(stopping_.load() ? "stopped" : "handshake: the hub closed the connection");
    return false;
  }
  if (!pipe.channel.init(result, false, error)) {
    fail("record layer: " + error);
    return false;
  }
  leftover.assign(received.begin() + kServerHelloSize, received.end());
  const std::string peer = pipe.hub.peerAddress();
  pl::LogWrite(pl::LogLevel::INFO, "cloud tunnel: connection %d established with %s", static_cast<int>(pipe.id),
               peer.c_str());
  return true;
}

}  // namespace pl::cloud
