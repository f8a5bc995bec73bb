// The connect flow end to end on loopback: a key enrolled at the test gate,
// a grant (direct or with a cloud tunnel ticket), the stand-in FreeRDP
// started with the password on its standard input and echoing through the
// target it was given, and what happens when it ends: the tunnel stops, the
// grant is revoked exactly once, the exit code arrives; and the client's end
// cutting the flow short, before and after the grant.
#include "lxc/Connect.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "cloud/TunnelClient.h"
#include "foundation/Clock.h"
#include "foundation/Common.h"
#include "foundation/EndSignal.h"
#include "lxc/GateEnrollment.h"
#include "lxc/RdpLaunch.h"
#include "lxc/Strings.h"
#include "tests/lxc/GateOpsHarness.h"
#include "tests/support/Hex.h"
#include "tests/support/fakefreerdp/FakeFreeRdpHarness.h"
#include "tests/support/relayhub/LoopbackServer.h"
#include "tests/support/relayhub/RelayHub.h"

namespace pl::lxc {
namespace {

using pl::test::FakeFreeRdpDir;
using pl::test::FakeRecord;
using pl::test::ReadText;
using pl::test::Sha256Hex;
using Bytes = std::vector<uint8_t>;

// Contains a space and an @; every argument, environment string and log below is searched for it.
constexpr const char* kPassword = "p@ss w0rd";
// What the gate says the RDP server's certificate digest is.
constexpr const char* kRdpCert = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Tries a TCP connect to the loopback port and reports whether it failed; used to show that the
// tunnel's local listener has closed. A failed socket() also reads as refused, because connect on
// -1 fails.
bool PortRefuses(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return refused;
}

// The port of a "/v:host:port" argument.
uint16_t TargetPort(const std::string& arg) {
  // The last colon is used, so a bracketed IPv6 host such as "/v:[::1]:3390" still yields 3390;
  // with no colon the port is 0, and a non-numeric tail also gives 0 through atoi.
  const size_t colon = arg.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(arg.c_str() + colon + 1));
}

// Adds to GateOpsTest's gate, simulator and authenticator a recording FreeRDP, a session store, a
// loopback echo server acting as the RDP host, and a relay hub for tunnel grants.
class ConnectTest : public gateops::GateOpsTest {
 protected:
  void SetUp() override {
    GateOpsTest::SetUp();
    ASSERT_TRUE(fake.ready()) << "PL_TEST_FAKE_FREERDP must name the stand-in FreeRDP";
    // mkdir must succeed, so the config directory must not already exist; the FreeRDP log later
    // appears in it.
    configDir = fake.dir() + "/config";
    ASSERT_EQ(::mkdir(configDir.c_str(), 0700), 0);
    setenv("PELLORA_CONFIG_DIR", configDir.c_str(), 1);
    // With an empty fallback list, PELLORA_FREERDP is the only way to find FreeRDP;
    // NoFreeRdpAsksNothing depends on this.
    SetFreeRdpFallbacksForTesting({});
    installFreeRdp("");

    std::string error;
    ASSERT_TRUE(store.load(error)) << error;
    ASSERT_TRUE(echo.start(pl::test::LoopbackServer::Mode::Echo, error)) << error;

    // One enrolled security key.
    EnrollResult enrolled;
    FlowError flow;
    // The key label "Office key" is what the tunnel test expects as the credential label; clearing
    // the requests afterwards means gate.requests() later counts only the connect flow.
    ASSERT_TRUE(EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), "Office key", enrolled, flow)) << flow.detail;
    gate.clearRequests();

