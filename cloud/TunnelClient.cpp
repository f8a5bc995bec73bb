#include "cloud/TunnelClient.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "cloud/Initiator.h"
#include "foundation/Clock.h"
#include "foundation/Common.h"

namespace pl::cloud {

namespace {

constexpr const char* kLocalHost = "127.0.0.1";
constexpr int kPollMs = 250;
constexpr size_t kHandshakeRead = 1024;
// Relay reads take at most 64 KiB: from the application straight into four
// record slots, from the hub into one buffer where the records are opened.
constexpr size_t kRelayRead = 65536;
constexpr int kSlotsPerRead = static_cast<int>(kRelayRead / kMaxRecordPayload);
// Queued bytes per direction above which the pipe stops reading the side
// that feeds them, until the other side has taken them.
constexpr size_t kQueueHigh = 8 * kRelayRead;
// Reads in a row before the pump polls again.
constexpr int kReadRounds = 8;
// Records opened in place in one hub read that are sent from there.
constexpr int kMaxViews = 16;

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

// Bytes waiting for one socket: [head, tail) of a buffer allocated once
// (never zero-filled), so a full pipe allocates nothing per read.
class SendQueue {
 public:
  explicit SendQueue(size_t capacity) : bytes_(new uint8_t[capacity]), capacity_(capacity) {}

  size_t pending() const { return tail_ - head_; }
  const uint8_t* data() const { return bytes_.get() + head_; }
  // Room for `size` more bytes behind the pending ones (pending plus size
  // must fit the capacity); the pending bytes move to the front only when
  // the room is not there otherwise.
  uint8_t* space(size_t size) {
    if (capacity_ - tail_ < size) {
      std::memmove(bytes_.get(), bytes_.get() + head_, pending());
      tail_ -= head_;
      head_ = 0;
    }
    return bytes_.get() + tail_;
  }
  void commit(size_t size) { tail_ += size; }
  void append(const uint8_t* data, size_t size) {
    std::memcpy(space(size), data, size);
    commit(size);
  }
  void consume(size_t size) {
    head_ += size;
    if (head_ == tail_) head_ = tail_ = 0;
  }
  // Sends what it can without waiting; false when the socket cannot be
  // written to any more. `sent` receives the bytes taken.
  bool flush(TcpSocket& socket, size_t& sent) {
    sent = 0;
    if (pending() == 0) return true;
    const long n = socket.sendSome(data(), pending());
    if (n < 0) return false;
    sent = static_cast<size_t>(n);
    consume(sent);
    return true;
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_;
  size_t head_ = 0;
  size_t tail_ = 0;
};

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
  std::lock_guard<std::mutex> once(startMutex_);  // concurrent starts: one wins, the other sees "already started"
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
    std::lock_guard<std::mutex> join(joinMutex_);
    acceptThread_ = StartThread([this] { run(); });
  } catch (const std::system_error& e) {
    // Leave the tunnel stopped, not half-started: no port, no secret.
    stopping_ = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> join(joinMutex_);
    if (acceptThread_.joinable()) acceptThread_.detach();
    return;
  }
  // The thread object is taken out under the lock and joined outside it, so
  // the accepting thread can still take the lock in the branch above.
  std::thread thread;
  {
    std::lock_guard<std::mutex> join(joinMutex_);
    thread = std::move(acceptThread_);
  }
  if (thread.joinable()) thread.join();
}

size_t TunnelClient::connectionsLive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t live = 0;
  for (const auto& pipe : pipes_)
    if (!pipe->done.load()) ++live;
  return live;
}

std::string TunnelClient::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return firstError_;
}

void TunnelClient::fail(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (firstError_.empty()) firstError_ = text;
}

