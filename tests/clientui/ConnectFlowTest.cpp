// The connect flow of the client end to end on the headless shell: a key
// enrolled at the test gate (software FIDO2 library), grants direct or
// through the test relay hub, the stand-in FreeRDP, and a stand-in console
// reading the master key from its hand-over descriptor. What the pages see
// is checked as the status and tile events of the main window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "clientui/ConnectFlow.h"
#include "clientui/ConsoleFlow.h"
#include "clientui/platform/fake/PlatformFake.h"
#include "foundation/Clock.h"
#include "foundation/Common.h"
#include "lxc/AppLock.h"
#include "lxc/Fido2Authenticator.h"
#include "lxc/GateEnrollment.h"
#include "lxc/Keyring.h"
#include "lxc/MasterKey.h"
#include "lxc/RdpLaunch.h"
#include "lxc/SessionStore.h"
#include "lxc/StreamStart.h"
#include "lxc/Strings.h"
#include "tests/clientui/KeyringAppTest.h"
#include "tests/lxc/SecretsHarness.h"
#include "tests/lxc/SoftFido2Harness.h"
#include "tests/support/Hex.h"
#include "tests/support/fakefreerdp/FakeFreeRdpHarness.h"
#include "tests/support/gatesim/GateSim.h"
#include "tests/support/relayhub/LoopbackServer.h"
#include "tests/support/relayhub/RelayHub.h"
#include "tests/support/testgate/TestGate.h"

namespace pl::clientui {
namespace {

using pl::json::Value;
using test::fake::FakeWindow;
namespace fake = test::fake;
namespace pfake = pl::clientui::platform::fake;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "p@ss w0rd";

// The ids of the process's threads.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(task.path().filename().string());
  return ids;
}

// Short delays, so the tests wait for events, not for the clock.
ConnectTimings Quick() {
  ConnectTimings t;
  t.firstCaptureMs = 100;
  t.captureEveryMs = 150;
  t.failedIdleMs = 300;
  t.streamIdleMs = 300;
  t.consoleIdleMs = 300;
  return t;
}

class ConnectFlowTest : public test::KeyringAppTest {
 protected:
  void SetUp() override {
    KeyringAppTest::SetUp();
    ASSERT_TRUE(gate_.started()) << gate_.startError();
    ASSERT_TRUE(freeRdp_.ready()) << "PL_TEST_FAKE_FREERDP must name the stand-in FreeRDP";
    pl::lxc::SetFreeRdpFallbacksForTesting({});
    installFreeRdp();
    SetConnectTimingsForTesting(Quick());
    sim_.setNow(1700000000 + 15);
    std::string error;
    ASSERT_TRUE(echo_.start(pl::test::LoopbackServer::Mode::Echo, error)) << error;

    StartMain();
    if (HasFatalFailure()) return;

    // One key enrolled at the gate.
    pl::lxc::Endpoint endpoint{"127.0.0.1", gate_.port(), gate_.thumbprint(0)};
    pl::lxc::Fido2Authenticator key(nullptr, nullptr, nullptr, nullptr);
    pl::lxc::EnrollResult enrolled;
    pl::lxc::FlowError flow;
    ASSERT_TRUE(pl::lxc::EnrollKey(endpoint, key, sim_.issueEnrollmentCode(), "Office key", enrolled, flow))
        << flow.detail;
    gate_.clearRequests();

    pl::lxc::Session s;
    s.label = "Office";
    s.host = "127.0.0.1";
    s.rdpPort = echo_.port();
    s.username = "alice";
    s.fidoRequired = true;
    s.gateHost = "127.0.0.1";
    s.gatePort = gate_.port();
    s.gateThumbprint = gate_.thumbprint(0);
    id_ = app_->sessionStore()->add(s, error);
    ASSERT_FALSE(id_.empty()) << error;
  }
  void TearDown() override {
    ::unsetenv("PELLORA_FREERDP");
    pl::lxc::ResetFreeRdpFallbacksForTesting();
    SetConsoleDirsForTesting({});
    SetConnectTimingsForTesting(ConnectTimings());
    KeyringAppTest::TearDown();
  }