    // The session targets the echo server on loopback and pins the gate by its first thumbprint;
    // "old platform" lets a test see the platform replaced after connecting.
    Session s;
    s.label = "Office";
    s.host = "127.0.0.1";
    s.rdpPort = echo.port();
    s.username = "alice";
    s.fidoRequired = true;
    s.gateHost = "127.0.0.1";
    s.gatePort = gate.port();
    s.gateThumbprint = gate.thumbprint(0);
    s.gatePlatform = "old platform";
    sessionId = store.add(s, error);
    ASSERT_FALSE(sessionId.empty()) << error;
    // A copy read back from the store; tests change this copy before calling request().
    ASSERT_TRUE(store.get(sessionId, session));
  }
  void TearDown() override {
    unsetenv("PELLORA_FREERDP");
    ResetFreeRdpFallbacksForTesting();
  }

  // The stand-in FreeRDP with the default settings plus `more`; it exits
  // with 5 once the release file exists.
  void installFreeRdp(const std::string& more) {
    // Writes one key=value per line: it records into recordPath, echoes through its target, and
    // exits with 5 once the release file exists; `more` goes after the defaults.
    const std::string path = fake.install("xfreerdp", "version=3.5.0\nout=" + fake.recordPath() + "\necho=1\nexit=5\n" +
                                                          "release=" + releasePath() + "\n" + more);
    setenv("PELLORA_FREERDP", path.c_str(), 1);
  }
  std::string releasePath() const { return fake.dir() + "/release"; }
  void release() const { std::ofstream(releasePath()) << "go\n"; }

  // A grant that carries a tunnel ticket to the relay hub (started here,
  // forwarding to the echo target) or to `hubPort` when given.
  void grantTunnel(uint16_t hubPort = 0) {
    // Fixed bytes (id 0x10..0x1F, secret 0xA0..0xBF) let the hub and the ticket agree without
    // passing anything else between them.
    Bytes id(16), secret(32);
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0x10 + i);
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xA0 + i);
    // A zero port starts this fixture's hub forwarding to echo; a given port is used as is, with
    // no hub behind it, as HubDownEndsInOneRevocation does with an unused port.
    if (hubPort == 0) {
      pl::test::RelayHub::Options o;
      o.id = id;
      o.secret = secret;
      o.targetPort = echo.port();
      std::string error;
      ASSERT_TRUE(hub.start(o, error)) << error;
      hubPort = hub.port();
    }
    pl::json::Value ticket = pl::json::Value::Object();
    ticket.set("id", pl::test::ToHex(id.data(), id.size()));
    ticket.set("secret", pl::test::ToHex(secret.data(), secret.size()));
    ticket.set("host", "127.0.0.1");
    ticket.set("port", static_cast<int>(hubPort));
    // The ticket expires 600 s from now, well past any test.
    ticket.set("expiresAt", pl::UnixNow() + 600);
    pl::json::Value extras = pl::json::Value::Object();
    extras.set("tunnel", ticket);
    extras.set("rdpCertSha256", kRdpCert);
    // Every later grant from the simulator carries these extras until they are replaced.
    sim.setGrantExtras(extras);
  }

  ConnectRequest request() {
    ConnectRequest r;
    r.session = session;
    r.password.assign(kPassword);
    r.onStatus = [this](const std::string& text) { flowStatuses.push_back(text); };
    // Records the revocation count at the moment the exit is reported, which shows whether the
    // grant was revoked before the exit. The fixture's promise can be set only once, so looping
    // tests replace onExit with a local promise.
    r.onExit = [this](int code) {
      revokesAtExit = sim.revocations();
      exitCode.set_value(code);
    };
    return r;
  }

  // Waits up to 60 s; -1000 marks a timeout and matches no expected exit code.
  int awaitExit() {
    auto f = exitCode.get_future();
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return -1000;
    return f.get();
  }

  Session stored() {
    Session s;
    EXPECT_TRUE(store.get(sessionId, s));
    return s;
  }

  // Neither the password nor anything else secret in these texts.
  void expectNoPassword(const std::string& text, const char* what) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << "the password reached " << what;
  }

  FakeFreeRdpDir fake;
  std::string configDir;
  SessionStore store;
  std::string sessionId;
  Session session;
  pl::test::LoopbackServer echo;
  pl::test::RelayHub hub;
  std::vector<std::string> flowStatuses;
  std::promise<int> exitCode;
  // Stays -1 until onExit runs.
  std::atomic<int> revokesAtExit{-1};
};