void TunnelClient::run() {
  t_acceptingTunnel = this;
  const int64_t deadline = NowMs() + options_.lifetimeMs;
  while (!stopping_.load()) {
    const int64_t remaining = deadline - NowMs();
    if (remaining <= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      listener_.close();
      pl::LogWrite(pl::LogLevel::INFO,
                   "cloud tunnel: the ticket's lifetime is over; the local port %u takes no new connections",
                   static_cast<unsigned>(localPort_.load()));
      break;
    }
    TcpSocket accepted;
    std::string error;
    if (listener_.accept(accepted, static_cast<int>(std::min<int64_t>(remaining, kPollMs)), error)) {
      std::lock_guard<std::mutex> lock(mutex_);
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
      std::lock_guard<std::mutex> lock(mutex_);
      reapPipes();
      remain = !pipes_.empty();
    }
    if (!remain || stopping_.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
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
    std::lock_guard<std::mutex> lock(mutex_);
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
  if (connectHub(*pipe) && handshake(*pipe, leftover)) pump(*pipe, leftover);
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
  if (!socket.connect(hubHost_, hubPort_, options_.connectTimeoutMs, error)) {
    fail("cannot reach the hub " + hubHost_ + ":" + std::to_string(hubPort_) + ": " + error);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
  const int64_t deadline = NowMs() + kHandshakeTimeoutMs;
  while (received.size() < kServerHelloSize) {
    if (stopping_.load()) {
      fail("stopped");
      return false;
    }
    const int64_t remaining = deadline - NowMs();
    if (remaining <= 0) {
      fail("handshake: the hub did not answer in time");
      return false;
    }
    const int ready = pipe.hub.waitReadable(static_cast<int>(std::min<int64_t>(remaining, kPollMs)));
    if (ready < 0) {
      fail("handshake: " + LastSocketError());
      return false;
    }
    if (ready == 0) continue;
    const int n = pipe.hub.recv(buffer, sizeof buffer);
    if (n <= 0 && stopping_.load()) {
      // Our own stop shut the socket down; the hub refused nothing.
      fail("stopped");
      return false;
    }
    if (n <= 0) {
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

// Moves bytes both ways with non-blocking sends and bounded queues, so that
// a peer that is busy writing to us while not reading can never stall the
// other direction: whatever one side cannot take yet waits in its queue, and
// only the side feeding a full queue stops being read.
//
// Bulk data is copied only by the kernel where it can be: the application's
// bytes are received straight into record slots of the hub queue and sealed
// there; records from the hub are opened in the read buffer and sent to the
// application from there in one gathered send, and only what it does not
// take at once (and a record cut by the end of a read) is copied aside.
void TunnelClient::pump(Pipe& pipe, const std::vector<uint8_t>& leftover) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kRelayRead]);
  const uint8_t* const bufferEnd = buffer.get() + kRelayRead;
  SendQueue up(kQueueHigh + kSlotsPerRead * kMaxRecordWire);  // sealed records for the hub
  SendQueue down(kQueueHigh + 2 * kRelayRead);                 // plaintext for the application
  bool localFailed = false;
  bool localEnded = false;
  bool hubEnded = false;
  std::string error;
  // A failure caused by our own stop (it shuts the sockets down) is no error.
  const auto failRelay = [this](const std::string& text) {
    if (!stopping_.load()) fail(text);
  };

  // Records opened in place in `buffer` during one feed, still to be sent.
  iovec views[kMaxViews];
  int viewCount = 0;
  const auto queueViews = [&]() {
    for (int i = 0; i < viewCount; ++i) down.append(static_cast<const uint8_t*>(views[i].iov_base), views[i].iov_len);
    viewCount = 0;
  };
  const auto deliver = [&](const uint8_t* data, size_t size) {
    if (localFailed || size == 0) return;
    if (data >= buffer.get() && data < bufferEnd && viewCount < kMaxViews) {
      views[viewCount++] = iovec{const_cast<uint8_t*>(data), size};
      return;
    }
    // Elsewhere (a record completed in the channel's own buffer, whose
    // pointer dies with the call) or too many: copied, keeping the order.
    queueViews();
    down.append(data, size);
  };
  // One gathered send of the queue and the records opened in place; what is
  // not taken is queued.
  const auto sendDown = [&]() {
    if (localFailed) {
      viewCount = 0;
      return;
    }
    iovec parts[1 + kMaxViews];
    int count = 0;
    if (down.pending() > 0) parts[count++] = iovec{const_cast<uint8_t*>(down.data()), down.pending()};
    for (int i = 0; i < viewCount; ++i) parts[count++] = views[i];
    if (count == 0) return;
    const long sent = pipe.local.sendSomeFrom(parts, count);
    if (sent < 0) {
      localFailed = true;
      viewCount = 0;
      return;
    }
    pipe.bytesDown += static_cast<uint64_t>(sent);
    size_t taken = static_cast<size_t>(sent);
    const size_t fromQueue = std::min(taken, down.pending());
    down.consume(fromQueue);
    taken -= fromQueue;
    for (int i = 0; i < viewCount; ++i) {
      const auto* p = static_cast<const uint8_t*>(views[i].iov_base);
      const size_t n = views[i].iov_len;
      if (taken >= n) {
        taken -= n;
        continue;
      }
      down.append(p + taken, n - taken);
      taken = 0;
    }
    viewCount = 0;
  };
  // False when the hub cannot be written to any more.
  const auto flushUp = [&]() {
    size_t sent = 0;
    return up.flush(pipe.hub, sent);
  };
  const auto flushDown = [&]() {
    size_t sent = 0;
    if (!down.flush(pipe.local, sent)) localFailed = true;
    pipe.bytesDown += sent;
  };
  // After a bad record: what arrived authentic before it still reaches the
  // application, waiting at most 250 ms at a time and ending on a stop.
  const auto drainDown = [&]() {
    queueViews();
    while (down.pending() > 0 && !localFailed && !stopping_.load()) {
      pollfd p{pipe.local.fd(), POLLOUT, 0};
      const int rc = ::poll(&p, 1, kPollMs);
      if (rc < 0 && errno != EINTR) return;
      if (rc > 0) flushDown();
    }
  };
  // Reads once from the application into four record slots at the end of
  // the hub queue and seals them there. The byte count, 0 at its end, -1 on
  // error, -2 when nothing was there; -3 when sealing failed.
  const auto readLocal = [&]() -> long {
    uint8_t* slots = up.space(kSlotsPerRead * kMaxRecordWire);
    iovec parts[kSlotsPerRead];
    for (int k = 0; k < kSlotsPerRead; ++k)
      parts[k] = iovec{slots + k * kMaxRecordWire + kRecordPayloadOffset, kMaxRecordPayload};
    const long n = pipe.local.tryRecvInto(parts, kSlotsPerRead);
    if (n <= 0) return n;
    // Every slot but the last filled one is full, so the sealed records lie
    // back to back.
    size_t left = static_cast<size_t>(n);
    size_t wire = 0;
    for (int k = 0; left > 0; ++k) {
      const size_t length = std::min(left, kMaxRecordPayload);
      if (!pipe.channel.sealInPlace(slots + k * kMaxRecordWire, length)) return -3;
      wire += length + kRecordOverhead;
      left -= length;
    }
    up.commit(wire);
    return n;
  };

  const std::function<void(const uint8_t*, size_t)> onRecord = deliver;  // made once, not per read
  if (!leftover.empty()) {
    if (!pipe.channel.feed(leftover.data(), leftover.size(), onRecord, error)) {
      failRelay("record layer: " + error);
      drainDown();
      return;
    }
    sendDown();
  }
  for (;;) {
    if (stopping_.load()) return;
    if (localFailed) {
      failRelay("the local side closed");
      return;
    }
    // A side that closed ends the pipe once what it sent has been passed on.
    if (localEnded && up.pending() == 0) return;
    if (hubEnded && down.pending() == 0) return;
    const bool wantLocal = !localEnded && !hubEnded && up.pending() < kQueueHigh;
    const bool wantHub = !localEnded && !hubEnded && down.pending() < kQueueHigh;
    pollfd fds[2];
    const short localEvents = static_cast<short>((wantLocal ? POLLIN : 0) | (down.pending() ? POLLOUT : 0));
    const short hubEvents = static_cast<short>((wantHub ? POLLIN : 0) | (up.pending() ? POLLOUT : 0));
    // A side we want nothing from is left out: its hang-up would otherwise
    // wake every poll while the other side drains.
    fds[0] = pollfd{localEvents ? pipe.local.fd() : -1, localEvents, 0};
    fds[1] = pollfd{hubEvents ? pipe.hub.fd() : -1, hubEvents, 0};
    const int rc = ::poll(fds, 2, kPollMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      failRelay("wait: " + LastSocketError());
      return;
    }
    if (rc == 0) continue;
    if ((fds[0].revents | fds[1].revents) & POLLNVAL) {
      errno = EBADF;
      failRelay("wait: " + LastSocketError());
      return;
    }
    const short problem = POLLERR | POLLHUP;
    if (down.pending() && (fds[0].revents & (POLLOUT | problem))) flushDown();
    if (up.pending() && (fds[1].revents & (POLLOUT | problem)) && !flushUp()) {
      failRelay("the hub closed the connection");
      return;
    }
    // Bulk data: after the first read, keep reading without another poll
    // while data is there and the other side keeps taking it.
    if (wantLocal && (fds[0].revents & (POLLIN | problem))) {
      for (int round = 0; round < kReadRounds && up.pending() < kQueueHigh && !stopping_.load(); ++round) {
        const long n = readLocal();
        if (n == -2) break;
        if (n == -3) {
          failRelay("record layer: seal failed");
          return;
        }
        if (n <= 0) {
          localEnded = true;  // the application closed its connection
          break;
        }
        pipe.bytesUp += static_cast<uint64_t>(n);
        if (!flushUp()) {
          failRelay("the hub closed the connection");
          return;
        }
      }
    }
    if (wantHub && (fds[1].revents & (POLLIN | problem))) {
      for (int round = 0; round < kReadRounds && down.pending() < kQueueHigh && !localFailed && !stopping_.load();
           ++round) {
        const int n = pipe.hub.tryRecv(buffer.get(), kRelayRead);
        if (n == -2) break;
        if (n <= 0) {
          hubEnded = true;
          break;
        }
        if (!pipe.channel.feed(buffer.get(), static_cast<size_t>(n), onRecord, error)) {
          failRelay("record layer: " + error);
          drainDown();
          return;
        }
        sendDown();
      }
    }
  }
}

}  // namespace pl::cloud
