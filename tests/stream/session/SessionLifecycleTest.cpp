#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "stream/Clock.h"
#include "stream/UdpSocket.h"
#include "stream/session/Records.h"
#include "stream/session/Session.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/streamsession/LossyProxy.h"
#include "tests/support/streamsession/SessionPair.h"
#include "tests/support/streamsession/TestKeys.h"

namespace pl::stream {
namespace {

using test::Direction;
using test::LoopbackEndpoint;
using test::SessionPair;
using test::WaitUntil;

// Bounds are generous: the suites run next to others and under sanitizers.
constexpr int kWaitMs = 30000;

uint16_t DeadPort() {
  UdpSocket socket;
  std::string error;
  EXPECT_TRUE(socket.open(0, error)) << error;
  return socket.boundPort();  // closed again when `socket` goes
}

SessionConfig ViewerConfig(const SessionKeys& keys, uint32_t connId, uint16_t port) {
  SessionConfig config;
  config.role = Role::Viewer;
  config.connId = connId;
  config.hostToViewer = keys.hostToViewer;
  config.viewerToHost = keys.viewerToHost;
  config.candidates = {LoopbackEndpoint(port)};
  return config;
}

// Waits until the proxy has logged every datagram `viewer` sent: all go
// through it, and it opens and logs each, blackholed ones too.
bool ProxySawAllFrom(const test::LossyProxy& proxy, const Session& viewer) {
  return WaitUntil(
      [&] {
        size_t seen = 0;
        for (const test::SeenDatagram& d : proxy.seen()) seen += d.direction == Direction::ToHost;
        return seen >= viewer.stats().datagramsSent;
      },
      kWaitMs);
}

std::vector<test::SeenDatagram> WithRecord(const std::vector<test::SeenDatagram>& all, Direction direction,
                                           uint8_t type) {
  std::vector<test::SeenDatagram> out;
  for (const test::SeenDatagram& d : all) {
    if (d.direction != direction) continue;
    for (const test::SeenRecord& r : d.records) {
      if (r.type == type) {
        out.push_back(d);
        break;
      }
    }
  }
  return out;
}

TEST(SessionLifecycle, ConnectsAndNamesThePeerInTheReason) {
  SessionPair pair({});
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  ASSERT_NE(pair.host->localPort(), 0);
  ASSERT_NE(pair.viewer->localPort(), 0);
  const auto viewerStates = pair.viewerEvents.states();
  ASSERT_EQ(viewerStates.size(), 1u);
  EXPECT_EQ(viewerStates[0].first, SessionState::Connected);
  EXPECT_EQ(viewerStates[0].second, "handshake with " + LoopbackEndpoint(pair.host->localPort()).toString());
  const auto hostStates = pair.hostEvents.states();
  ASSERT_EQ(hostStates.size(), 1u);
  EXPECT_EQ(hostStates[0].second, "handshake with " + LoopbackEndpoint(pair.viewer->localPort()).toString());
  EXPECT_EQ(pair.host->state(), SessionState::Connected);
  // Pings flow both ways: the RTT estimate leaves its starting value.
  const int64_t deadline = NowUs() + int64_t{kWaitMs} * 1000;
  while (pair.viewer->stats().srttUs == 100000 && NowUs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const SessionStats stats = pair.viewer->stats();
  EXPECT_NE(stats.srttUs, 100000);
  EXPECT_EQ(stats.peer, LoopbackEndpoint(pair.host->localPort()).toString());
  EXPECT_GT(stats.datagramsReceived, 0u);
  EXPECT_EQ(stats.authFailures, 0u);
}

TEST(SessionLifecycle, DeadPortTimesOutWithHellosAHundredMillisecondsApart) {
  const SessionKeys keys = test::MakeSessionKeys();
  test::LossyProxy proxy(LoopbackEndpoint(DeadPort()), 1);
  proxy.setKeys(keys);
  test::SessionRecorder events;
  Session viewer;
  SessionConfig config = ViewerConfig(keys, test::NextConnId(), proxy.viewerPort());
  config.handshakeTimeoutMs = 3000;
  std::string error;
  const int64_t started = NowUs();
  ASSERT_TRUE(viewer.start(config, events.callbacks(), error)) << error;
  ASSERT_TRUE(events.waitForState(SessionState::Closed, kWaitMs));
  const int64_t closedAfter = NowUs() - started;
  const auto states = events.states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].second, "handshake timed out");
  EXPECT_GT(closedAfter, 3000000);