TEST_F(ConnectTest, ThroughTheCloudTunnel) {
  ASSERT_NO_FATAL_FAILURE(grantTunnel());
  // stderr is captured so the program's log can be searched for the password and the expected
  // lines.
  testing::internal::CaptureStderr();
  ConnectRequest req = request();
  ConnectResult result = Connect(store, *auth, req);
  ASSERT_TRUE(result.ok) << result.message << " / " << result.detail;
  EXPECT_GT(result.pid, 0);
  // A tunnel grant reports the cloud-ticket status between asking the gate and opening the
  // session.
  EXPECT_EQ(flowStatuses,
            (std::vector<std::string>{Tr().askingGateStatus, Tr().cloudTicketStatus, Tr().rdpSessionOpenStatus}));
  EXPECT_EQ(result.gate.platform, "linux");
  EXPECT_EQ(result.auth.credentialLabel, "Office key");

  FakeRecord rec;
  ASSERT_TRUE(FakeFreeRdpDir::read(fake.recordPath(), rec));
  EXPECT_EQ(rec.pid, result.pid);
  const std::string target = rec.argWith("/v:");
  // FreeRDP is pointed at the tunnel's local port on loopback, not directly at the echo server.
  const uint16_t tunnelPort = TargetPort(target);
  EXPECT_EQ(target, "/v:127.0.0.1:" + std::to_string(tunnelPort));
  EXPECT_NE(tunnelPort, echo.port());
  // The gate's hex digest is passed as a colon-separated SHA-256 fingerprint, one byte per pair.
  EXPECT_TRUE(rec.hasArg("/cert:fingerprint:sha256:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:"
                         "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff"));
  EXPECT_TRUE(rec.hasArg("/from-stdin:force"));
  EXPECT_TRUE(rec.hasArg("/u:alice"));
  EXPECT_TRUE(rec.hasArg("/title:Pellora - Office"));
  EXPECT_EQ(rec.echo, "ok");
  // Exactly one tunnel connection authenticated at the hub.
  EXPECT_EQ(hub.authenticated(), 1u);
  // The result holds the tunnel FreeRDP goes through.
  ASSERT_NE(result.tunnelRun, nullptr);
  EXPECT_EQ(result.tunnelRun->tunnel().localPort(), tunnelPort);
  // The password went to standard input, and nowhere else.
  EXPECT_EQ(rec.stdinSha256, Sha256Hex(std::string(kPassword) + "\n"));
  for (const auto& a : rec.args) expectNoPassword(a, "the command line");
  for (const auto& e : rec.env) expectNoPassword(e, "the environment");
  // Only the standard descriptors were open in FreeRDP.
  EXPECT_EQ(rec.fds, "0,1,2");

  // Still running: nothing revoked, the tunnel open.
  EXPECT_EQ(sim.revocations(), 0);
  // While FreeRDP runs, no revocation has happened and the tunnel still accepts connections.
  EXPECT_FALSE(PortRefuses(tunnelPort));
  release();
  EXPECT_EQ(awaitExit(), 5);
  // The grant was revoked before the exit was reported, exactly once.
  EXPECT_EQ(revokesAtExit.load(), 1);
  EXPECT_TRUE(PortRefuses(tunnelPort));
  // The pause lets any late second revocation arrive before checking that there was only one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sim.revocations(), 1);

  const std::string log = testing::internal::GetCapturedStderr();
  expectNoPassword(log, "the program's log");
  EXPECT_NE(log.find("FreeRDP exited with 5"), std::string::npos) << log;
  EXPECT_NE(log.find("cloud tunnel: RDP certificate sha256 " + std::string(kRdpCert) + " expected"),
            std::string::npos);
  EXPECT_NE(log.find(", tunnel ticket"), std::string::npos);

  // The log path is derived from the session id through SafeFileStem and must be readable only by
  // the owner.
  const std::string freeRdpLog = configDir + "/freerdp-" + SafeFileStem(sessionId) + ".log";
  struct stat st {};
  ASSERT_EQ(::stat(freeRdpLog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string logText = ReadText(freeRdpLog);
  EXPECT_NE(logText.find("stand-in FreeRDP starting"), std::string::npos);
  expectNoPassword(logText, "FreeRDP's log");

  const Session after = stored();
  // The connect is counted once, and the gate's platform replaces the stored one.
  EXPECT_EQ(after.connectCount, 1);
  EXPECT_GT(after.lastConnectedAt, 0);
  EXPECT_EQ(after.gatePlatform, "linux");
}

TEST_F(ConnectTest, DirectGrantChecksTheCertificateAndTakesTheGatePort) {
  // The session asks for the standard port; the gate names the real one.
  session.rdpPort = 3389;
  pl::json::Value extras = pl::json::Value::Object();
  // The grant names the echo port; the target uses it instead of the session's 3389.
  extras.set("rdpPort", static_cast<int>(echo.port()));
  extras.set("rdpCertSha256", kRdpCert);
  sim.setGrantExtras(extras);
  ConnectResult result = Connect(store, *auth, request());
  ASSERT_TRUE(result.ok) << result.message << " / " << result.detail;
  // A direct grant opens no tunnel, and the status list shows the port-open step in its place.
  EXPECT_EQ(result.tunnelRun, nullptr);
  EXPECT_EQ(flowStatuses,
            (std::vector<std::string>{Tr().askingGateStatus, Tr().portOpenStatus, Tr().rdpSessionOpenStatus}));
  FakeRecord rec;
  ASSERT_TRUE(FakeFreeRdpDir::read(fake.recordPath(), rec));
  EXPECT_EQ(rec.argWith("/v:"), "/v:127.0.0.1:" + std::to_string(echo.port()));
  EXPECT_EQ(rec.argWith("/cert"), "/cert:fingerprint:sha256:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:"
                                  "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(rec.echo, "ok");
  EXPECT_EQ(rec.stdinSha256, Sha256Hex(std::string(kPassword) + "\n"));
  release();
  EXPECT_EQ(awaitExit(), 5);
  EXPECT_EQ(revokesAtExit.load(), 1);
  EXPECT_EQ(stored().connectCount, 1);
}

TEST_F(ConnectTest, PortRule) {
  // exit=0 and an early release make each run end at once.
  installFreeRdp("exit=0\n");
  release();
  struct Case {
    uint16_t sessionPort;
    int grantPort;
    uint16_t expected;
  };
  // (A grant naming no usable port is refused by the authorization.)
  const Case cases[] = {{3390, 3391, 3390}, {3389, 3391, 3391}, {3391, 3389, 3391}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sessionPort);
    pl::json::Value extras = pl::json::Value::Object();
    extras.set("rdpPort", c.grantPort);
    sim.setGrantExtras(extras);
    ConnectRequest r = request();
    r.session.rdpPort = c.sessionPort;
    // A fresh promise per case, because the fixture's exit promise can be set only once; the
    // record file is removed so that the read sees only this run.
    std::promise<int> done;
    r.onExit = [&done](int code) { done.set_value(code); };
    ::unlink(fake.recordPath().c_str());
    ConnectResult result = Connect(store, *auth, r);
    ASSERT_TRUE(result.ok) << result.detail;
    FakeRecord rec;
    ASSERT_TRUE(FakeFreeRdpDir::read(fake.recordPath(), rec));
    EXPECT_EQ(rec.argWith("/v:"), "/v:127.0.0.1:" + std::to_string(c.expected));
    // Each run must end before the next one starts, so that records and exits from different cases
    // do not mix.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
}

TEST_F(ConnectTest, NoKeyRequiredSkipsTheGate) {
  // Without a required key the gate is skipped: only the session-open status, trust-on-first-use
  // for the certificate, no gate requests, no revocation and empty gate details, but the connect
  // still counts.
  session.fidoRequired = false;
  ConnectResult result = Connect(store, *auth, request());
  ASSERT_TRUE(result.ok) << result.message << " / " << result.detail;
  EXPECT_EQ(flowStatuses, (std::vector<std::string>{Tr().rdpSessionOpenStatus}));
  FakeRecord rec;
  ASSERT_TRUE(FakeFreeRdpDir::read(fake.recordPath(), rec));
  EXPECT_EQ(rec.argWith("/v:"), "/v:127.0.0.1:" + std::to_string(echo.port()));
  EXPECT_TRUE(rec.hasArg("/cert:tofu"));
  EXPECT_EQ(rec.echo, "ok");
  release();
  EXPECT_EQ(awaitExit(), 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(gate.requests().empty());
  EXPECT_EQ(sim.revocations(), 0);
  EXPECT_EQ(result.auth.credentialLabel, "");
  EXPECT_EQ(result.gate.platform, "");
  EXPECT_EQ(stored().connectCount, 1);
}

TEST_F(ConnectTest, HubDownEndsInOneRevocation) {
  // The ticket points at an unused port with no hub, so the echo never gets through, yet the
  // launch succeeds and the exit still leads to exactly one revocation.
  ASSERT_NO_FATAL_FAILURE(grantTunnel(pl::testgate::UnusedPort()));
  testing::internal::CaptureStderr();
  ConnectResult result = Connect(store, *auth, request());
  ASSERT_TRUE(result.ok) << result.message << " / " << result.detail;
  FakeRecord rec;
  ASSERT_TRUE(FakeFreeRdpDir::read(fake.recordPath(), rec));
  EXPECT_NE(rec.echo, "ok");
  const uint16_t tunnelPort = TargetPort(rec.argWith("/v:"));
  release();
  EXPECT_EQ(awaitExit(), 5);
  EXPECT_EQ(revokesAtExit.load(), 1);
  EXPECT_TRUE(PortRefuses(tunnelPort));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("cloud tunnel ended with: "), std::string::npos) << log;
}

TEST_F(ConnectTest, TunnelThatCannotStartRevokes) {
  ASSERT_NO_FATAL_FAILURE(grantTunnel());
  // Makes the next tunnel thread start fail.
  pl::cloud::FailTunnelThreadStartsForTesting(1);
  ConnectResult result = Connect(store, *auth, request());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.pid, 0);
  EXPECT_EQ(result.detail.rfind("tunnel: cannot start the tunnel thread", 0), 0u) << result.detail;
  char expected[600];
  // substr(8) drops the "tunnel: " prefix, so the message is cloudTunnelFailed filled with the
  // remaining "cannot start the tunnel thread..." text.
  std::snprintf(expected, sizeof expected, Tr().cloudTunnelFailed.c_str(), result.detail.substr(8).c_str());
  EXPECT_EQ(result.message, expected);
  EXPECT_EQ(sim.revocations(), 1);
  // A 300 ms wait without a record shows that FreeRDP never started; the temporary record is
  // thrown away.
  EXPECT_FALSE(FakeFreeRdpDir::read(fake.recordPath(), *std::make_unique<FakeRecord>(), 300));
  // The connection counts although the session never opened.
  EXPECT_EQ(stored().connectCount, 1);
}

TEST_F(ConnectTest, NoFreeRdpAsksNothing) {
  // Without FreeRDP the flow stops before anything else: no status, no gate request, no key
  // assertion, no count.
  unsetenv("PELLORA_FREERDP");
  ConnectResult result = Connect(store, *auth, request());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, Tr().freeRdpMissing);
  EXPECT_TRUE(flowStatuses.empty());
  EXPECT_TRUE(gate.requests().empty());
  EXPECT_TRUE(auth->assertRequests.empty());
  EXPECT_EQ(sim.revocations(), 0);
  EXPECT_EQ(stored().connectCount, 0);
}

TEST_F(ConnectTest, CancelledKey) {
  // The key never gets a touch, so the flow waits on it; cancel is repeated every 20 ms until
  // Connect returns so that one call lands while the flow is waiting.
  keyEnv.write("devices = 1\ntouch = never\n");
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done.load()) {
      auth->cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  testing::internal::CaptureStderr();
  ConnectResult result = Connect(store, *auth, request());
  // The canceller is stopped before the log is read.
  done = true;
  canceller.join();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(result.message, Tr().fidoCancelled);
  EXPECT_NE(log.find("authorisation for Office failed: "), std::string::npos) << log;
  EXPECT_EQ(flowStatuses, (std::vector<std::string>{Tr().askingGateStatus}));
  EXPECT_EQ(sim.revocations(), 0);
  EXPECT_TRUE(sim.grants().empty());
  EXPECT_FALSE(FakeFreeRdpDir::read(fake.recordPath(), *std::make_unique<FakeRecord>(), 300));
  EXPECT_EQ(stored().connectCount, 0);
}

TEST_F(ConnectTest, FreeRdpKilledMidSession) {
  ASSERT_NO_FATAL_FAILURE(grantTunnel());
  // hold=1 keeps FreeRDP running past the release, so only the kill ends it; 100 ms later nothing
  // has been revoked yet.
  installFreeRdp("hold=1\n");
  ConnectResult result = Connect(store, *auth, request());
  ASSERT_TRUE(result.ok) << result.message << " / " << result.detail;
  FakeRecord rec;
  ASSERT_TRUE(FakeFreeRdpDir::read(fake.recordPath(), rec));
  EXPECT_EQ(rec.echo, "ok");
  const uint16_t tunnelPort = TargetPort(rec.argWith("/v:"));
  release();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sim.revocations(), 0);
  ASSERT_EQ(::kill(result.pid, SIGKILL), 0);
  // A SIGKILL (9) is reported as 128 + 9 = 137.
  EXPECT_EQ(awaitExit(), 128 + SIGKILL);
  EXPECT_EQ(revokesAtExit.load(), 1);
  EXPECT_TRUE(PortRefuses(tunnelPort));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sim.revocations(), 1);
}

