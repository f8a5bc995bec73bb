// Sessions reaching each other through a test relay: probes and binds on
// the wire, the relay path taken after the direct candidates' head start,
// a direct path taking over, a refused binding, and two relays tried in
// the order of their probe answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "stream/Clock.h"
#include "stream/UdpSocket.h"
#include "stream/session/Records.h"
#include "stream/session/Session.h"
#include "tests/support/streamsession/ScriptedPeer.h"
#include "tests/support/streamsession/SessionPair.h"
#include "tests/support/streamsession/TestKeys.h"
#include "tests/support/streamsession/TestRelay.h"

namespace pl::stream {
namespace {

using test::AppendLe;
using test::AppendRecord;
using test::SeenDatagram;
using test::TestRelay;

constexpr int kWaitMs = 30000;

RelayCandidate Candidate(const TestRelay& relay, uint8_t tokenByte, const char* name) {
  RelayCandidate c;
  c.endpoint = relay.endpoint();
  c.token.fill(tokenByte);
  c.name = name;
  return c;
}

std::vector<TestRelay::Arrival> OfKind(const std::vector<TestRelay::Arrival>& all, uint8_t kind, uint8_t role = 0) {
  std::vector<TestRelay::Arrival> out;
  for (const auto& a : all) {
    if (a.kind == kind && (role == 0 || a.role == role)) out.push_back(a);
  }
  return out;
}

SessionConfig BaseConfig(Role role, const SessionKeys& keys, uint32_t connId) {
  SessionConfig config;
  config.role = role;
  config.connId = connId;
  config.hostToViewer = keys.hostToViewer;
  config.viewerToHost = keys.viewerToHost;
  config.handshakeTimeoutMs = 20000;
  return config;
}

TEST(SessionRelay, SilentDirectPathGivesWayToTheRelayAfterItsHeadStart) {
  TestRelay relay;
  relay.setProbeDelayUs(3000);
  const SessionKeys keys = test::MakeSessionKeys();
  const uint32_t connId = test::NextConnId();
  // The viewer's only direct candidate is a socket nobody reads.
  UdpSocket silent;
  std::string error;
  ASSERT_TRUE(silent.open(0, error)) << error;

  test::SessionRecorder hostEvents, viewerEvents;  // outlive the sessions calling them
  Session host, viewer;
  SessionConfig config = BaseConfig(Role::Host, keys, connId);
  config.relays = {Candidate(relay, 0x5A, "relay-a")};
  ASSERT_TRUE(host.start(config, hostEvents.callbacks(), error)) << error;
  config = BaseConfig(Role::Viewer, keys, connId);
  config.candidates = {test::LoopbackEndpoint(silent.boundPort())};
  config.relays = {Candidate(relay, 0x5A, "relay-a")};
  config.relayDelayMs = 400;
  const int64_t viewerStart = NowUs();
  ASSERT_TRUE(viewer.start(config, viewerEvents.callbacks(), error)) << error;
  ASSERT_TRUE(viewerEvents.waitForState(SessionState::Connected, kWaitMs));
  ASSERT_TRUE(hostEvents.waitForState(SessionState::Connected, kWaitMs));
  const int64_t connectedAfter = NowUs() - viewerStart;

  const auto arrivals = relay.arrivals();
  // Both probed at once with 9-byte probes; the host (no candidates) bound
  // at once, the viewer only after its 400 ms.
  ASSERT_FALSE(OfKind(arrivals, 16).empty());
  for (const auto& probe : OfKind(arrivals, 16)) EXPECT_EQ(probe.size, 9u);
  const auto viewerBinds = OfKind(arrivals, 18, 2);
  const auto hostBinds = OfKind(arrivals, 18, 1);
  ASSERT_FALSE(viewerBinds.empty());
  ASSERT_FALSE(hostBinds.empty());
  EXPECT_GE(viewerBinds[0].atUs - viewerStart, 400000);
  EXPECT_EQ(viewerBinds[0].size, 18u);
  EXPECT_GE(connectedAfter, 400000);

  for (Session* s : {&host, &viewer}) {
    const SessionStats stats = s->stats();
    EXPECT_TRUE(stats.viaRelay);
    EXPECT_EQ(stats.relayName, "relay-a");
    EXPECT_GE(stats.relayRttUs, 3000);
    EXPECT_EQ(stats.peer, relay.endpoint().toString());
  }
  // Messages travel through it.
  const std::vector<uint8_t> hi = {9, 8, 7};
  ASSERT_TRUE(viewer.sendMessage(1, hi.data(), hi.size()));
  ASSERT_TRUE(hostEvents.waitFor([&] { return !hostEvents.messages().empty(); }, kWaitMs));
  EXPECT_EQ(hostEvents.messages()[0].data, hi);
  EXPECT_GT(relay.forwarded(), 2u);
}

TEST(SessionRelay, ADirectPathFoundLaterTakesOver) {
  TestRelay relay;
  const SessionKeys keys = test::MakeSessionKeys();
  const uint32_t connId = test::NextConnId();
  test::ScriptedPeer host(1, keys, connId);
  test::SessionRecorder events;
  Session viewer;
  SessionConfig config = BaseConfig(Role::Viewer, keys, connId);
  config.relays = {Candidate(relay, 0x33, "relay-b")};
  std::string error;
  ASSERT_TRUE(viewer.start(config, events.callbacks(), error)) << error;
  const Endpoint direct = test::LoopbackEndpoint(viewer.localPort());

  // The scripted host binds too; then greets the viewer through the relay.
  std::vector<uint8_t> bind(18, 0x33);
  bind[0] = 18;
  bind[17] = 1;
  host.sendRaw(relay.endpoint(), bind);
  // (The relay's log wakes no waiter: poll it.)
  const int64_t bindDeadline = NowUs() + int64_t{kWaitMs} * 1000;
  while (OfKind(relay.arrivals(), 18, 2).empty() && NowUs() < bindDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(OfKind(relay.arrivals(), 18, 2).empty());
  std::vector<uint8_t> hello;
  AppendRecord(hello, kRecordHello, test::HelloBody(1, 1, connId, 1));
  host.send(relay.endpoint(), hello, 1);
  ASSERT_TRUE(events.waitForState(SessionState::Connected, kWaitMs));
  EXPECT_TRUE(viewer.stats().viaRelay);
  EXPECT_EQ(viewer.stats().relayName, "relay-b");

  // Now a ping straight from the host's own address, numbered higher.
  std::vector<uint8_t> ping;
  std::vector<uint8_t> body;
  AppendLe(body, 77, 4);
  AppendLe(body, NowUs(), 8);
  AppendRecord(ping, kRecordPing, body);
  host.send(direct, ping);
  // The pong comes back directly, and the session no longer counts the relay.
  bool pong = false;
  const int64_t deadline = NowUs() + int64_t{kWaitMs} * 1000;
  while (!pong && NowUs() < deadline) {
    SeenDatagram d;
    if (!host.receive(1000, d) || !d.opened) continue;
    for (const auto& r : d.records) pong = pong || (r.type == kRecordPong && r.body.size() == 12 && r.body[0] == 77);
  }
  EXPECT_TRUE(pong);
  const SessionStats stats = viewer.stats();
  EXPECT_FALSE(stats.viaRelay);
  EXPECT_TRUE(stats.relayName.empty());
  EXPECT_EQ(stats.peer, host.endpoint().toString());
}

TEST(SessionRelay, ARefusedBindingIsRetriedAndNeverGreeted) {
  TestRelay relay;
  relay.setRefuseBinds(true);
  const SessionKeys keys = test::MakeSessionKeys();
  const uint32_t connId = test::NextConnId();
  test::SessionRecorder events;
  Session viewer;
  SessionConfig config = BaseConfig(Role::Viewer, keys, connId);
  config.relays = {Candidate(relay, 0x44, "relay-c")};
  config.handshakeTimeoutMs = 5000;  // about ten binds
  std::string error;
  const int64_t start = NowUs();
  ASSERT_TRUE(viewer.start(config, events.callbacks(), error)) << error;
  ASSERT_TRUE(events.waitForState(SessionState::Closed, kWaitMs));
  EXPECT_EQ(events.states().back().second, "handshake timed out");

  const auto arrivals = relay.arrivals();
  const auto binds = OfKind(arrivals, 18);
  ASSERT_GE(binds.size(), 3u);
  // Every 500 ms: none comes early, and the typical gap is the period. A
  // stalled thread makes single gaps long, or short as the relay sees them.
  std::vector<int64_t> gaps;
  for (size_t i = 0; i < binds.size(); ++i) {
    EXPECT_GE(binds[i].atUs - start, static_cast<int64_t>(i) * 500000) << i;
    if (i > 0) gaps.push_back(binds[i].atUs - binds[i - 1].atUs);
  }
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LT(gaps[gaps.size() / 2], 750000);
  // Only probes and binds: no hello went to the relay. The probe was
  // answered, so probing stopped; one unanswered for 300 ms is sent again,
  // but had probing gone on, probes (every 300 ms) would outnumber binds.
  const auto probes = OfKind(arrivals, 16);
  EXPECT_GE(probes.size(), 1u);
  EXPECT_LT(probes.size(), binds.size());
  EXPECT_EQ(arrivals.size(), binds.size() + probes.size());
  EXPECT_EQ(relay.forwarded(), 0u);
}

// Two relays, one that never answers a probe configured first; host and
// viewer each have a direct candidate nobody answers and give it three
// seconds, in which the other relay's probe (sent again every 300 ms until
// answered) is answered even on a busy machine.
struct TwoRelays {
  TwoRelays() { mute.setAnswerProbes(false); }
  // Starts both sessions; false with the reason when one does not start.
  bool start(std::string& error) {
    if (!silent.open(0, error)) return false;
    for (Role role : {Role::Host, Role::Viewer}) {
      SessionConfig config = BaseConfig(role, keys, connId);
      config.candidates = {test::LoopbackEndpoint(silent.boundPort())};
      config.relayDelayMs = 3000;
      config.relays = {Candidate(mute, 0x61, "relay-mute"), Candidate(answering, 0x62, "relay-answering")};
      Session& session = role == Role::Host ? host : viewer;
      if (!session.start(config, (role == Role::Host ? hostEvents : viewerEvents).callbacks(), error)) return false;
    }
    return true;
  }

  TestRelay mute, answering;
  const SessionKeys keys = test::MakeSessionKeys();
  const uint32_t connId = test::NextConnId();
  UdpSocket silent;
  test::SessionRecorder hostEvents, viewerEvents;  // outlive the sessions calling them
  Session host, viewer;
};

TEST(SessionRelay, TheRelayThatAnsweredItsProbeSoonerIsBoundFirst) {
  TwoRelays t;
  std::string error;
  const int64_t start = NowUs();
  ASSERT_TRUE(t.start(error)) << error;
  ASSERT_TRUE(t.viewerEvents.waitForState(SessionState::Connected, kWaitMs));
  ASSERT_TRUE(t.hostEvents.waitForState(SessionState::Connected, kWaitMs));

  // The answering relay ranks first although configured second: each side
  // binds there after its three seconds, and at the mute one (if still
  // connecting) 250 ms later.
  const auto answeringArrivals = t.answering.arrivals();
  const auto muteArrivals = t.mute.arrivals();
  EXPECT_GE(OfKind(answeringArrivals, 16).size(), 2u);  // a probe from each side
  EXPECT_GE(OfKind(muteArrivals, 16).size(), 2u);
  for (uint8_t role : {1, 2}) {
    SCOPED_TRACE(role);
    const auto answeringBinds = OfKind(answeringArrivals, 18, role);
    ASSERT_FALSE(answeringBinds.empty());
    EXPECT_GE(answeringBinds[0].atUs - start, 3000000);
    const auto muteBinds = OfKind(muteArrivals, 18, role);
    if (!muteBinds.empty()) {
      EXPECT_GE(muteBinds[0].atUs - start, 3250000);
      EXPECT_LT(answeringBinds[0].atUs, muteBinds[0].atUs);
    }
  }
  for (Session* s : {&t.host, &t.viewer}) {
    const SessionStats stats = s->stats();
    EXPECT_TRUE(stats.viaRelay);
    // The relay that carries it is the one of its address, with that one's RTT.
    if (stats.relayName == "relay-answering") {
      EXPECT_EQ(stats.peer, t.answering.endpoint().toString());
      EXPECT_GT(stats.relayRttUs, 0);
    } else {
      EXPECT_EQ(stats.relayName, "relay-mute");
      EXPECT_EQ(stats.peer, t.mute.endpoint().toString());
      EXPECT_EQ(stats.relayRttUs, 0);  // never measured
    }
  }
  EXPECT_GT(t.answering.forwarded(), 0u);
}

TEST(SessionRelay, WhenTheFirstRankedRelayRefusesTheNextOneCarriesTheSession) {
  TwoRelays t;
  t.answering.setRefuseBinds(true);
  std::string error;
  const int64_t start = NowUs();
  ASSERT_TRUE(t.start(error)) << error;
  ASSERT_TRUE(t.viewerEvents.waitForState(SessionState::Connected, kWaitMs));
  ASSERT_TRUE(t.hostEvents.waitForState(SessionState::Connected, kWaitMs));
  const int64_t connectedAfter = NowUs() - start;

  // The refusing relay was tried first, after the three seconds; the other
  // one, 250 ms after that, carries the session.
  for (uint8_t role : {1, 2}) {
    SCOPED_TRACE(role);
    const auto refused = OfKind(t.answering.arrivals(), 18, role);
    const auto taken = OfKind(t.mute.arrivals(), 18, role);
    ASSERT_FALSE(refused.empty());
    ASSERT_FALSE(taken.empty());
    // (A busy machine may delay either bind, but neither comes early.)
    EXPECT_GE(refused[0].atUs - start, 3000000);
    EXPECT_GE(taken[0].atUs - start, 3250000);
    EXPECT_LT(refused[0].atUs, taken[0].atUs);
  }
  EXPECT_GE(connectedAfter, 3250000);
  for (Session* s : {&t.host, &t.viewer}) {
    const SessionStats stats = s->stats();
    EXPECT_TRUE(stats.viaRelay);
    EXPECT_EQ(stats.relayName, "relay-mute");
    EXPECT_EQ(stats.peer, t.mute.endpoint().toString());
    EXPECT_EQ(stats.relayRttUs, 0);  // never measured
  }
  // Messages travel through it, and nothing through the refusing one.
  const std::vector<uint8_t> hi = {4, 5, 6};
  ASSERT_TRUE(t.host.sendMessage(1, hi.data(), hi.size()));
  ASSERT_TRUE(t.viewerEvents.waitFor([&] { return !t.viewerEvents.messages().empty(); }, kWaitMs));
  EXPECT_EQ(t.viewerEvents.messages()[0].data, hi);
  EXPECT_EQ(t.answering.forwarded(), 0u);
}

}  // namespace
}  // namespace pl::stream