  // The stand-in FreeRDP, echoing through its target; it exits with 5 once
  // the release file exists.
  void installFreeRdp() {
    const std::string path = freeRdp_.install(
        "xfreerdp", "version=3.5.0\nout=" + freeRdp_.recordPath() + "\necho=1\nexit=5\nrelease=" + releasePath() + "\n");
    ::setenv("PELLORA_FREERDP", path.c_str(), 1);
  }
  std::string releasePath() const { return freeRdp_.dir() + "/release"; }
  void release() const { std::ofstream(releasePath()) << "go\n"; }

  // A grant with a tunnel ticket to the relay hub, which forwards to the echo target.
  void grantTunnel(pl::test::RelayHub::Mode mode = pl::test::RelayHub::Mode::Normal) {
    pl::test::Bytes id(16, 0x11), secret(32, 0xA5);
    pl::test::RelayHub::Options o;
    o.id = id;
    o.secret = secret;
    o.targetPort = echo_.port();
    o.mode = mode;
    std::string error;
    ASSERT_TRUE(hub_.start(o, error)) << error;
    Value ticket = Value::Object();
    ticket.set("id", pl::test::ToHex(id.data(), id.size()));
    ticket.set("secret", pl::test::ToHex(secret.data(), secret.size()));
    ticket.set("host", "127.0.0.1");
    ticket.set("port", static_cast<int>(hub_.port()));
    ticket.set("expiresAt", pl::UnixNow() + 600);
    Value extras = Value::Object();
    extras.set("tunnel", ticket);
    sim_.setGrantExtras(extras);
  }

  void Connect(const char* method = "session.connect") {
    Value p = Value::Object();
    p.set("id", id_);
    EXPECT_TRUE(Call(main_, method, p).get("r").isNull());
  }
  // Runs the main queue until `done` holds (it may change without a post).
  static bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (Clock::now() > deadline) return false;
      fake::Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void Pump(int ms) {
    WaitFor([end = Clock::now() + std::chrono::milliseconds(ms)] { return Clock::now() > end; });
  }

  // The tile states of the session, in order.
  std::vector<std::string> Tiles() const {
    std::vector<std::string> out;
    for (const std::string& e : Events(main_)) {
      const Value v = Value::parse(e);
      if (v.get("ev").asString() == "tile" && v.get("d").get("id").asString() == id_) {
        out.push_back(v.get("d").get("state").asString());
      }
    }
    return out;
  }
  // Status events as "tone|text|autoClear".
  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (const std::string& e : Events(main_)) {
      const Value v = Value::parse(e);
      if (v.get("ev").asString() != "status") continue;
      const Value& d = v.get("d");
      out.push_back(d.get("tone").asString() + "|" + d.get("text").asString() + "|" + d.get("autoClear").dump());
    }
    return out;
  }
  size_t EventCount(const std::string& name) const {
    size_t n = 0;
    for (const std::string& e : Events(main_)) n += Value::parse(e).get("ev").asString() == name;
    return n;
  }
  bool HasStatus(const std::string& status) const {
    const std::vector<std::string> s = Statuses();
    return std::find(s.begin(), s.end(), status) != s.end();
  }
  std::string Last(const std::vector<std::string>& v) const { return v.empty() ? "" : v.back(); }
  size_t GateCalls(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : gate_.requests()) n += r.path == path;
    return n;
  }
  FakeWindow* Prompt() {
    FakeWindow* w = nullptr;
    WaitFor([&] { return (w = fake::Find("/dialog.html#prompt")) != nullptr && !w->closed; });
    return w;
  }
  void ClosePrompt(FakeWindow* prompt, const Value* result) {
    Value p = Value::Object();
    if (result) p.set("result", *result);
    Send(prompt, "dialog.close", p);
    fake::Drain();
  }
  void Modify(const std::function<void(pl::lxc::Session&)>& change) {
    std::string error;
    ASSERT_TRUE(app_->sessionStore()->modify(id_, change, error)) << error;
  }

  softfido2::Env keyEnv_;
  pl::testgate::TestGate gate_;
  gatesim::GateSim sim_{gate_};
  pl::test::FakeFreeRdpDir freeRdp_;
  pl::test::LoopbackServer echo_;
  pl::test::RelayHub hub_;
  std::string id_;
};