TEST_F(ConnectTest, LaunchFailureAfterTheGrantRevokesOnce) {
  ASSERT_NO_FATAL_FAILURE(grantTunnel());
  // Makes the next start of the thread that waits for FreeRDP fail, after the grant has been made.
  FailRdpWaitThreadsForTesting(1);
  ConnectResult result = Connect(store, *auth, request());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.pid, 0);
  EXPECT_EQ(result.message, Tr().freeRdpStartFailed);
  EXPECT_EQ(result.detail.rfind("cannot start the waiting thread: ", 0), 0u) << result.detail;
  EXPECT_EQ(flowStatuses, (std::vector<std::string>{Tr().askingGateStatus, Tr().cloudTicketStatus}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sim.revocations(), 1);
  EXPECT_EQ(stored().connectCount, 1);
  FakeRecord rec;
  // FreeRDP may or may not have written its record before the failure; if it did, its tunnel port
  // must be closed.
  if (FakeFreeRdpDir::read(fake.recordPath(), rec, 500)) {
    EXPECT_TRUE(PortRefuses(TargetPort(rec.argWith("/v:"))));
  }
}

TEST_F(ConnectTest, GateOnlyLeavesTheGrantOpen) {
  ASSERT_NO_FATAL_FAILURE(grantTunnel());
  ConnectRequest r = request();
  // Stops after the gate: no FreeRDP and no tunnel traffic, and the grant stays open with one
  // grant held and none revoked.
  r.launchClient = false;
  ConnectResult result = Connect(store, *auth, r);
  ASSERT_TRUE(result.ok) << result.detail;
  EXPECT_EQ(result.pid, 0);
  EXPECT_EQ(flowStatuses, (std::vector<std::string>{Tr().askingGateStatus, Tr().cloudTicketStatus}));
  EXPECT_FALSE(FakeFreeRdpDir::read(fake.recordPath(), *std::make_unique<FakeRecord>(), 300));
  EXPECT_EQ(hub.accepted(), 0u);
  EXPECT_EQ(sim.revocations(), 0);
  EXPECT_EQ(sim.grants().size(), 1u);
  EXPECT_EQ(stored().connectCount, 1);
}

