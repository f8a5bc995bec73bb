/*
 * Plays the hub's side of the relay handshake for each accepted connection, then relays decrypted
 * traffic to a local target. serve() reads the fixed-size ClientHello, checks its ticket against
 * Options::id, answers through a Responder, reads and verifies the ClientFinish, keys a
 * RecordChannel, and hands both sockets to a Forwarder whose upward step opens records and whose
 * downward step seals them. The mode in Options bends this path at set points to produce each
 * failure. Any outcome other than success or a stop is kept as lastError, and the counters only
 * grow.
 */
#include "tests/support/relayhub/RelayHub.h"

#include <algorithm>
#include <functional>

#include "cloud/RecordChannel.h"
#include "cloud/RelayHandshake.h"
#include "cloud/Responder.h"
#include "foundation/Clock.h"
#include "tests/support/relayhub/Forwarder.h"

namespace pl::test {

namespace {

using pl::cloud::IoResult;
using pl::cloud::TcpSocket;

// Reads exactly `count` more bytes into `out` within 10 s, never more than
// asked, so whatever follows stays in the socket for the record layer.
bool ReadExact(TcpSocket& socket, std::vector<uint8_t>& out, size_t count, const std::atomic<bool>& stop) {
  // The target is absolute, so the call appends: with 10 bytes already in out and count 32, the
  // loop ends when out holds 42.
  const size_t target = out.size() + count;
  const int64_t deadline = NowMs() + 10000;
  uint8_t buffer[256];
  while (out.size() < target) {
    // The stop flag and the 10 s deadline are checked at least once per 100 ms wait.
    if (stop.load() || NowMs() > deadline) return false;
    const int ready = socket.waitReadable(100);
    // A socket error ends the read; a zero is only a quiet 100 ms and loops again.
    if (ready < 0) return false;
    if (ready == 0) continue;
    size_t n = 0;
    // Never asks for more than is still missing; any result other than kDone, such as the peer
    // closing, fails the read.
    if (socket.recv(buffer, std::min(sizeof buffer, target - out.size()), n) != IoResult::kDone) return false;
    out.insert(out.end(), buffer, buffer + n);
  }
  return true;
}

}  // namespace

RelayHub::~RelayHub() { stop(); }

bool RelayHub::start(const Options& options, std::string& error) {
  options_ = options;
  return server_.start([this](TcpSocket s) { serve(std::move(s)); }, error);
}

void RelayHub::stop() { server_.stop(); }

std::string RelayHub::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

void RelayHub::note(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastError_ = text;
}

void RelayHub::serve(TcpSocket client) {
  // Counted first, so accepted() includes connections that never send a whole hello.
  ++accepted_;
  const std::atomic<bool>& stopping = server_.stopping();
  // Runs on every return below: the client is released and finished_ raised exactly once per
  // connection, after the locals declared later (target, channel, forwarder) have been destroyed.
  struct Done {
    RelayHub* hub;
    TcpSocket& client;
    ~Done() {
      hub->server_.release(client);
      ++hub->finished_;
    }
  } done{this, client};

  std::vector<uint8_t> hello;
  if (!ReadExact(client, hello, pl::cloud::kClientHelloSize, stopping)) {
    note("no ClientHello");
    return;
  }
  // Counts every complete hello, including those rejected just below.
  ++hellos_;
  pl::cloud::Kind kind = 0;
  std::vector<uint8_t> id;
  if (!pl::cloud::Responder::parseClientHello(hello.data(), hello.size(), kind, id)) {
    ++rejected_;
    note("malformed ClientHello");
    return;
  }
  // A byte-for-byte comparison; an id of a different length never matches.
  if (id != options_.id) {
    ++rejected_;
    note("unknown ticket");
    return;
  }
  // Silent: reads and drops one byte at a time until the peer closes, the socket fails or the hub
  // stops, and never sends anything.
  if (options_.mode == Mode::Silent) {
    while (!stopping.load()) {
      uint8_t byte;
      const int ready = client.waitReadable(100);
      size_t n = 0;
      if (ready < 0 || (ready > 0 && client.recv(&byte, 1, n) != IoResult::kDone)) break;
    }
    return;
  }

  std::vector<uint8_t> secret = options_.secret;
  // Flips the lowest bit of the first secret byte, so the answer is computed under a secret the
  // client does not hold.
  if (options_.mode == Mode::WrongSecret) secret[0] ^= 0x01;
  pl::cloud::Responder responder;
  std::vector<uint8_t> serverHello;
  std::string error;
  if (!responder.respond(hello.data(), secret, serverHello, error)) {
    note("respond: " + error);
    return;
  }
  if (options_.mode == Mode::CloseEarly) {
    // Only the first 40 bytes of the ServerHello are sent; returning lets the guard release the
    // socket.
    client.sendAll(serverHello.data(), 40);
    return;
  }

  pl::cloud::RecordChannel channel;
  // out starts as the ServerHello; in CoalescedRecord the sealed greeting is appended so both
  // leave in one sendAll.
  std::vector<uint8_t> out = serverHello;
  if (options_.mode == Mode::CoalescedRecord) {
    // The hub knows the keys as soon as it has answered: compute the finish
    // the client will send to take the result out early, and send the first
    // record in the same write as the ServerHello.
    const std::vector<uint8_t> expected = pl::cloud::ClientMac(secret, hello.data(), serverHello.data());
    pl::cloud::HandshakeResult early;
    if (!responder.verifyFinish(expected.data(), early) || !channel.init(early, true, error) ||
        !channel.sealAll(options_.greeting.data(), options_.greeting.size(), out)) {
      note("cannot seal the greeting");
      return;
    }
  }
  if (!client.sendAll(out.data(), out.size())) {
    note("client went away");
    return;
  }
  // The ClientFinish is read only after the answer is out; in CoalescedRecord it is now verified
  // against what the client actually sent.
  std::vector<uint8_t> finish;
  if (!ReadExact(client, finish, pl::cloud::kClientFinishSize, stopping)) {
    note("no ClientFinish");
    return;
  }
  pl::cloud::HandshakeResult result;
  if (!responder.verifyFinish(finish.data(), result)) {
    ++rejected_;
    note("the client did not prove the secret");
    return;
  }
  // Counted before the record layer and the target connect, so an authenticated connection can
  // still fail after this.
  ++authenticated_;
  // In CoalescedRecord the channel was already keyed from the early result, so it is not
  // initialised a second time.
  if (!channel.ready() && !channel.init(result, true, error)) {
    note("record layer: " + error);
    return;
  }

  TcpSocket target;
  if (!target.connect("127.0.0.1", options_.targetPort, 2000, error)) {
    note("target: " + error);
    return;
  }
  server_.track(target);

  // Each up step sets sink and the read range before feeding the channel, so onRecord always tests
  // against the buffer of the current call.
  Forwarder::Output* sink = nullptr;
  const uint8_t* readBegin = nullptr;
  const uint8_t* readEnd = nullptr;
  // Records opened inside the read buffer are sent from there; one completed
  // in the channel's own buffer (whose pointer dies with the call) is copied.
  const std::function<void(const uint8_t*, size_t)> onRecord = [&](const uint8_t* p, size_t n) {
    if (p >= readBegin && p < readEnd)
      sink->view(p, n);
    else
      sink->append(p, n);
  };
  // Upward: client bytes are fed to the channel, and each record it opens goes to the target
  // through onRecord; a record-layer failure ends forwarding with its error prefixed.
  const auto up = [&](uint8_t* data, size_t size, Forwarder::Output& to, std::string& err) {
    sink = &to;
    readBegin = data;
    readEnd = data + size;
    if (!channel.feed(data, size, onRecord, err)) {
      err = "record layer: " + err;
      return Forwarder::Step::Fail;
    }
    return Forwarder::Step::Go;
  };
  uint64_t sentDown = 0;
  // Downward: target plaintext is sealed into records appended to out's own byte vector.
  const auto down = [&](uint8_t* data, size_t size, Forwarder::Output& out, std::string& err) {
    std::vector<uint8_t>& to = out.bytes();
    // In every other mode clean stays equal to size and the whole buffer is sealed.
    const bool limited = options_.mode == Mode::CloseMidStream || options_.mode == Mode::TamperRecord;
    size_t clean = size;
    // Example: limitBytes 100, sentDown 80 and a 50-byte buffer give clean 20, so exactly 100
    // bytes go out intact and 30 remain.
    if (limited && sentDown + size > options_.limitBytes)
      clean = options_.limitBytes > sentDown ? static_cast<size_t>(options_.limitBytes - sentDown) : 0;
    if (clean > 0 && !channel.sealAll(data, clean, to)) {
      err = "seal failed";
      return Forwarder::Step::Fail;
    }
    sentDown += clean;
    // Past the limit sentDown stays above limitBytes, so clean is 0 from then on; in TamperRecord
    // every later buffer therefore begins with one tampered record.
    if (clean == size) return Forwarder::Step::Go;
    // One record past the limit, cut in half or with a flipped tag byte.
    const size_t next = std::min(size - clean, pl::cloud::kMaxRecordPayload);
    std::vector<uint8_t> rest;
    channel.seal(data + clean, next, rest);
    sentDown += next;
    if (options_.mode == Mode::CloseMidStream) {
      // Keeps the first half of the sealed record, rounded down, then asks the Forwarder to end
      // once the queued bytes are flushed.
      to.insert(to.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(rest.size() / 2));
      return Forwarder::Step::EndAfterFlush;
    }
    // Flips the lowest bit of the sealed record's last byte.
    rest.back() ^= 0x01;
    to.insert(to.end(), rest.begin(), rest.end());
    // Whatever follows the tampered record in this buffer is sealed normally.
    if (next < size - clean && !channel.sealAll(data + clean + next, size - clean - next, to)) {
      err = "seal failed";
      return Forwarder::Step::Fail;
    }
    sentDown += size - clean - next;
    return Forwarder::Step::Go;
  };
  Forwarder forwarder(client, target, up, down);
  // An empty result or "stopped" counts as a clean end and leaves lastError untouched.
  const std::string result2 = forwarder.run(stopping);
  if (!result2.empty() && result2 != "stopped") note(result2);
  server_.release(target);
}

}  // namespace pl::test