TEST_F(ConnectFlowTest, RdpThroughTheCloudWithTheKeyringPasswordRunsOnceAndEndsIdle) {
  ASSERT_NO_FATAL_FAILURE(grantTunnel());
  ASSERT_TRUE(pl::lxc::keyring::Store(id_, "Office", kPassword));
  const pl::lxc::Strings& tr = pl::lxc::Tr();
  // A second connect while the first runs is ignored.
  Connect();
  Connect();
  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "connected" && EventCount("sessions") > 0; }));
  EXPECT_EQ(Tiles(), (std::vector<std::string>{"authorising", "connecting", "connected"}));
  EXPECT_EQ(GateCalls("/v1/auth/begin"), 1u);
  EXPECT_EQ(fake::Find("/dialog.html#prompt"), nullptr);

  const std::vector<std::string> statuses = Statuses();
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses[0], "accent|" + tr.askingGateStatus + "|false");
  EXPECT_TRUE(HasStatus("accent|" + tr.touchKeyStatus + "|false"));
  EXPECT_TRUE(HasStatus("accent|" + tr.cloudTicketStatus + "|false"));
  EXPECT_TRUE(HasStatus("accent|" + tr.rdpSessionOpenStatus + "|false"));
  const std::string done = statuses.back();
  EXPECT_EQ(done.rfind("ok|" + tr.rdpSessionOpenStatus + "  \u00B7  " + tr.accessOpenForLabel + " ", 0), 0u) << done;
  EXPECT_NE(done.find(" s  \u00B7  " + tr.viaCloudLabel + "|true"), std::string::npos) << done;
  EXPECT_EQ(EventCount("error"), 0u);

  pl::test::FakeRecord rec;
  ASSERT_TRUE(pl::test::FakeFreeRdpDir::read(freeRdp_.recordPath(), rec));
  EXPECT_EQ(rec.stdinSha256, pl::test::Sha256Hex(std::string(kPassword) + "\n"));
  EXPECT_EQ(rec.echo, "ok");
  EXPECT_EQ(hub_.authenticated(), 1u);

  // Its window is pictured while it runs, and stored as the thumbnail.
  ASSERT_TRUE(WaitFor([&] { return pfake::WindowCaptures().size() >= 2; }));
  for (const int pid : pfake::WindowCaptures()) EXPECT_EQ(pid, rec.pid);
  EXPECT_TRUE(std::filesystem::exists(Path("thumbs/" + id_ + ".jpg")));

  // Another program renames the session while FreeRDP runs; the next
  // picture's store write keeps that, and the file is read again at the exit.
  {
    pl::lxc::SessionStore other;
    std::string error;
    ASSERT_TRUE(other.load(error)) << error;
    ASSERT_TRUE(other.modify(id_, [](pl::lxc::Session& s) { s.label = "Office (renamed)"; }, error)) << error;
  }
  const size_t pictured = pfake::WindowCaptures().size();
  ASSERT_TRUE(WaitFor([&] { return pfake::WindowCaptures().size() > pictured; }));
  release();
  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "idle"; }));
  EXPECT_EQ(Last(Statuses()), "|" + tr.rdpSessionEndedStatus + "|true");
  // No picture once the exit was reported, and one revoke.
  const size_t captures = pfake::WindowCaptures().size();
  Pump(600);
  EXPECT_EQ(pfake::WindowCaptures().size(), captures);
  EXPECT_EQ(sim_.revocations(), 1);
  EXPECT_EQ(GateCalls("/v1/auth/begin"), 1u);
  pl::lxc::Session s;
  ASSERT_TRUE(app_->sessionStore()->get(id_, s));
  EXPECT_EQ(s.connectCount, 1);
  EXPECT_EQ(s.gatePlatform, "linux");
  EXPECT_EQ(s.label, "Office (renamed)");
  EXPECT_GT(s.thumbnailUpdatedAt, 0);
}

