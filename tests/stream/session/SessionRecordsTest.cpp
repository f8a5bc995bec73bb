// A real session against a scripted peer that sends hand-built datagrams.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "stream/Clock.h"
#include "stream/msg/Messages.h"
#include "stream/session/Records.h"
#include "stream/session/Session.h"
#include "tests/support/streamsession/ScriptedPeer.h"
#include "tests/support/streamsession/SessionPair.h"
#include "tests/support/streamsession/TestKeys.h"

namespace pl::stream {
namespace {

using test::AppendLe;
using test::AppendRecord;
using test::HelloBody;
using test::SeenDatagram;

// Upper bound in milliseconds for each wait on a session event or a datagram; waits end early once
// their condition holds, so the bound only matters when something fails.
constexpr int kWaitMs = 30000;

// Whether any record of a seen datagram has `type`; the position and count of such records do not
// matter.
bool Has(const SeenDatagram& d, uint8_t type) {
  for (const auto& r : d.records) {
    if (r.type == type) return true;
  }
  return false;
}

// A ping body of 12 bytes: the counter in 4 and the time in 8, each written by AppendLe. A pong is
// recognised by carrying this exact body back, so the counter is what tells one ping's answer from
// another's.
std::vector<uint8_t> Ping(uint32_t counter, uint64_t time) {
  std::vector<uint8_t> body;
  AppendLe(body, counter, 4);
  AppendLe(body, time, 8);
  return body;
}

// Matches only a pong whose whole body equals `ping`, so a pong for another counter or time does
// not end a wait.
bool HasPong(const SeenDatagram& d, const std::vector<uint8_t>& ping) {
  for (const auto& r : d.records) {
    if (r.type == kRecordPong && r.body == ping) return true;
  }
  return false;
}

// The cumulative acknowledgements of `channel` in a datagram, in order.
std::vector<uint32_t> Acks(const SeenDatagram& d, Channel channel) {
  // Records of other types, of a body size other than kAckBodySize or of another channel are
  // skipped; byte 0 is the channel and bytes 1 to 4 the value, lowest first. For example, body {1,
  // 0x01, 0x01, 0, 0} gives channel 1 and value 257.
  std::vector<uint32_t> out;
  for (const auto& r : d.records) {
    if (r.type != kRecordAck || r.body.size() != kAckBodySize || r.body[0] != channel) continue;
    // The top byte is widened to uint32_t before its shift, so a byte of 0x80 or more shifted by
    // 24 does not go through a signed int.
    out.push_back(r.body[1] | r.body[2] << 8 | r.body[3] << 16 | uint32_t{r.body[4]} << 24);
  }
  return out;
}

// Whether the datagram acknowledges everything of `channel` below `next`.
bool Acknowledges(const SeenDatagram& d, Channel channel, uint32_t next) {
  // Looks for an acknowledgement equal to `next`, not one at or above it: a datagram that
  // acknowledges past `next` does not count.
  const std::vector<uint32_t> acks = Acks(d, channel);
  return std::find(acks.begin(), acks.end(), next) != acks.end();
}

// Channel byte, 4-byte sequence, flag byte, then the data; Fragment(1, 0, 1, {'a'}) is 7 bytes. In
// these tests flag 1 means more fragments follow and flag 0 ends the message.
std::vector<uint8_t> Fragment(Channel channel, uint32_t sequence, uint8_t flag, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> body;
  body.push_back(channel);
  AppendLe(body, sequence, 4);
  body.push_back(flag);
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

// A session of one role and a scripted peer of the other.
struct Script {
  // Members are built in declaration order, and `peer` is declared after `keys` and `connId`,
  // which it is given; the peer takes role 2 opposite a host session and 1 opposite a viewer, as
  // peerRole returns.
  explicit Script(Role sessionRole)
      : keys(test::MakeSessionKeys()),
        connId(test::NextConnId()),
        role(sessionRole),
        peer(sessionRole == Role::Host ? 2 : 1, keys, connId) {}

  // Starts the session; a viewer session sends its hellos to the peer.
  void start() {
    // Both timeouts are 60 s, so a slow machine does not let the session give up during a test.
    SessionConfig config;
    config.role = role;
    config.connId = connId;
    config.hostToViewer = keys.hostToViewer;
    config.viewerToHost = keys.viewerToHost;
    config.handshakeTimeoutMs = 60000;
    config.silenceTimeoutMs = 60000;
    // Only a viewer session is given a candidate to send its hellos to; a host session waits to be
    // contacted.
    if (role == Role::Viewer) config.candidates = {peer.endpoint()};
    std::string error;
    ASSERT_TRUE(session.start(config, events.callbacks(), error)) << error;
    // Where the peer sends to: the session's own port on loopback. It is set only here, so start
    // must run before any send.
    target = test::LoopbackEndpoint(session.localPort());
  }

  uint8_t peerRole() const { return role == Role::Host ? 2 : 1; }

  // The hello carries version 1, the peer's role and the session's connection id, and goes out
  // with packet type 1; the answered-hello test shows a host echoing its last field.
  void connect() {
    start();
    std::vector<uint8_t> payload;
    AppendRecord(payload, kRecordHello, HelloBody(1, peerRole(), connId, 1));
    peer.send(target, payload, 1);
    ASSERT_TRUE(events.waitForState(SessionState::Connected, kWaitMs));
  }

  // Sends a ping and collects what the session sends until its pong: every
  // datagram sent before the ping has then been handled.
  std::vector<SeenDatagram> sync() {
    // Counters start at 101 because `pings` starts at 100, so they never equal the counters 1, 3,
    // 55 and 77 that tests put in their own pings.
    const uint32_t counter = ++pings;
    std::vector<uint8_t> payload;
    AppendRecord(payload, kRecordPing, Ping(counter, 5));
    peer.send(target, payload);
    std::vector<SeenDatagram> seen;
    // A missing pong is a non-fatal failure, so the datagrams seen until the wait ended are still
    // returned to the caller.
    if (!peer.receiveUntil([&](const SeenDatagram& d) { return HasPong(d, Ping(counter, 5)); }, kWaitMs, seen)) {
      ADD_FAILURE() << "no pong for ping " << counter;
    }
    return seen;
  }

  SessionKeys keys;
  uint32_t connId;
  Role role;
  test::ScriptedPeer peer;
  test::SessionRecorder events;
  Session session;
  Endpoint target;
  // Last ping counter used by sync.
  uint32_t pings = 100;
};

TEST(SessionRecords, OnlyAValidHelloIsAnswered) {
  struct Case {
    const char* name;
    uint32_t version;
    bool ownRole;
    uint32_t connIdDelta;
    bool answered;
  };
  // Each refused case changes a single field of the valid hello: the role, the connection id or
  // the version.
  const Case cases[] = {
      {"valid", 1, false, 0, true},
      {"own role", 1, true, 0, false},
      {"other connection id", 1, false, 1, false},
      {"version 2", 2, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s(Role::Host);
    s.start();
    const uint8_t role = c.ownRole ? uint8_t(Role::Host) : s.peerRole();
    std::vector<uint8_t> payload;
    AppendRecord(payload, kRecordHello, HelloBody(c.version, role, s.connId + c.connIdDelta, 7));
    s.peer.send(s.target, payload, 1);
    // An answer is waited for; a refusal gets a short look for a wrong one.
    std::vector<SeenDatagram> seen;
    if (c.answered) {
      s.peer.receiveUntil([](const SeenDatagram& d) { return Has(d, kRecordHelloAck); }, kWaitMs, seen);
    } else {
      seen = s.peer.drain(400);
    }
    bool ack = false;
    for (const SeenDatagram& d : seen) {
      if (!Has(d, kRecordHelloAck)) continue;
      ack = true;
      EXPECT_EQ(d.packetType, 1);
      ASSERT_EQ(d.records[0].body.size(), kHelloBodySize);
      // The answer carries the host's own role and echoes the hello's last field, 7.
      EXPECT_EQ(d.records[0].body, HelloBody(1, uint8_t(Role::Host), s.connId, 7));
    }
    EXPECT_EQ(ack, c.answered);
    if (c.answered) {
      // The answer goes out before the state is set.
      EXPECT_TRUE(s.events.waitForState(SessionState::Connected, kWaitMs));
    } else {
      EXPECT_EQ(s.session.state(), SessionState::Connecting);
    }
  }
}

TEST(SessionRecords, AHelloWhileConnectedIsAnsweredAndTheStateStays) {
  Script s(Role::Host);
  s.connect();
  std::vector<uint8_t> payload;
  AppendRecord(payload, kRecordHello, HelloBody(1, s.peerRole(), s.connId, 9));
  s.peer.send(s.target, payload, 1);
  bool ack = false;
  // sync returns only after the session answered a later ping, so by then the hello has been
  // handled.
  for (const SeenDatagram& d : s.sync()) ack = ack || Has(d, kRecordHelloAck);
  EXPECT_TRUE(ack);
  // The single state change is the one to Connected made by connect; the second hello adds none.
  EXPECT_EQ(s.events.states().size(), 1u);
}

TEST(SessionRecords, HandshakeCompletesFromAHelloInADataDatagram) {
  Script s(Role::Host);
  s.start();
  std::vector<uint8_t> payload;
  AppendRecord(payload, kRecordHello, HelloBody(1, s.peerRole(), s.connId, 3));
  // Packet type 2 rather than 1: a hello in a data datagram still completes the handshake.
  s.peer.send(s.target, payload, 2);
  ASSERT_TRUE(s.events.waitForState(SessionState::Connected, kWaitMs));
  // In a handshake datagram only hellos count: a ping there gets no pong.
  std::vector<uint8_t> ping;
  AppendRecord(ping, kRecordPing, Ping(1, 1));
  // This ping goes out with packet type 1, where only hellos are handled, so it must not be
  // answered.
  s.peer.send(s.target, ping, 1);
  for (const SeenDatagram& d : s.sync()) {
    for (const auto& r : d.records) EXPECT_FALSE(r.type == kRecordPong && r.body == Ping(1, 1));
  }
}

TEST(SessionRecords, ShortForeignReplayedAndFlippedDatagramsAreDropped) {
  Script s(Role::Viewer);
  s.connect();
  s.sync();
  const SessionStats before = s.session.stats();

  std::vector<uint8_t> payload;
  AppendRecord(payload, kRecordPing, Ping(1, 1));
  const uint64_t sequence = s.peer.send(s.target, payload);
  // The same payload sealed again with the sequence just used, so it is a replay of an accepted
  // datagram.
  std::vector<uint8_t> replay = s.peer.seal(payload, 2, sequence, s.connId);
  s.peer.sendRaw(s.target, replay);                                         // replayed: uncounted
  // One byte shorter than the 29-byte datagram with no records used in the next test.
  s.peer.sendRaw(s.target, std::vector<uint8_t>(28, 2));                    // too short
  s.peer.sendRaw(s.target, s.peer.seal(payload, 2, 900000, s.connId + 1));  // other connection
  s.peer.sendRaw(s.target, s.peer.seal(payload, 3, 900001, s.connId));      // unknown packet type
  std::vector<uint8_t> flipped = s.peer.seal(payload, 2, 900002, s.connId);
  // One bit flipped after sealing, so this datagram should fail authentication.
  flipped[20] ^= 0x10;
  s.peer.sendRaw(s.target, flipped);
  s.sync();
  const SessionStats after = s.session.stats();
  // Exactly one of these five datagrams is expected to count as an authentication failure.
  EXPECT_EQ(after.authFailures, before.authFailures + 1);
  // The first ping and the sync ping; nothing else was accepted.
  EXPECT_EQ(after.datagramsReceived, before.datagramsReceived + 2);
}

TEST(SessionRecords, AnEmptyDatagramCountsAndAPeerMovesOnlyWithAHigherSequence) {
  Script s(Role::Viewer);
  s.connect();
  s.sync();
  const std::string original = s.session.stats().peer;
  test::ScriptedPeer other(1, s.keys, s.connId);
  // Leave numbers unused below the highest, as a path change in flight does.
  std::vector<uint8_t> empty;
  // Jumps ten sequences ahead, leaving nine numbers below `highest` unused.
  const uint64_t highest = s.peer.send(s.target, empty, 2, s.peer.lastSequence() + 10);
  s.sync();

  // A late datagram from another address: accepted, the peer stays.
  const SessionStats before = s.session.stats();
  // highest - 5 is one of the unused numbers, so it is not a replay; a lower sequence, though,
  // must not move the peer.
  other.send(s.target, empty, 2, highest - 5);
  s.sync();
  const SessionStats stats = s.session.stats();
  // Two more: the late empty datagram and the sync ping.
  EXPECT_EQ(stats.datagramsReceived, before.datagramsReceived + 2);
  EXPECT_EQ(s.session.stats().peer, original);

  // A 29-byte datagram (no records) with a higher sequence moves the peer:
  // the session's pings now go to the other address.
  other.send(s.target, empty, 2, s.peer.lastSequence() + 1000);
  const int64_t deadline = NowUs() + int64_t{kWaitMs} * 1000;
  // Polls every 10 ms until the peer address changes or the wait runs out.
  while (s.session.stats().peer == original && NowUs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.session.stats().peer, other.endpoint().toString());
  SeenDatagram d;
  bool pinged = false;
  while (!pinged && other.receive(kWaitMs, d)) pinged = Has(d, kRecordPing);
  EXPECT_TRUE(pinged);
}

TEST(SessionRecords, BrokenFramingKeepsTheRecordsBeforeIt) {
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;
  };
  const Case cases[] = {
      {"varint cut off", {kRecordPing, 0x80}},
      {"length past the end", {kRecordPing, 40, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s(Role::Viewer);
    s.connect();
    std::vector<uint8_t> payload;
    AppendRecord(payload, kRecordPing, Ping(77, 1));
    payload.insert(payload.end(), c.tail.begin(), c.tail.end());
    s.peer.send(s.target, payload);
    bool pong = false;
    for (const SeenDatagram& d : s.sync()) {
      for (const auto& r : d.records) pong = pong || (r.type == kRecordPong && r.body == Ping(77, 1));
    }
    EXPECT_TRUE(pong);
  }
}

TEST(SessionRecords, ShortRecordsAreSkippedAloneAndWrongRoleRecordsIgnored) {
  Script s(Role::Host);
  s.connect();
  // A 44-byte report, declared here and never sent.
  std::vector<uint8_t> report(44, 0);
  std::vector<uint8_t> longReport(48, 0);
  std::vector<uint8_t> shortReport(40, 0);
  std::vector<uint8_t> payload;
  AppendRecord(payload, kRecordFeedback, shortReport);  // skipped
  AppendRecord(payload, kRecordPing, Ping(3, 1));       // still handled
  AppendRecord(payload, kRecordVideoShard, std::vector<uint8_t>(60, 1));  // video at a host: skipped
  // Records of types 0 and 16 and a kRecordIgnored record must also be skipped without stopping
  // the records around them.
  AppendRecord(payload, 0, {1, 2});
  AppendRecord(payload, 16, {1});
  AppendRecord(payload, kRecordIgnored, {9, 9, 9});
  s.peer.send(s.target, payload);
  bool pong = false;
  for (const SeenDatagram& d : s.sync()) {
    for (const auto& r : d.records) pong = pong || (r.type == kRecordPong && r.body == Ping(3, 1));
  }
  // The pong shows that parsing went on past the short feedback record placed before the ping.
  EXPECT_TRUE(pong);
  EXPECT_EQ(s.events.feedbacks(), 0);
  payload.clear();
  AppendRecord(payload, kRecordFeedback, longReport);
  s.peer.send(s.target, payload);
  s.sync();
  // The 48-byte report counts where the 40-byte one did not.
  EXPECT_EQ(s.events.feedbacks(), 1);
}

TEST(SessionRecords, KeyframeRequestsReachTheHostOnlyOnChannelZero) {
  Script s(Role::Host);
  s.connect();
  const std::vector<uint8_t> request = msg::EncodeRequestKeyframe();
  std::vector<uint8_t> payload;
  // A keyframe request on channel 1 arrives as an ordinary message and raises no request.
  AppendRecord(payload, kRecordFragment, Fragment(1, 0, 0, request));
  s.peer.send(s.target, payload);
  s.sync();
  EXPECT_EQ(s.events.keyframeRequests(), 0);
  ASSERT_EQ(s.events.messages().size(), 1u);
  payload.clear();
  AppendRecord(payload, kRecordFragment, Fragment(0, 0, 0, request));
  // Channel 3 yields neither a message nor a request: the total below stays 2.
  AppendRecord(payload, kRecordFragment, Fragment(3, 0, 0, request));  // no channel 3
  s.peer.send(s.target, payload);
  s.sync();
  EXPECT_EQ(s.events.keyframeRequests(), 1);
  const auto messages = s.events.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].channel, 0);
  EXPECT_EQ(messages[1].data, request);
}

TEST(SessionRecords, FragmentsWithFlagsOneOneZeroMakeOneMessage) {
  Script s(Role::Viewer);
  s.connect();
  // Sent out of order; the receiver puts them back in sequence.
  std::vector<uint8_t> payload;
  AppendRecord(payload, kRecordFragment, Fragment(1, 2, 0, {'c'}));
  AppendRecord(payload, kRecordFragment, Fragment(1, 0, 1, {'a'}));
  s.peer.send(s.target, payload);
  s.sync();
  // Sequences 0 and 2 arrived but 1 is missing, so nothing can be delivered yet.
  EXPECT_TRUE(s.events.messages().empty());
  payload.clear();
  AppendRecord(payload, kRecordFragment, Fragment(1, 1, 1, {'b'}));
  s.peer.send(s.target, payload);
  // Channel 1, everything below 3 arrived. Acknowledgements go at the end
  // of a pass, so the pong may come first.
  const auto acksAll = [](const SeenDatagram& d) { return Acknowledges(d, 1, 3); };
  std::vector<SeenDatagram> seen = s.sync();
  // If the sync datagrams lack the acknowledgement, later datagrams are read until it arrives.
  const bool acked = std::any_of(seen.begin(), seen.end(), acksAll) || s.peer.receiveUntil(acksAll, kWaitMs, seen);
  const auto messages = s.events.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].data, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_TRUE(acked);
}

TEST(SessionRecords, AMessageKeptOpenPast1MiBIsDroppedAndLaterOnesArrive) {
  Script s(Role::Viewer);
  s.connect();
  // 1024 fragments of 1024 bytes fill 1 MiB exactly; the 1025th, still
  // saying "more", would pass it.
  const std::vector<uint8_t> piece(1024, 0x5A);
  testing::internal::CaptureStderr();
  uint32_t sequence = 0;
  // Sequences 0 to 1024 all carry flag 1; the 1025th piece brings the open message to 1025 × 1024
  // bytes, past 1 MiB.
  for (; sequence < 1025; ++sequence) {
    std::vector<uint8_t> payload;
    AppendRecord(payload, kRecordFragment, Fragment(1, sequence, 1, piece));
    s.peer.send(s.target, payload);
    if (sequence % 128 == 127) s.sync();  // within the socket's buffer
  }
  s.sync();
  for (const auto& [text, flags] : std::vector<std::pair<std::string, std::vector<uint8_t>>>{
           {"z", {0}}, {"xy", {1, 0}}}) {
    for (size_t i = 0; i < text.size(); ++i) {
      std::vector<uint8_t> payload;
      AppendRecord(payload, kRecordFragment, Fragment(1, sequence++, flags[i], {static_cast<uint8_t>(text[i])}));
      s.peer.send(s.target, payload);
    }
  }
  s.sync();
  const std::string logged = testing::internal::GetCapturedStderr();
  char expected[80];
  // The log line shows the connection id as eight upper-case hex digits.
  std::snprintf(expected, sizeof expected, "stream session %08X: oversized message on channel 1 dropped", s.connId);
  EXPECT_NE(logged.find(expected), std::string::npos) << logged.substr(0, 2000);
  const auto messages = s.events.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].data, (std::vector<uint8_t>{'z'}));
  EXPECT_EQ(messages[1].data, (std::vector<uint8_t>{'x', 'y'}));
}

