// The tunnel client end to end over loopback: application -> local port ->
// tunnel -> test relay hub -> target server, and the hub's failures.
#include "cloud/TunnelClient.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/TcpSocket.h"
#include "foundation/Common.h"
#include "foundation/Hash.h"
#include "tests/support/LoopbackTcp.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/relayhub/Blackhole.h"
#include "tests/support/relayhub/LoopbackServer.h"
#include "tests/support/relayhub/RelayHub.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define PL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define PL_SANITIZED 1
#endif
#endif

namespace {

using pl::cloud::IoResult;
using pl::cloud::TcpSocket;
using pl::cloud::TunnelClient;
using pl::test::Blackhole;
using pl::test::LoopbackServer;
using pl::test::RelayHub;
using pl::test::WaitUntil;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

#ifdef PL_SANITIZED
constexpr size_t kBulk = 4u << 20;
#else
constexpr size_t kBulk = 48u << 20;
#endif
// A stop wakes its threads; one that waited instead would run into a 10 s
// connect or handshake limit. The bound tells the two apart with room for a
// loaded or sanitized machine.
constexpr long kStopBoundMs = 5000;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The threads of this process now.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Reads until `count` bytes or the end of the stream (or 10 s of silence).
Bytes ReadUpTo(TcpSocket& s, size_t count) {
  Bytes got;
  std::vector<uint8_t> buffer(65536);
  while (got.size() < count) {
    if (s.waitReadable(10000) != 1) break;
    size_t n = 0;
    if (s.recv(buffer.data(), std::min(buffer.size(), count - got.size()), n) != IoResult::kDone) break;
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
  }
  return got;
}

// True when the peer ends the stream within timeoutMs without sending data.
bool ClosedByPeer(TcpSocket& s, int timeoutMs) {
  if (s.waitReadable(timeoutMs) != 1) return false;
  uint8_t b;
  size_t n = 0;
  return s.recv(&b, 1, n) == IoResult::kClosed;
}

// Bulk data both ways through an application connection, from two threads,
// until end(); flowing (echoed bytes back) before the constructor returns.
class Traffic {
 public:
  explicit Traffic(TcpSocket& app) : app_(app) {
    pusher_ = std::thread([this] {
      const Bytes chunk(65536, 0x11);
      while (!quit_.load() && app_.sendAll(chunk.data(), chunk.size())) {
      }
    });
    drainer_ = std::thread([this] {
      std::vector<uint8_t> buffer(65536);
      while (!quit_.load() && app_.waitReadable(100) >= 0) {
        size_t n = 0;
        if (app_.recv(buffer.data(), buffer.size(), n) != IoResult::kDone) break;
        received_ += n;
      }
    });
    EXPECT_TRUE(WaitUntil([this] { return received_.load() > 0; }, 10000)) << "no traffic came back";
  }
  ~Traffic() { end(); }
  void end() {
    quit_ = true;
    app_.shutdownBoth();
    if (pusher_.joinable()) pusher_.join();
    if (drainer_.joinable()) drainer_.join();
  }

 private:
  TcpSocket& app_;
  std::atomic<bool> quit_{false};
  std::atomic<size_t> received_{0};
  std::thread pusher_;
  std::thread drainer_;
};

class TunnelClientTest : public ::testing::Test {
 protected:
  Bytes id = pl::RandomBytes(16);
  Bytes secret = pl::RandomBytes(32);
  LoopbackServer target;
  RelayHub hub;
  std::shared_ptr<TunnelClient> tunnel = std::make_shared<TunnelClient>();
  std::promise<void> finished;
  std::future<void> finishedFuture = finished.get_future();
  std::string error;