// Quitting while FreeRDP's connection waits in the tunnel's handshake with
// a hub that never answers: the App's end stops the tunnel, joins its
// threads and gives the grant back before it returns; FreeRDP's exit later
// gives back nothing more.
TEST_F(ConnectFlowTest, TheEndOfTheAppStopsATunnelWaitingOnASilentHub) {
  ASSERT_NO_FATAL_FAILURE(grantTunnel(pl::test::RelayHub::Mode::Silent));
  ASSERT_TRUE(pl::lxc::keyring::Store(id_, "Office", kPassword));
  // Threads of the set-up (the gate's last connection, the account loader)
  // may end later: no thread may be new, some may be gone.
  const std::set<std::string> threadsBefore = ThreadIds();
  Connect();
  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "connected" && hub_.accepted() == 1; }));
  // The handshake would wait its 10 s for the hub.
  Pump(1000);
  ASSERT_EQ(hub_.finished(), 0u);

  testing::internal::CaptureStderr();
  const int64_t start = pl::NowMs();
  app_.reset();
  const int64_t endMs = pl::ElapsedMs(start);
  const std::string log = testing::internal::GetCapturedStderr();
  // An end that waited out the handshake's 10 s would take nearly 9 s here;
  // a cut-short one also gives the grant back over TLS.
  EXPECT_LT(endMs, 7000) << log;
  // Logged by the tunnel's accepting thread as it ends, so before the join.
  EXPECT_NE(log.find("cloud tunnel: stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("left behind"), std::string::npos) << log;
  EXPECT_EQ(sim_.revocations(), 1);
  ASSERT_TRUE(WaitFor([&] { return hub_.finished() == 1; }));

  release();
  // The thread that waited for FreeRDP ends after its exit handler.
  EXPECT_TRUE(WaitFor([&] {
    const std::set<std::string> now = ThreadIds();
    return std::includes(threadsBefore.begin(), threadsBefore.end(), now.begin(), now.end());
  }));
  EXPECT_EQ(sim_.revocations(), 1);
}

// A saved password the locked keyring keeps: the prompt says why it asks,
// and the saved one stays as it was.
TEST_F(ConnectFlowTest, ALockedKeyringIsSaidInThePrompt) {
  const pl::lxc::Strings& tr = pl::lxc::Tr();
  ASSERT_TRUE(pl::lxc::keyring::Store(id_, "Office", kPassword));
  keyring_.setLocked(true);
  Connect();
  FakeWindow* prompt = Prompt();
  ASSERT_NE(prompt, nullptr);
  const Value args = Call(prompt, "dialog.args").get("r");
  EXPECT_EQ(args.get("prompt").asString(), tr.keyringLockedNotice + " " + tr.passwordLabel + " (alice@127.0.0.1)");
  ClosePrompt(prompt, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "idle"; }));
  keyring_.setLocked(false);
  pl::SecretString saved;
  ASSERT_TRUE(pl::lxc::keyring::Lookup(id_, saved));
  EXPECT_EQ(saved.view(), kPassword);
}

TEST_F(ConnectFlowTest, APromptedPasswordGoesToFreeRdpAndACancelledPromptIsQuiet) {
  const pl::lxc::Strings& tr = pl::lxc::Tr();
  const uint64_t delaysEnded = FailureDelaysEndedForTesting();
  Connect();
  FakeWindow* prompt = Prompt();
  ASSERT_NE(prompt, nullptr);
  const Value args = Call(prompt, "dialog.args").get("r");
  EXPECT_EQ(args.get("title").asString(), tr.passwordLabel);
  EXPECT_EQ(args.get("prompt").asString(), tr.passwordLabel + " (alice@127.0.0.1)");
  EXPECT_EQ(args.get("password").dump(), "true");
  ClosePrompt(prompt, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "idle"; }));
  EXPECT_EQ(Tiles(), (std::vector<std::string>{"authorising", "idle"}));
  EXPECT_EQ(Last(Statuses()), "danger|" + tr.fidoCancelled + "|true");
  EXPECT_EQ(EventCount("error"), 0u);
  EXPECT_TRUE(gate_.requests().empty());
  // Still idle once the failure delay has ended: nothing flips it to "failed".
  ASSERT_TRUE(WaitFor([&] { return FailureDelaysEndedForTesting() > delaysEnded; }));
  EXPECT_EQ(Tiles(), (std::vector<std::string>{"authorising", "idle", "idle"}));

  // The flow is over, so a new connect runs; an empty password is an answer.
  Connect();
  prompt = Prompt();
  ASSERT_NE(prompt, nullptr);
  const Value typed("");
  ClosePrompt(prompt, &typed);
  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "connected"; }));
  pl::test::FakeRecord rec;
  ASSERT_TRUE(pl::test::FakeFreeRdpDir::read(freeRdp_.recordPath(), rec));
  EXPECT_NE(rec.stdinSha256, pl::test::Sha256Hex(std::string(kPassword) + "\n"));
  EXPECT_EQ(GateCalls("/v1/auth/begin"), 1u);
  release();
  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "idle"; }));
}