  ASSERT_TRUE(ProxySawAllFrom(proxy, viewer));
  const auto hellos = WithRecord(proxy.seen(), Direction::ToHost, kRecordHello);
  ASSERT_GE(hellos.size(), 3u);
  EXPECT_LE(hellos.size(), 31u);
  // Each hello carries the time it was made (after version, role and
  // connection id); arrival times at a busy proxy would blur the spacing.
  std::vector<int64_t> made;
  for (const auto& h : hellos) {
    EXPECT_EQ(h.packetType, 1);
    ASSERT_EQ(h.records[0].body.size(), kHelloBodySize);
    int64_t at = 0;
    for (int i = 7; i >= 0; --i) at = (at << 8) | h.records[0].body[9 + i];
    made.push_back(at);
  }
  // None early; a stalled thread makes single gaps long, and the typical
  // gap is the spacing.
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < made.size(); ++i) {
    EXPECT_GE(made[i] - made[i - 1], 100000) << i;
    gaps.push_back(made[i] - made[i - 1]);
  }
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LT(gaps[gaps.size() / 2], 200000);
}

TEST(SessionLifecycle, BlackholeEndsBothEndsAsSilentWhilePingsContinue) {
  SessionPair pair({.proxy = true, .seed = 3, .handshakeTimeoutMs = 20000, .silenceTimeoutMs = 3000});
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  const int64_t holeAt = NowUs();
  test::Impairments hole;
  hole.blackhole = true;
  pair.proxy->set(Direction::ToHost, hole);
  pair.proxy->set(Direction::ToViewer, hole);
  ASSERT_TRUE(pair.viewerEvents.waitForState(SessionState::Closed, kWaitMs));
  ASSERT_TRUE(pair.hostEvents.waitForState(SessionState::Closed, kWaitMs));
  EXPECT_EQ(pair.viewerEvents.states().back().second, "peer went silent");
  EXPECT_EQ(pair.hostEvents.states().back().second, "peer went silent");
  ASSERT_TRUE(ProxySawAllFrom(*pair.proxy, *pair.viewer));
  // Each ping carries the time it was made (after its 4-byte counter);
  // arrival times at a busy proxy would blur the spacing.
  std::vector<int64_t> pings;
  for (const auto& d : WithRecord(pair.proxy->seen(), Direction::ToHost, kRecordPing)) {
    for (const test::SeenRecord& r : d.records) {
      if (r.type != kRecordPing || r.body.size() < kPingBodySize) continue;
      int64_t made = 0;
      for (int i = 7; i >= 0; --i) made = (made << 8) | r.body[4 + i];
      if (made > holeAt) pings.push_back(made);
    }
  }
  // 3 s of silence at one ping per 250 ms; a stalled thread may cost some.
  EXPECT_GE(pings.size(), 4u);
  for (size_t i = 1; i < pings.size(); ++i) EXPECT_GE(pings[i] - pings[i - 1], 250000);
}

TEST(SessionLifecycle, CloseSendsExactlyThreeCloseRecords) {
  SessionPair pair({.proxy = true});
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  pair.viewer->close(7);
  EXPECT_EQ(pair.viewer->state(), SessionState::Closed);
  ASSERT_TRUE(pair.hostEvents.waitForState(SessionState::Closed, kWaitMs));
  EXPECT_EQ(pair.hostEvents.states().back().second, "closed by peer");
  pair.viewer->close(7);  // a second close sends and reports nothing more
  ASSERT_TRUE(ProxySawAllFrom(*pair.proxy, *pair.viewer));
  const auto closes = WithRecord(pair.proxy->seen(), Direction::ToHost, kRecordClose);
  ASSERT_EQ(closes.size(), 3u);
  for (size_t i = 0; i < closes.size(); ++i) {
    EXPECT_EQ(closes[i].packetType, 2);
    ASSERT_EQ(closes[i].records.size(), 1u);
    EXPECT_EQ(closes[i].records[0].body, std::vector<uint8_t>{7});
    if (i > 0) {
      EXPECT_GT(closes[i].sequence, closes[i - 1].sequence);
    }
  }
  const auto states = pair.viewerEvents.states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].first, SessionState::Closed);
  EXPECT_EQ(states[1].second, "closed locally");
  // The host answers nothing once it heard the close.
  EXPECT_TRUE(WithRecord(pair.proxy->seen(), Direction::ToViewer, kRecordClose).empty());
}