TEST(SessionRecords, APassHandlesAtMost256DatagramsBeforeItsAcknowledgements) {
  Script s(Role::Viewer);
  // The first message holds the session's network thread while 400 more
  // wait in its socket, sent so that they may come coalesced.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  s.events.onMessageHook = [&](Channel, const uint8_t*, size_t) {
    // Only the first message blocks, and only until `release` is set; later messages pass through
    // the hook at once.
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  s.connect();
  std::vector<uint8_t> payload;
  AppendRecord(payload, kRecordFragment, Fragment(1, 0, 0, {'G'}));
  s.peer.send(s.target, payload);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  constexpr uint32_t kBurst = 400;
  std::vector<std::vector<uint8_t>> burst;
  const uint64_t sequence = s.peer.lastSequence();
  for (uint32_t i = 1; i <= kBurst; ++i) {
    payload.clear();
    AppendRecord(payload, kRecordFragment, Fragment(1, i, 0, {static_cast<uint8_t>(i)}));
    // Sealed with consecutive sequences following the last one sent, so none of them is seen as a
    // replay.
    burst.push_back(s.peer.seal(payload, 2, sequence + i, s.connId));
  }
  s.peer.sendRawBatch(s.target, burst);
  release.set_value();
  // All 401 messages: the first one plus the 400 of the burst.
  ASSERT_TRUE(s.events.waitFor([&] { return s.events.messages().size() == kBurst + 1; }, kWaitMs));

  // Each pass ends with one acknowledgement: none moves on by more than 256.
  std::vector<SeenDatagram> seen;
  ASSERT_TRUE(s.peer.receiveUntil([&](const SeenDatagram& d) { return Acknowledges(d, 1, kBurst + 1); }, kWaitMs,
                                  seen))
      << "the burst was never acknowledged whole";
  std::vector<uint32_t> cumulative;
  for (const SeenDatagram& d : seen) {
    for (uint32_t c : Acks(d, 1)) cumulative.push_back(c);
  }
  // Sequence 0 was acknowledged before the burst arrived, so counting starts at 1. A run 1, 257,
  // 401 passes; a single jump from 1 to 401 fails.
  uint32_t before = 1;
  for (uint32_t c : cumulative) {
    // The subtraction is unsigned, so an acknowledgement going backwards becomes a huge difference
    // and fails too.
    EXPECT_LE(c - before, 256u) << "acknowledged " << before << " then " << c;
    before = c;
  }
}