  void StartTarget(LoopbackServer::Mode mode, Bytes reply = {}) {
    ASSERT_TRUE(target.start(mode, error, std::move(reply))) << error;
  }
  void StartHub(RelayHub::Mode mode = RelayHub::Mode::Normal, uint64_t limit = 0, Bytes greeting = {}) {
    RelayHub::Options o;
    o.id = id;
    o.secret = secret;
    o.targetPort = target.port();
    o.mode = mode;
    o.limitBytes = limit;
    o.greeting = std::move(greeting);
    ASSERT_TRUE(hub.start(o, error)) << error;
  }
  void StartTunnel(int lifetimeMs = 60000, int handshakeTimeoutMs = 10000) {
    TunnelClient::Options options;
    options.lifetimeMs = lifetimeMs;
    options.connectTimeoutMs = 2000;
    options.handshakeTimeoutMs = handshakeTimeoutMs;
    tunnel->onFinished = [this] { finished.set_value(); };
    ASSERT_TRUE(tunnel->start("127.0.0.1", hub.port(), id, secret, options, error)) << error;
    ASSERT_NE(tunnel->localPort(), 0);
  }
  void Connect(TcpSocket& app) {
    ASSERT_TRUE(app.connect("127.0.0.1", tunnel->localPort(), 2000, error)) << error;
  }
  bool Finished(int timeoutMs) {
    return finishedFuture.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
  }
  // Sends `data` and expects it back from an echo target.
  void EchoRoundTrip(TcpSocket& app, const Bytes& data) {
    ASSERT_TRUE(app.sendAll(data.data(), data.size()));
    EXPECT_EQ(ReadUpTo(app, data.size()), data);
  }
  void TearDown() override {
    tunnel->stop();
    hub.stop();
    target.stop();
  }
};

TEST(TunnelClientOptionsTest, OptionsForTicket) {
  const int64_t now = pl::UnixNow();
  struct Row {
    const char* name;
    int64_t expiresAt;
    int lifetimeMs;
  };
  const Row rows[] = {
      {"no expiry", 0, 60000},
      {"30 s ahead", now + 30, 60000},
      {"5 min ahead", now + 300, 300000},
      {"1 h ahead", now + 3600, 600000},
      {"in the past", now - 100, 60000},
      {"far future does not overflow", INT64_MAX, 600000},
      {"far past", INT64_MIN, 60000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TunnelClient::Options o = TunnelClient::OptionsForTicket(row.expiresAt);
    // One second of slack for the clock ticking between the two reads.
    EXPECT_NEAR(o.lifetimeMs, row.lifetimeMs, 1000);
    EXPECT_GE(o.lifetimeMs, 60000);
    EXPECT_LE(o.lifetimeMs, 600000);
    EXPECT_EQ(o.connectTimeoutMs, 10000);
    EXPECT_EQ(o.handshakeTimeoutMs, 10000);
  }
}

TEST_F(TunnelClientTest, StartRefusesBadArgumentsAndASecondStart) {
  struct Row {
    const char* name;
    std::string host;
    uint16_t port;
    Bytes id, secret;
    const char* error;
  };
  const Row rows[] = {
      {"15-byte id", "127.0.0.1", 9, Bytes(15, 1), Bytes(32, 1), "malformed tunnel ticket"},
      {"31-byte secret", "127.0.0.1", 9, Bytes(16, 1), Bytes(31, 1), "malformed tunnel ticket"},
      {"empty host", "", 9, Bytes(16, 1), Bytes(32, 1), "no hub address"},
      {"port 0", "127.0.0.1", 0, Bytes(16, 1), Bytes(32, 1), "no hub address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TunnelClient t;
    std::string e;
    EXPECT_FALSE(t.start(row.host, row.port, row.id, row.secret, e));
    EXPECT_EQ(e, row.error);
    EXPECT_EQ(t.localPort(), 0);
  }
  TunnelClient t;
  std::string e;
  ASSERT_TRUE(t.start("127.0.0.1", 9, id, secret, e)) << e;
  EXPECT_FALSE(t.start("127.0.0.1", 9, id, secret, e));
  EXPECT_EQ(e, "already started");
  t.stop();
  t.stop();  // twice is fine
  EXPECT_FALSE(t.start("127.0.0.1", 9, id, secret, e));
  EXPECT_EQ(e, "already started");
}

TEST_F(TunnelClientTest, HubHostFromTheGrantIsEscapedInTheLog) {
  testing::internal::CaptureStderr();
  {
    TunnelClient t;
    ASSERT_TRUE(t.start("evil\nhost", 9, id, secret, error)) << error;
    t.stop();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("for evil\\nhost:9"), std::string::npos) << log;
  EXPECT_EQ(log.find("evil\nhost"), std::string::npos);
}

TEST_F(TunnelClientTest, LargeRandomDataBothWaysAtOnceArrivesExactly) {
  const Bytes down = pl::RandomBytes(kBulk);
  const Bytes up = pl::RandomBytes(kBulk + 12345);
  StartTarget(LoopbackServer::Mode::Exchange, down);
  StartHub();
  StartTunnel();
  TcpSocket app;
  Connect(app);
  // Both directions run at full speed at the same time: neither the tunnel
  // nor the hub may stall one direction while the other's buffers fill.
  std::thread sender([&] { EXPECT_TRUE(app.sendAll(up.data(), up.size())); });
  const Bytes got = ReadUpTo(app, down.size());
  sender.join();
  EXPECT_EQ(got.size(), down.size());
  EXPECT_TRUE(got == down);
  app.close();
  ASSERT_TRUE(WaitUntil([&] { return target.finished() == 1; }, 10000));
  const auto received = target.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size(), up.size());
  EXPECT_TRUE(received[0] == up);
  ASSERT_TRUE(WaitUntil([&] { return tunnel->connectionsLive() == 0; }, 5000));
  tunnel->stop();
  EXPECT_EQ(tunnel->lastError(), "");
  EXPECT_EQ(tunnel->bytesUp(), up.size());
  EXPECT_EQ(tunnel->bytesDown(), down.size());
  EXPECT_EQ(hub.authenticated(), 1u);
}

// An application that reads slowly through a small receive buffer takes
// part of each send once the buffers between have filled: the rest of the
// records opened in place must be kept, in order, for later sends.
TEST_F(TunnelClientTest, ASlowReaderGetsEveryByteInOrder) {
  const Bytes down = pl::RandomBytes(kBulk / 2);
  StartTarget(LoopbackServer::Mode::Exchange, down);
  StartHub();
  StartTunnel();
  TcpSocket app;
  Connect(app);
  // Not much smaller: a tiny window makes TCP itself wait for its probes.
  const int window = 65536;
  ASSERT_EQ(::setsockopt(app.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  Bytes got;
  std::vector<uint8_t> buffer(7000);
  while (got.size() < down.size()) {
    if (app.waitReadable(10000) != 1) break;
    size_t n = 0;
    if (app.recv(buffer.data(), buffer.size(), n) != IoResult::kDone) break;
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
    if (got.size() % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_EQ(got.size(), down.size());
  EXPECT_TRUE(got == down);
  app.close();
  ASSERT_TRUE(WaitUntil([&] { return tunnel->connectionsLive() == 0; }, 5000));
  EXPECT_EQ(tunnel->lastError(), "");
  EXPECT_EQ(tunnel->bytesDown(), down.size());
}

TEST_F(TunnelClientTest, FourConnectionsConcurrentlyThenTheFifthIsRefused) {
  StartTarget(LoopbackServer::Mode::Echo);
  StartHub();
  StartTunnel();
  {
    TcpSocket apps[4];
    for (auto& app : apps) Connect(app);
    std::vector<std::thread> threads;
    for (auto& app : apps)
      threads.emplace_back([&, a = &app] { EchoRoundTrip(*a, pl::RandomBytes(1 << 20)); });
    for (auto& t : threads) t.join();
  }  // all four closed by the application
  ASSERT_TRUE(WaitUntil([&] { return tunnel->connectionsLive() == 0; }, 5000));
  EXPECT_EQ(tunnel->connections(), 4u);
  // Even with every earlier connection ended, the ticket's four are used up.
  TcpSocket fifth;
  Connect(fifth);
  EXPECT_TRUE(ClosedByPeer(fifth, 10000));
  EXPECT_EQ(hub.accepted(), 4u);
  EXPECT_EQ(tunnel->lastError(), "");
}

TEST_F(TunnelClientTest, NothingConnectedInTime) {
  StartTarget(LoopbackServer::Mode::Echo);
  StartHub();
  const auto start = Clock::now();
  StartTunnel(300);
  const uint16_t port = tunnel->localPort();
  ASSERT_TRUE(Finished(3000));
  EXPECT_GE(ElapsedMs(start), 280);
  EXPECT_EQ(tunnel->lastError(), "nothing connected to the local port in time");
  // The port is closed now.
  TcpSocket late;
  EXPECT_FALSE(late.connect("127.0.0.1", port, 1000, error));
  EXPECT_EQ(hub.accepted(), 0u);
}

TEST_F(TunnelClientTest, ConnectionsOutliveTheLifetimeButNewOnesAreNotTaken) {
  StartTarget(LoopbackServer::Mode::Echo);
  StartHub();
  // The connection must be accepted within the lifetime, whatever the load.
  StartTunnel(5000);
  const uint16_t port = tunnel->localPort();
  TcpSocket app;
  Connect(app);
  EchoRoundTrip(app, pl::RandomBytes(1000));
  // The lifetime is over once the accepting thread has closed the port.
  ASSERT_TRUE(WaitUntil([&] { return !pl::test::LoopbackListening(port); }, 30000));
  EXPECT_FALSE(Finished(0));
  EchoRoundTrip(app, pl::RandomBytes(100000));  // still relayed after the lifetime
  TcpSocket late;
  EXPECT_FALSE(late.connect("127.0.0.1", port, 1000, error));
  app.close();
  ASSERT_TRUE(Finished(3000));  // drains once the last connection ends
  EXPECT_EQ(tunnel->lastError(), "");
}

TEST_F(TunnelClientTest, StopWhileRelayingReturnsQuickly) {
  StartTarget(LoopbackServer::Mode::Echo);
  StartHub();
  StartTunnel();
  TcpSocket app;
  Connect(app);
  EchoRoundTrip(app, pl::RandomBytes(5000));
  // Keep data flowing while the tunnel is stopped.
  Traffic traffic(app);
  const auto start = Clock::now();
  tunnel->stop();
  const long took = ElapsedMs(start);
  EXPECT_LT(took, kStopBoundMs);
  EXPECT_TRUE(Finished(0));
  traffic.end();
  EXPECT_EQ(tunnel->lastError(), "");  // a stop alone ends silently
}

// The closing line is written after the relaying threads have ended, so its
// totals are the tunnel's final ones even when a stop cut a transfer short.
TEST_F(TunnelClientTest, TheClosingLineCountsTheBytesOfPipesStoppedMidTransfer) {
  StartTarget(LoopbackServer::Mode::Echo);
  StartHub();
  StartTunnel();
  TcpSocket app;
  Connect(app);
  EchoRoundTrip(app, pl::RandomBytes(5000));
  // Data still flowing when the stop comes keeps the pipe busy while the
  // accepting thread winds down.
  Traffic traffic(app);
  testing::internal::CaptureStderr();
  tunnel->stop();
  const std::string log = testing::internal::GetCapturedStderr();
  traffic.end();
  ASSERT_GT(tunnel->bytesUp(), 0u);
  const std::string line = "cloud tunnel: closed after 1 connection(s) (" + std::to_string(tunnel->bytesUp()) +
                           " bytes up, " + std::to_string(tunnel->bytesDown()) + " down)";
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST_F(TunnelClientTest, HubFailuresGiveTheirErrors) {
  struct Row {
    const char* name;
    RelayHub::Mode mode;
    bool otherId;
    const char* error;
  };
  const Row rows[] = {
      {"wrong secret", RelayHub::Mode::WrongSecret, false, "handshake: the hub did not prove the secret"},
      {"early close", RelayHub::Mode::CloseEarly, false, "handshake: the hub refused the ticket"},
      {"unknown ticket", RelayHub::Mode::Normal, true, "handshake: the hub refused the ticket"},
      {"tampered record", RelayHub::Mode::TamperRecord, false, "record layer: record failed authentication"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackServer echo;
    ASSERT_TRUE(echo.start(LoopbackServer::Mode::Echo, error));
    RelayHub bad;
    RelayHub::Options o;
    o.id = row.otherId ? pl::RandomBytes(16) : id;
    o.secret = secret;
    o.targetPort = echo.port();
    o.mode = row.mode;
    o.limitBytes = 1000;
    ASSERT_TRUE(bad.start(o, error));
    TunnelClient t;
    ASSERT_TRUE(t.start("127.0.0.1", bad.port(), id, secret, error));
    TcpSocket app;
    ASSERT_TRUE(app.connect("127.0.0.1", t.localPort(), 2000, error));
    const Bytes data = pl::RandomBytes(5000);
    app.sendAll(data.data(), data.size());
    const Bytes got = ReadUpTo(app, data.size());
    // Only what came in authentic records reaches the application.
    EXPECT_EQ(got.size(), row.mode == RelayHub::Mode::TamperRecord ? 1000u : 0u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    ASSERT_TRUE(WaitUntil([&] { return t.connectionsLive() == 0; }, 5000));
    EXPECT_EQ(t.lastError(), row.error);
    t.stop();
    EXPECT_EQ(t.lastError(), row.error);
  }
}

TEST_F(TunnelClientTest, ClientWithAnotherSecretIsTurnedAwayByTheHub) {
  StartTarget(LoopbackServer::Mode::Echo);
  StartHub();
  Bytes other = secret;
  other[0] ^= 1;
  TunnelClient t;
  ASSERT_TRUE(t.start("127.0.0.1", hub.port(), id, other, error));
  TcpSocket app;
  ASSERT_TRUE(app.connect("127.0.0.1", t.localPort(), 2000, error));
  EXPECT_TRUE(ClosedByPeer(app, 5000));
  EXPECT_EQ(t.lastError(), "handshake: the hub did not prove the secret");
  EXPECT_EQ(hub.authenticated(), 0u);
}

TEST_F(TunnelClientTest, UnreachableHub) {
  TcpSocket probe;
  ASSERT_TRUE(probe.listen("127.0.0.1", 0, error));
  const uint16_t port = probe.localPort();
  probe.close();
  TunnelClient t;
  ASSERT_TRUE(t.start("127.0.0.1", port, id, secret, error));
  TcpSocket app;
  ASSERT_TRUE(app.connect("127.0.0.1", t.localPort(), 2000, error));
  EXPECT_TRUE(ClosedByPeer(app, 5000));
  ASSERT_TRUE(WaitUntil([&] { return !t.lastError().empty(); }, 5000));
  EXPECT_EQ(t.lastError(), "cannot reach the hub 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(ECONNREFUSED));
}

TEST_F(TunnelClientTest, SilentHubTimesOutAtTheHandshakeLimit) {
  StartTarget(LoopbackServer::Mode::Echo);
  StartHub(RelayHub::Mode::Silent);
  StartTunnel(60000, 300);
  // Taken before the connect: the handshake's limit may start before the
  // connect returns here.
  const auto start = Clock::now();
  TcpSocket app;
  Connect(app);
  EXPECT_TRUE(ClosedByPeer(app, 15000));
  EXPECT_GE(ElapsedMs(start), 250);
  EXPECT_EQ(tunnel->lastError(), "handshake: the hub did not answer in time");
}

TEST_F(TunnelClientTest, StopDuringTheHandshakeIsQuick) {
  StartTarget(LoopbackServer::Mode::Echo);
  StartHub(RelayHub::Mode::Silent);
  StartTunnel();
  TcpSocket app;
  Connect(app);
  // The hello is at the hub: the tunnel has sent it and waits for the answer.
  ASSERT_TRUE(WaitUntil([&] { return hub.hellos() == 1; }, 10000));
  const auto start = Clock::now();
  tunnel->stop();
  EXPECT_LT(ElapsedMs(start), kStopBoundMs);
  EXPECT_EQ(tunnel->lastError(), "stopped");
}

// Where a connection's set-up stands when the tunnel is stopped.
enum class SetUpPhase { kConnect, kHandshake };

const char* PhaseName(SetUpPhase phase) { return phase == SetUpPhase::kConnect ? "Connect" : "Handshake"; }
void PrintTo(SetUpPhase phase, std::ostream* out) { *out << PhaseName(phase); }

class TunnelStopDuringSetUpTest : public TunnelClientTest, public ::testing::WithParamInterface<SetUpPhase> {};

// A stop ends a connection's set-up at once, however long its own limit (the
// default 10 s for the connect and for the handshake) would have let it wait,
// and no thread of the tunnel outlives it.
TEST_P(TunnelStopDuringSetUpTest, StopEndsItAtOnceAndLeavesNoThread) {
  // ThreadSanitizer starts a thread of its own with the first new thread.
  std::thread([] {}).join();
  const size_t threadsBefore = ThreadCount();
  Blackhole blackhole;
  uint16_t hubPort = 0;
  if (GetParam() == SetUpPhase::kConnect) {
    ASSERT_TRUE(blackhole.start(error)) << error;
    TcpSocket probe;
    ASSERT_FALSE(probe.connectOne(blackhole.address(), blackhole.addressLength(), 300, error))
        << "the kernel answered a connect past a full accept queue: nothing here holds a connect";
    ASSERT_EQ(error, "connection timed out");
    hubPort = blackhole.port();
  } else {
    StartTarget(LoopbackServer::Mode::Echo);
    StartHub(RelayHub::Mode::Silent);
    hubPort = hub.port();
  }
  tunnel->onFinished = [this] { finished.set_value(); };
  ASSERT_TRUE(tunnel->start("127.0.0.1", hubPort, id, secret, error)) << error;
  TcpSocket app;
  Connect(app);
  // The connection's thread waits where the case wants it: its SYN sent to
  // the blackhole and unanswered, or its hello at the silent hub. Only the
  // stop can end that wait before the 10 s limit.
  if (GetParam() == SetUpPhase::kConnect) {
    ASSERT_TRUE(pl::test::WaitUntilConnecting(hubPort));
  } else {
    ASSERT_TRUE(WaitUntil([&] { return hub.hellos() == 1; }, 10000));
  }
  ASSERT_EQ(tunnel->lastError(), "");
  ASSERT_EQ(tunnel->connectionsLive(), 1u);

  const auto start = Clock::now();
  tunnel->stop();
  const long took = ElapsedMs(start);
  RecordProperty("stopMs", static_cast<int>(took));
  EXPECT_LT(took, kStopBoundMs);
  EXPECT_EQ(tunnel->lastError(), "stopped");
  EXPECT_EQ(tunnel->connectionsLive(), 0u);
  EXPECT_TRUE(Finished(0));
  EXPECT_TRUE(ClosedByPeer(app, 2000));

  hub.stop();
  target.stop();
  // A joined thread leaves the process's task list a moment after its join
  // returns; one the tunnel left behind would still sit in its 10 s wait.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threadsBefore; }, 3000))
      << ThreadCount() << " threads, " << threadsBefore << " before";
}

INSTANTIATE_TEST_SUITE_P(Phases, TunnelStopDuringSetUpTest,
                         ::testing::Values(SetUpPhase::kConnect, SetUpPhase::kHandshake),
                         [](const ::testing::TestParamInfo<SetUpPhase>& info) {
                           return std::string(PhaseName(info.param));
                         });

TEST_F(TunnelClientTest, RecordsSentWithTheServerHelloComeFirst) {
  const Bytes greeting = pl::RandomBytes(40000);  // three records in the same write
  StartTarget(LoopbackServer::Mode::Echo);
  StartHub(RelayHub::Mode::CoalescedRecord, 0, greeting);
  StartTunnel();
  TcpSocket app;
  Connect(app);
  const Bytes data = pl::RandomBytes(3000);
  ASSERT_TRUE(app.sendAll(data.data(), data.size()));
  Bytes expected = greeting;
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_TRUE(ReadUpTo(app, expected.size()) == expected);
  EXPECT_EQ(tunnel->lastError(), "");
}

TEST_F(TunnelClientTest, HubClosingMidStreamEndsThePipeSilently) {
  const Bytes down = pl::RandomBytes(1 << 20);
  StartTarget(LoopbackServer::Mode::Exchange, down);
  StartHub(RelayHub::Mode::CloseMidStream, 300000);
  StartTunnel();
  TcpSocket app;
  Connect(app);
  const Bytes got = ReadUpTo(app, down.size());
  // Whole records up to the limit arrive; the half record after it does not.
  EXPECT_EQ(got.size(), 300000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), down.begin()));
  ASSERT_TRUE(WaitUntil([&] { return tunnel->connectionsLive() == 0; }, 5000));
  EXPECT_EQ(tunnel->lastError(), "");
}

TEST_F(TunnelClientTest, ApplicationClosingEndsOnlyItsConnection) {
  StartTarget(LoopbackServer::Mode::Echo);
  StartHub();
  StartTunnel();
  TcpSocket a, b;
  Connect(a);
  Connect(b);
  EchoRoundTrip(a, pl::RandomBytes(1000));
  EchoRoundTrip(b, pl::RandomBytes(1000));
  a.close();
  ASSERT_TRUE(WaitUntil([&] { return tunnel->connectionsLive() == 1; }, 5000));
  EchoRoundTrip(b, pl::RandomBytes(200000));
  EXPECT_EQ(tunnel->lastError(), "");
  EXPECT_FALSE(Finished(0));
}

TEST_F(TunnelClientTest, LaterErrorsNeverReplaceTheFirst) {
  LoopbackServer echo;
  ASSERT_TRUE(echo.start(LoopbackServer::Mode::Echo, error));
  RelayHub tamper;
  RelayHub::Options o;
  o.id = id;
  o.secret = secret;
  o.targetPort = echo.port();
  o.mode = RelayHub::Mode::TamperRecord;
  o.limitBytes = 100000;
  ASSERT_TRUE(tamper.start(o, error));
  TunnelClient t;
  ASSERT_TRUE(t.start("127.0.0.1", tamper.port(), id, secret, error));
  TcpSocket first, second;
  ASSERT_TRUE(first.connect("127.0.0.1", t.localPort(), 2000, error));
  const Bytes big = pl::RandomBytes(200000);
  std::thread sender([&] { first.sendAll(big.data(), big.size()); });
  ReadUpTo(first, big.size());
  sender.join();
  ASSERT_TRUE(WaitUntil([&] { return !t.lastError().empty(); }, 5000));
  EXPECT_EQ(t.lastError(), "record layer: record failed authentication");
  // A second connection relays normally until the tunnel is stopped.
  ASSERT_TRUE(second.connect("127.0.0.1", t.localPort(), 2000, error));
  const Bytes small = pl::RandomBytes(1000);
  ASSERT_TRUE(second.sendAll(small.data(), small.size()));
  EXPECT_EQ(ReadUpTo(second, small.size()), small);
  const auto start = Clock::now();
  t.stop();
  EXPECT_LT(ElapsedMs(start), kStopBoundMs);
  EXPECT_EQ(t.lastError(), "record layer: record failed authentication");
}

TEST_F(TunnelClientTest, AThreadThatCannotStartLeavesTheTunnelStopped) {
  StartTarget(LoopbackServer::Mode::Echo);
  StartHub();
  pl::cloud::FailTunnelThreadStartsForTesting(1);
  TunnelClient t;
  EXPECT_FALSE(t.start("127.0.0.1", hub.port(), id, secret, error));
  EXPECT_EQ(error.rfind("cannot start the tunnel thread: ", 0), 0u) << error;
  EXPECT_EQ(t.localPort(), 0);
  EXPECT_FALSE(t.start("127.0.0.1", hub.port(), id, secret, error));
  EXPECT_EQ(error, "already started");
  t.stop();

  // A connection thread that cannot start drops only that connection.
  StartTunnel();
  pl::cloud::FailTunnelThreadStartsForTesting(1);
  TcpSocket dropped;
  Connect(dropped);
  EXPECT_TRUE(ClosedByPeer(dropped, 10000));
  EXPECT_EQ(tunnel->lastError().rfind("cannot start a connection thread: ", 0), 0u) << tunnel->lastError();
  TcpSocket app;
  Connect(app);
  EchoRoundTrip(app, pl::RandomBytes(1000));
}

TEST_F(TunnelClientTest, OnFinishedMayDropTheLastReference) {
  StartTarget(LoopbackServer::Mode::Echo);
  StartHub();
  std::atomic<bool> released{false};
  auto holder = std::make_shared<TunnelClient>();
  std::weak_ptr<TunnelClient> weak = holder;
  TunnelClient::Options options;
  options.lifetimeMs = 200;
  holder->onFinished = [&holder, &released] {
    holder.reset();  // the tunnel is destroyed here, on its own thread
    released = true;
  };
  ASSERT_TRUE(holder->start("127.0.0.1", hub.port(), id, secret, options, error));
  ASSERT_TRUE(WaitUntil([&] { return released.load(); }, 3000));
  EXPECT_TRUE(weak.expired());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the detached thread end
}

TEST_F(TunnelClientTest, StopFromOnFinished) {
  StartTarget(LoopbackServer::Mode::Echo);
  StartHub();
  std::atomic<bool> called{false};
  TunnelClient::Options options;
  options.lifetimeMs = 200;
  tunnel->onFinished = [this, &called] {
    tunnel->stop();
    called = true;
  };
  ASSERT_TRUE(tunnel->start("127.0.0.1", hub.port(), id, secret, options, error));
  ASSERT_TRUE(WaitUntil([&] { return called.load(); }, 3000));
  tunnel->stop();
  EXPECT_EQ(tunnel->lastError(), "nothing connected to the local port in time");
}

}  // namespace