TEST_F(ConnectFlowTest, WithoutFreeRdpNothingIsAskedAndTheFailedTileTurnsIdleAfterSixSeconds) {
  SetConnectTimingsForTesting(ConnectTimings());
  ::unsetenv("PELLORA_FREERDP");
  const pl::lxc::Strings& tr = pl::lxc::Tr();
  // Taken before each drain that may show "failed": the six seconds start
  // as it is shown, so however late the test thread sees it, they are
  // measured from no later than their start.
  Clock::time_point failedBefore = Clock::now();
  Connect();
  ASSERT_TRUE(WaitFor([&] {
    if (Last(Tiles()) == "failed") return true;
    failedBefore = Clock::now();
    return false;
  }));
  EXPECT_EQ(Last(Statuses()), "danger|" + tr.freeRdpMissing + "|true");
  Value error = Value::Object();
  error.set("text", tr.freeRdpMissing);
  Value ev = Value::Object();
  ev.set("ev", "error");
  ev.set("d", error);
  const std::vector<std::string> events = Events(main_);
  EXPECT_NE(std::find(events.begin(), events.end(), ev.dump()), events.end());
  EXPECT_EQ(fake::Find("/dialog.html#prompt"), nullptr);
  EXPECT_TRUE(gate_.requests().empty());

  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "idle"; }, 30));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - failedBefore).count();
  EXPECT_GE(waited, 5800);
  // The password is settled (none) before Connect finds FreeRDP missing.
  EXPECT_EQ(Tiles(), (std::vector<std::string>{"authorising", "connecting", "failed", "idle"}));
}

TEST_F(ConnectFlowTest, ANewFlowWithinTheFailureDelayKeepsItsTile) {
  ConnectTimings t = Quick();
  t.failedIdleMs = 3000;
  SetConnectTimingsForTesting(t);
  ::unsetenv("PELLORA_FREERDP");
  const uint64_t delaysEnded = FailureDelaysEndedForTesting();
  Connect();
  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "failed"; }));
  installFreeRdp();
  Connect();  // runs: the failed flow has ended
  ASSERT_EQ(FailureDelaysEndedForTesting(), delaysEnded) << "the failure delay ended before the new flow began";
  FakeWindow* prompt = Prompt();
  ASSERT_NE(prompt, nullptr);
  ASSERT_TRUE(WaitFor([&] { return FailureDelaysEndedForTesting() > delaysEnded; }));
  EXPECT_EQ(Tiles(), (std::vector<std::string>{"authorising", "connecting", "failed", "authorising"}));
  ClosePrompt(prompt, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "idle"; }));
}

TEST_F(ConnectFlowTest, ANewFlowThatConnectsWithinTheFailureDelayStaysConnected) {
  ConnectTimings t = Quick();
  t.failedIdleMs = 3000;
  SetConnectTimingsForTesting(t);
  ::unsetenv("PELLORA_FREERDP");
  Modify([](pl::lxc::Session& s) { s.fidoRequired = false; });
  ASSERT_TRUE(pl::lxc::keyring::Store(id_, "Office", kPassword));
  const uint64_t delaysEnded = FailureDelaysEndedForTesting();
  Connect();
  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "failed"; }));
  installFreeRdp();
  Connect();
  ASSERT_EQ(FailureDelaysEndedForTesting(), delaysEnded) << "the failure delay ended before the new flow began";
  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "connected" && app_->connectingIds().empty(); }));
  // Past the failure's reset: FreeRDP still runs, so the tile still says so.
  ASSERT_TRUE(WaitFor([&] { return FailureDelaysEndedForTesting() > delaysEnded; }));
  EXPECT_EQ(Tiles(), (std::vector<std::string>{"connecting", "connecting", "failed", "connecting", "connecting",
                                                "connected"}));
  release();
  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "idle"; }));
}