// The descriptor of this process's UDP socket bound to `port`, or -1.
int SocketOnPort(uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    // Each entry name is a descriptor number; getsockname fails for descriptors that are not
    // sockets, and those are skipped.
    const int fd = std::atoi(entry->d_name);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Skips "." and "..", and the descriptor of the directory being read.
    if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    uint16_t bound = 0;
    if (address.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    // The scan does not stop at a match, so the last matching descriptor is the one returned.
    if (bound == port) found = fd;
  }
  ::closedir(dir);
  return found;
}

TEST(SessionRecords, ASocketErrorClosesTheSession) {
  Script s(Role::Viewer);
  s.connect();
  // Something that is not a socket in the session's socket's place: its
  // next read fails.
  const int fd = SocketOnPort(s.session.localPort());
  ASSERT_GE(fd, 0);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null, 0);
  // The session's descriptor number now refers to /dev/null, and closing `null` leaves only that
  // copy open.
  ASSERT_EQ(::dup2(null, fd), fd);
  ::close(null);
  ASSERT_TRUE(s.events.waitForState(SessionState::Closed, kWaitMs));
  EXPECT_EQ(s.events.states().back().second, "socket error");
}

TEST(SessionRecords, DatagramsTheImpairmentHoldsGoOutAfterItIsSwitchedOff) {
  Script s(Role::Viewer);
  s.connect();
  NetworkImpairment slow;
  slow.delayMs = 1000;
  s.session.setImpairment(slow);
  std::vector<uint8_t> payload;
  AppendRecord(payload, kRecordPing, Ping(77, 9));
  s.peer.send(s.target, payload);
  // The pong waits in the impairment, which is then switched off.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.session.setImpairment(NetworkImpairment{});
  std::vector<SeenDatagram> seen;
  EXPECT_TRUE(s.peer.receiveUntil([](const SeenDatagram& d) { return HasPong(d, Ping(77, 9)); }, kWaitMs, seen));
}