TEST(SessionLifecycle, StartIsRefusedWhenStartedClosedOrKeysWereUsed) {
  const SessionKeys keys = test::MakeSessionKeys();
  const SessionConfig config = ViewerConfig(keys, test::NextConnId(), DeadPort());
  test::SessionRecorder events;
  std::string error;
  {
    Session session;
    ASSERT_TRUE(session.start(config, events.callbacks(), error)) << error;
    EXPECT_FALSE(session.start(config, events.callbacks(), error));
    EXPECT_EQ(error, "session already started");
    session.close(0);
    error.clear();
    EXPECT_FALSE(session.start(config, events.callbacks(), error));
    EXPECT_EQ(error, "session already started");
  }
  {
    // Closing an idle session notifies nobody, and it stays spent.
    test::SessionRecorder idleEvents;
    Session session;
    session.close(0);
    EXPECT_EQ(session.state(), SessionState::Idle);
    EXPECT_TRUE(idleEvents.states().empty());
    EXPECT_FALSE(session.start(ViewerConfig(test::MakeSessionKeys(), 1, 9), idleEvents.callbacks(), error));
  }
  {
    // The same keys in a new session would repeat every nonce.
    Session again;
    EXPECT_FALSE(again.start(config, events.callbacks(), error));
    EXPECT_EQ(error, "session keys already used");
    EXPECT_EQ(again.state(), SessionState::Idle);
  }
  {
    // A bind failure leaves the keys unused: a retry with them may start.
    const SessionKeys fresh = test::MakeSessionKeys();
    UdpSocket taken;
    ASSERT_TRUE(taken.open(0, error)) << error;
    SessionConfig clash = ViewerConfig(fresh, test::NextConnId(), DeadPort());
    clash.localPort = taken.boundPort();
    Session first;
    EXPECT_FALSE(first.start(clash, events.callbacks(), error));
    EXPECT_NE(error.find("bind"), std::string::npos) << error;
    clash.localPort = 0;
    Session second;
    EXPECT_TRUE(second.start(clash, events.callbacks(), error)) << error;
  }
}

// Destroying a session from its own network thread, for each way that
// thread can see the session close.
TEST(SessionLifecycle, DestroyingTheSessionInsideItsOwnCallbackIsSafe) {
  for (const bool byPeer : {true, false}) {
    SCOPED_TRACE(byPeer ? "closed by peer" : "handshake timed out");
    SessionPair pair({});
    std::atomic<bool> destroyed{false};
    pair.viewerEvents.onStateHook = [&](SessionState state, const std::string&) {
      if (state != SessionState::Closed) return;
      pair.viewer.reset();
      destroyed = true;
    };
    if (byPeer) {
      ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
      pair.host->close(1);
    } else {
      SessionConfig config = ViewerConfig(pair.keys, pair.connId, DeadPort());
      config.handshakeTimeoutMs = 300;
      std::string error;
      ASSERT_TRUE(pair.viewer->start(config, pair.viewerEvents.callbacks(), error)) << error;
    }
    const int64_t deadline = NowUs() + int64_t{kWaitMs} * 1000;
    while (!destroyed && NowUs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(destroyed);
    // Give the detached thread time to run on past the callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pair.viewerEvents.states().back().second, byPeer ? "closed by peer" : "handshake timed out");
  }
}

}  // namespace
}  // namespace pl::stream