TEST_F(ConnectFlowTest, TheConsoleGetsItsCommandLineAndTheKeyOnlyThroughItsDescriptor) {
  const std::string consoleDir = freeRdp_.dir() + "/console";
  std::filesystem::create_directory(consoleDir);
  std::filesystem::create_symlink(std::getenv("PL_TEST_FAKE_CONSOLE"), consoleDir + "/pellora-console");
  SetConsoleDirsForTesting({freeRdp_.dir() + "/none", consoleDir});
  const std::string report = freeRdp_.dir() + "/console-report";
  ::setenv("PL_TEST_CONSOLE_REPORT", report.c_str(), 1);
  Modify([](pl::lxc::Session& s) {
    s.fidoRequired = false;
    s.label = "";
    s.sshPort = 2222;
    s.sshKey = "/home/alice/.ssh/id";
    s.sshArgs = {"-o", "ServerAliveInterval=5"};
  });
  const pl::test::Bytes master(32, 0x5C);
  pl::lxc::AppLock::Record keyLock;
  keyLock.method = pl::lxc::AppLock::kKey;
  keyLock.credentialId = {1};
  keyLock.publicKey = "{\"alg\":-7,\"kty\":\"EC2\",\"crv\":1,\"x\":\"AQ\",\"y\":\"Ag\"}";
  struct Row {
    const char* lock;
    const char* key;  // hex read from the descriptor; null: no hand-over
  } rows[] = {{"none", nullptr}, {"password", "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c"},
              {"key", ""}};
  const std::vector<std::string> fixed = {"--host",    "127.0.0.1", "--session", id_,         "--name",
                                          "127.0.0.1", "--user",    "alice",     "--ssh-arg", "-p",
                                          "--ssh-arg", "2222",      "--ssh-arg", "-i",        "--ssh-arg",
                                          "/home/alice/.ssh/id",    "--ssh-arg", "-o",        "--ssh-arg",
                                          "ServerAliveInterval=5"};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lock);
    std::filesystem::remove(report);
    std::filesystem::remove(Path("applock.json"));
    pl::lxc::MasterKey::set({});
    if (std::string(r.lock) == "password") {
      ASSERT_TRUE(pl::lxc::AppLock::forClient().save(pl::test::PasswordRecord("master pass", master)));
      pl::lxc::MasterKey::set(master);
    } else if (std::string(r.lock) == "key") {
      ASSERT_TRUE(pl::lxc::AppLock::forClient().save(keyLock));
    }
    main_->posted.clear();
    Connect("session.console");
    // "idle" may come before the flow's outcome: wait for both.
    ASSERT_TRUE(WaitFor([&] {
      return std::filesystem::exists(report) && Last(Tiles()) == "idle" && app_->connectingIds().empty();
    }));
    EXPECT_EQ(Tiles(), (std::vector<std::string>{"connecting", "connected", "idle"}));
    EXPECT_TRUE(HasStatus("ok|" + pl::lxc::Tr().connectedStatus + "|true"));

    std::vector<std::string> args;
    std::string key = "none";
    std::string fds;
    std::string fifo;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("arg=", 0) == 0) args.push_back(line.substr(4));
      if (line.rfind("key=", 0) == 0) key = line.substr(4);
      if (line.rfind("fds=", 0) == 0) fds = line.substr(4);
      if (line.rfind("fifo=", 0) == 0) fifo = line.substr(5);
    }
    // The hand-over pair comes right after the "--name" pair.
    std::vector<std::string> expected = fixed;
    if (r.key) expected.insert(expected.begin() + 6, {"--master-key-fd", "3"});
    EXPECT_EQ(args, expected);
    EXPECT_EQ(key, r.key ? r.key : "none");
    EXPECT_EQ(fds, r.key ? "0,1,2,3" : "0,1,2");
    if (r.key) {
      EXPECT_EQ(fifo, "1");
    }
  }
  // A session without a key never asked the gate; each run was recorded.
  EXPECT_TRUE(gate_.requests().empty());
  pl::lxc::Session s;
  ASSERT_TRUE(app_->sessionStore()->get(id_, s));
  EXPECT_EQ(s.connectCount, 3);
}