TEST(SessionRecords, ACloseRecordEndsTheDatagramAndTheSession) {
  Script s(Role::Viewer);
  s.connect();
  std::vector<uint8_t> payload;
  // The ping after the close record must not be handled: no pong may come back.
  AppendRecord(payload, kRecordClose, {4});
  AppendRecord(payload, kRecordPing, Ping(55, 1));
  s.peer.send(s.target, payload);
  ASSERT_TRUE(s.events.waitForState(SessionState::Closed, kWaitMs));
  EXPECT_EQ(s.events.states().back().second, "closed by peer");
  for (const SeenDatagram& d : s.peer.drain(300)) {
    for (const auto& r : d.records) EXPECT_FALSE(r.type == kRecordPong && r.body == Ping(55, 1));
  }
}

TEST(SessionRecords, MtuProbesWithinRangeAreAcknowledged) {
  Script s(Role::Viewer);
  s.connect();
  // One size inside the range and one just outside each end of it: 1199 below 1200 and 1473 above
  // 1472.
  for (const uint16_t size : {uint16_t(1199), uint16_t(1300), uint16_t(1473)}) {
    std::vector<uint8_t> body;
    // The probe body is the probed size in 2 bytes; an acknowledgement must echo it exactly.
    AppendLe(body, size, 2);
    std::vector<uint8_t> payload;
    AppendRecord(payload, kRecordMtuProbe, body);
    s.peer.send(s.target, payload);
    bool acked = false;
    for (const SeenDatagram& d : s.sync()) {
      for (const auto& r : d.records) acked = acked || (r.type == kRecordMtuAck && r.body == body);
    }
    EXPECT_EQ(acked, size == 1300) << size;
  }
}

}  // namespace
}  // namespace pl::stream