TEST_F(ConnectTest, TargetByAddressFamilies) {
  installFreeRdp("exit=0\n");
  release();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  bool v4 = false, v6 = false;
  // Checks whether "localhost" resolves to both IPv4 and IPv6 here; the dual-stack case can only
  // expect the granting address when both exist.
  if (::getaddrinfo("localhost", nullptr, &hints, &list) == 0) {
    for (const addrinfo* a = list; a; a = a->ai_next) {
      v4 = v4 || a->ai_family == AF_INET;
      v6 = v6 || a->ai_family == AF_INET6;
    }
    ::freeaddrinfo(list);
  }
  struct Case {
    const char* name;
    const char* host;
    const char* gateHost;
    bool toGrantingAddress;
  };
  const Case cases[] = {
      // The gate on the target, whose name has both families: FreeRDP goes
      // to the address the grant was made for.
      {"same host, both families", "localhost", "", v4 && v6},
      {"gate named apart", "localhost", "127.0.0.1", false},
      {"literal target", "127.0.0.1", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRequest r = request();
    r.session.host = c.host;
    r.session.gateHost = c.gateHost;
    r.session.rdpPort = 3390;
    std::promise<int> done;
    r.onExit = [&done](int code) { done.set_value(code); };
    ::unlink(fake.recordPath().c_str());
    ConnectResult result = Connect(store, *auth, r);
    ASSERT_TRUE(result.ok) << result.detail;
    ASSERT_FALSE(result.auth.gateAddress.empty());
    FakeRecord rec;
    ASSERT_TRUE(FakeFreeRdpDir::read(fake.recordPath(), rec));
    const std::string& address = result.auth.gateAddress;
    const std::string expected = !c.toGrantingAddress             ? std::string(c.host)
                                 : address.find(':') == std::string::npos ? address
                                                                         : "[" + address + "]";
    EXPECT_EQ(rec.argWith("/v:"), "/v:" + expected + ":3390");
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  if (!(v4 && v6)) std::printf("note: localhost has one address family here; the dual-stack case ran as a plain one\n");
}

TEST_F(ConnectTest, EndDuringASilentAuthorizationCancelsAtOnce) {
  // The gate takes the begin request and never answers; the end is fired
  // as soon as the request is there.
  struct Begun {
    std::promise<void> promise;
    std::atomic<bool> once{false};
  };
  auto begun = std::make_shared<Begun>();
  std::future<void> requested = begun->promise.get_future();
  // The gate takes the begin request and holds the connection open without answering. The flag
  // makes sure the promise is set only once, since a second set_value would throw.
  gate.setRoute("/v1/auth/begin", [begun](const pl::testgate::Request&) {
    if (!begun->once.exchange(true)) begun->promise.set_value();
    pl::testgate::Response silent;
    silent.silent = true;
    silent.ending = pl::testgate::Ending::HoldOpen;
    return silent;
  });
  pl::EndSignal end;
  std::atomic<int64_t> firedAt{0};
  // Waits for the begin request, notes the time and fires the end signal.
  std::thread firer([&] {
    // Bounded: a flow that never asks is ended all the same, and fails below.
    EXPECT_EQ(requested.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    firedAt = pl::NowMs();
    end.fire();
  });
  const ConnectResult result = [&] {
    // The scope makes the end signal apply to this Connect call only.
    pl::EndSignal::Scope scope(&end);
    return Connect(store, *auth, request());
  }();
  const int64_t afterFireMs = pl::NowMs() - firedAt.load();
  firer.join();
  std::printf("returned %lld ms after the end\n", static_cast<long long>(afterFireMs));

  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(result.message, Tr().fidoCancelled);
  // The call's own limit is 30 s; one that missed the end runs into it.
  EXPECT_LT(afterFireMs, 10000);
  EXPECT_EQ(flowStatuses, (std::vector<std::string>{Tr().askingGateStatus}));
  // The key was never asked and no grant was made.
  EXPECT_TRUE(auth->assertRequests.empty());
  EXPECT_TRUE(sim.grants().empty());
  EXPECT_EQ(sim.revocations(), 0);
  EXPECT_EQ(stored().connectCount, 0);
  EXPECT_FALSE(FakeFreeRdpDir::read(fake.recordPath(), *std::make_unique<FakeRecord>(), 300));
}

TEST_F(ConnectTest, EndAfterTheGrantRevokesItAndStartsNothing) {
  ASSERT_NO_FATAL_FAILURE(grantTunnel());
  struct Row {
    const char* name;
    // The status after the grant, where the end is fired.
    std::string firedAt;
  };
  const Row rows[] = {
      {"grant with a tunnel ticket", Tr().cloudTicketStatus},
      {"direct grant", Tr().portOpenStatus},
  };
  int revocations = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pl::EndSignal end;
    ConnectRequest r = request();
    flowStatuses.clear();
    r.onStatus = [&](const std::string& text) {
      flowStatuses.push_back(text);
      // The end fires from inside the status callback, just as the post-grant status is reported.
      if (text == row.firedAt) end.fire();
    };
    const ConnectResult result = [&] {
      pl::EndSignal::Scope scope(&end);
      return Connect(store, *auth, r);
    }();
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.message, Tr().fidoCancelled);
    EXPECT_EQ(result.detail, "the client is ending");
    EXPECT_EQ(result.pid, 0);
    EXPECT_EQ(result.tunnelRun, nullptr);
    EXPECT_EQ(flowStatuses, (std::vector<std::string>{Tr().askingGateStatus, row.firedAt}));
    // The grant went back to the gate before the flow returned.
    EXPECT_EQ(sim.revocations(), ++revocations);
    EXPECT_TRUE(sim.grants().empty());
    // Later rows get direct grants.
    sim.setGrantExtras(pl::json::Value::Object());
  }
  // The hub started for the first row was never connected to, and nothing was counted or launched.
  EXPECT_EQ(hub.accepted(), 0u);
  EXPECT_EQ(stored().connectCount, 0);
  EXPECT_FALSE(FakeFreeRdpDir::read(fake.recordPath(), *std::make_unique<FakeRecord>(), 300));
}

TEST_F(ConnectTest, UnpinnedGateIsNotAsked) {
  // Without a pinned thumbprint the flow refuses before contacting the gate and counts nothing.
  session.gateThumbprint.clear();
  ConnectResult result = Connect(store, *auth, request());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, Tr().noKeyEnrolled);
  EXPECT_EQ(result.detail, "session has no pinned gate certificate (enroll a key first)");
  EXPECT_TRUE(gate.requests().empty());
  EXPECT_EQ(stored().connectCount, 0);
}

}  // namespace
}  // namespace pl::lxc