TEST_F(ConnectFlowTest, AConsoleOpensTheGateWithoutFreeRdpAndAMissingConsoleIsSaid) {
  SetConsoleDirsForTesting({freeRdp_.dir() + "/none"});
  // A stream session through "session.console" takes the console path too.
  Modify([](pl::lxc::Session& s) {
    s.protocol = "stream";
    s.domain = "CORP";
  });
  Connect("session.console");
  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "idle" && app_->connectingIds().empty(); }));
  EXPECT_EQ(Tiles(), (std::vector<std::string>{"authorising", "connected", "idle"}));
  EXPECT_TRUE(HasStatus("danger|pellora-console was not found|true"));
  EXPECT_TRUE(HasStatus("ok|" + pl::lxc::Tr().connectedStatus + "|true"));
  EXPECT_EQ(GateCalls("/v1/auth/finish"), 1u);
  EXPECT_FALSE(std::filesystem::exists(freeRdp_.recordPath()));

  // One that is found but cannot be started says the system's reason.
  const std::string consoleDir = freeRdp_.dir() + "/broken";
  std::filesystem::create_directory(consoleDir);
  std::ofstream(consoleDir + "/pellora-console") << "\x7f" << "not a program\n";
  std::filesystem::permissions(consoleDir + "/pellora-console", std::filesystem::perms::owner_all);
  SetConsoleDirsForTesting({consoleDir});
  main_->posted.clear();
  Connect("session.console");
  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "idle" && app_->connectingIds().empty(); }));
  EXPECT_EQ(Tiles(), (std::vector<std::string>{"authorising", "connected", "idle"}));
  EXPECT_TRUE(HasStatus(std::string("danger|pellora-console: ") + std::strerror(ENOEXEC) + "|true"));
}

TEST_F(ConnectFlowTest, AStreamSessionStartsTheViewerAndTurnsIdle) {
  ASSERT_FALSE(pl::lxc::ViewerPath().empty()) << "the stand-in pellora-viewer must sit beside the test program";
  Value hello = Value::Object();
  hello.set("machine", "testgate-machine");
  hello.set("platform", "linux");
  hello.set("stream", true);
  hello.set("streamPort", 45000);
  gate_.setHelloFields(hello);
  sim_.setStreamPort(45000);
  Modify([](pl::lxc::Session& s) { s.protocol = "stream"; });
  Connect();
  ASSERT_TRUE(WaitFor([&] { return Last(Tiles()) == "idle" && app_->connectingIds().empty(); }));
  EXPECT_EQ(Tiles(), (std::vector<std::string>{"authorising", "connected", "idle"}));
  EXPECT_TRUE(HasStatus("ok|" + pl::lxc::Tr().streamStartingStatus + "|true"));
  EXPECT_EQ(sim_.streamOpens().size(), 1u);
  EXPECT_EQ(EventCount("error"), 0u);
}

TEST(ConsoleUserTest, OnlyAPlainNameWithoutDomainIsPassed) {
  struct Row {
    const char* user;
    const char* domain;
    const char* passed;
  } rows[] = {{"alice", "", "alice"}, {"CORP\\alice", "", ""}, {"alice@corp", "", ""}, {"alice", "CORP", ""},
              {"", "", ""}};
  for (const Row& r : rows) {
    pl::lxc::Session s;
    s.username = r.user;
    s.domain = r.domain;
    EXPECT_EQ(ConsoleUser(s), r.passed) << r.user << " / " << r.domain;
  }
}

}  // namespace
}  // namespace pl::clientui
