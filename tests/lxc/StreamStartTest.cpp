// The stream start flow against the test gate: the viewer (the stand-in
// pellora-viewer beside this program) receives launch parameters whose
// session keys match, in both directions, the keys the host derives from
// the same gate reply; roles, candidates, relays and failures as the gate
// answers; the client's end stopping the start.
#include "lxc/StreamStart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/Base64.h"
#include "foundation/DataDirs.h"
#include "foundation/EndSignal.h"
#include "lxc/GateEnrollment.h"
#include "lxc/Strings.h"
#include "stream/Endpoint.h"
#include "stream/KeySchedule.h"
#include "stream/LaunchParams.h"
#include "tests/lxc/GateOpsHarness.h"

namespace pl::lxc {
namespace {

using Bytes = std::vector<uint8_t>;

// What the stand-in viewer wrote.
struct ViewerRecord {
  std::vector<std::string> args;
  bool parsed = false;
  std::string error;
  pl::stream::LaunchParams params;
  std::string fds;
  int pid = 0;
};

// Polls the file until its whole content parses as JSON, so an empty or half-written file counts
// as not yet written. It retries every 10 ms for up to 20 s by default, and appends to out.args,
// so each call needs a fresh record.
bool ReadRecord(const std::string& path, ViewerRecord& out, int timeoutMs = 20000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    pl::json::Value v;
    if (!ss.str().empty() && pl::json::Value::tryParse(ss.str(), v)) {
      for (size_t i = 0; i < v.get("args").size(); ++i) out.args.push_back(v.get("args").at(i).asString(""));
      out.parsed = v.get("parsed").asBool(false);
      out.error = v.get("error").asString("");
      out.fds = v.get("fds").asString("");
      out.pid = v.get("pid").asInt64(0);
      std::string err;
      if (out.parsed) {
        // A bad params string fails the test, but the record still counts as read.
        EXPECT_TRUE(pl::stream::LaunchParams::fromJson(v.get("params").asString(""), out.params, err)) << err;
      }
      return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Only key and salt are compared, which is all that must match between viewer and host for each
// direction.
bool SameKeys(const pl::stream::DirectionKeys& a, const pl::stream::DirectionKeys& b) {
  return a.key == b.key && a.salt == b.salt;
}

// Each test starts with a key enrolled at the gate, a stored stream session pinned to the gate's
// first certificate, and a private config directory.
class StreamStartTest : public gateops::GateOpsTest {
 protected:
  void SetUp() override {
    GateOpsTest::SetUp();
    char tmpl[] = "/tmp/pl-stream-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    const std::string config = dir + "/config";
    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    setenv("PELLORA_CONFIG_DIR", config.c_str(), 1);
    ASSERT_FALSE(ViewerPath().empty()) << "the stand-in pellora-viewer must sit beside the test program";

    // The gate's hello offers streaming on 45000, and the simulator streams on the same port, so
    // the candidate list built from it reaches a live address.
    offerStream();
    sim.setStreamPort(45000);

    EnrollResult enrolled;
    FlowError flow;
    // The enrollment label "Office key" reappears later as credentialLabel and participantLabel.
    ASSERT_TRUE(EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), "Office key", enrolled, flow)) << flow.detail;
    // Clearing the requests from enrollment lets later counts and openBody see only the stream
    // start.
    gate.clearRequests();

    Session s;
    s.label = "Office";
    s.host = "127.0.0.1";
    s.protocol = "stream";
    s.gatePort = gate.port();
    s.gateThumbprint = gate.thumbprint(0);
    std::string error;
    ASSERT_TRUE(store.load(error)) << error;
    const std::string id = store.add(s, error);
    ASSERT_FALSE(id.empty()) << error;
    ASSERT_TRUE(store.get(id, session));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Fixed option values let the tests trace each one into the gate request and the launch params:
  // captureMouse becomes startCaptured, and bias 70 appears both in the body and in p.bias. The
  // --record path tells the viewer where to write what it received.
  StreamOptions options(bool wait, std::vector<std::string> more = {}) {
    StreamOptions o;
    o.bias = 70;
    o.automatic = false;
    o.audio = false;
    o.microphone = true;
    o.fullscreen = true;
    o.captureMouse = true;
    o.wait = wait;
    o.extraArgs = {"--record", recordPath()};
    o.extraArgs.insert(o.extraArgs.end(), more.begin(), more.end());
    // Records each connection id the stream opening reports, so tests can see whether the open
    // stage was reached.
    o.onOpened = [this](const StreamOpenResult& r) { opened.push_back(r.connId); };
    return o;
  }
  std::string recordPath() const { return dir + "/viewer.json"; }

  void offerStream() {
    pl::json::Value hello = pl::json::Value::Object();
    hello.set("machine", "testgate-machine");
    hello.set("platform", "linux");
    hello.set("stream", true);
    hello.set("streamPort", 45000);
    gate.setHelloFields(hello);
  }

  StreamStartResult start(const StreamOptions& o) {
    // Every status text the flow reports is kept in order for comparison.
    return StartStream(store, *auth, session, o, [this](const std::string& t) { flowStatuses.push_back(t); });
  }

  // The body the gate got for "/v1/stream/open".
  pl::json::Value openBody() {
    // Exactly one open request is expected per start; an empty Value is returned if there was
    // none.
    auto b = bodies("/v1/stream/open");
    EXPECT_EQ(b.size(), 1u);
    return b.empty() ? pl::json::Value() : b[0];
  }

  std::string dir;
  SessionStore store;
  Session session;
  std::vector<std::string> flowStatuses;
  std::vector<uint32_t> opened;
};

TEST_F(StreamStartTest, ViewerKeysMatchTheHostSide) {
  // Stderr is captured so the test can check later that no token reached the log.
  testing::internal::CaptureStderr();
  // With wait set, StartStream returns only after the viewer exits, and --exit 3 makes that exit
  // code show up in r.exitCode.
  StreamStartResult r = start(options(true, {"--exit", "3"}));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.message << " / " << r.detail;
  EXPECT_GT(r.pid, 0);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_GE(r.openMs, 0);
  EXPECT_EQ(flowStatuses, (std::vector<std::string>{Tr().askingGateStatus, Tr().streamStartingStatus}));
  // Once a waited viewer ends, the grant is revoked once and the stream token is cleared from the
  // result.
  EXPECT_EQ(sim.revocations(), 1);
  EXPECT_TRUE(r.auth.streamToken.empty());

  ViewerRecord rec;
  ASSERT_TRUE(ReadRecord(recordPath(), rec));
  ASSERT_TRUE(rec.parsed) << rec.error;
  EXPECT_EQ(rec.args, (std::vector<std::string>{ViewerPath(), "session", "-", "--record", recordPath(), "--exit", "3"}));
  // The viewer reported only the three standard descriptors open.
  EXPECT_EQ(rec.fds, "0,1,2");

  // The host side, from what the gate holds and answered.
  ASSERT_EQ(sim.streamOpens().size(), 1u);
  const gatesim::StreamOpen open = sim.streamOpens()[0];
  // The host's side is rebuilt from the simulator: agreement with the viewer's public key yields a
  // 32-byte secret, which is then derived with the ticket and both public keys. The viewer's keys
  // must equal these in each direction, and the two directions must differ.
  const Bytes shared = sim.agree(open.viewerKey);
  ASSERT_EQ(shared.size(), 32u);
  const pl::stream::SessionKeys host =
      pl::stream::DeriveSessionKeys(shared, open.ticket, sim.hostPublicKey(), open.viewerKey);
  const pl::stream::LaunchParams& p = rec.params;
  EXPECT_TRUE(SameKeys(p.keys.hostToViewer, host.hostToViewer));
  EXPECT_TRUE(SameKeys(p.keys.viewerToHost, host.viewerToHost));
  EXPECT_FALSE(SameKeys(p.keys.hostToViewer, p.keys.viewerToHost));

  EXPECT_EQ(p.role, 2);
  EXPECT_EQ(p.connId, open.connId);
  EXPECT_EQ(opened, (std::vector<uint32_t>{open.connId}));
  const pl::json::Value body = openBody();
  EXPECT_EQ(p.localPort, body.get("viewerPort").asInt64(0));
  EXPECT_GT(p.localPort, 0);
  EXPECT_EQ(body.get("role").asString(""), "lead");
  EXPECT_EQ(body.get("bias").asInt64(0), 70);
  EXPECT_EQ(body.get("microphone").asBool(false), true);
  EXPECT_EQ(body.get("credentialLabel").asString(""), "Office key");
  std::vector<std::string> candidates = {"127.0.0.1:45000", "[::1]:45000"};
  for (const auto& e : pl::stream::Endpoint::resolve("127.0.0.1", 45000)) candidates.push_back(e.toString());
  EXPECT_EQ(p.candidates, candidates);
  ASSERT_EQ(p.relays.size(), 1u);
  EXPECT_EQ(p.relays[0].address, "127.0.0.1:3478");
  EXPECT_EQ(p.relays[0].name, "loopback relay");
  EXPECT_EQ(p.relays[0].token.size(), 32u);
  EXPECT_EQ(p.handshakeTimeoutMs, 30000);
  EXPECT_EQ(p.bias, 70);
  EXPECT_FALSE(p.automatic);
  EXPECT_FALSE(p.audio);
  EXPECT_TRUE(p.microphone);
  EXPECT_TRUE(p.fullscreen);
  EXPECT_TRUE(p.startCaptured);
  EXPECT_EQ(p.title, L"Office");
  EXPECT_EQ(p.participantId, 1u);
  EXPECT_EQ(p.participantLabel, "Office key");
  EXPECT_EQ(p.participantRole, 1);
  EXPECT_TRUE(p.share);
  EXPECT_FALSE(p.inviteToken.empty());
  EXPECT_EQ(p.gateHost, "127.0.0.1");
  EXPECT_EQ(p.gatePort, gate.port());
  EXPECT_EQ(p.gateThumbprint, gate.thumbprint(0));

  // No token or key reached the log.
  EXPECT_EQ(log.find(open.token), std::string::npos);
  EXPECT_EQ(log.find(p.inviteToken), std::string::npos);
  EXPECT_NE(log.find("stream: relay 127.0.0.1:3478 (loopback relay)"), std::string::npos) << log;
  Session after;
  ASSERT_TRUE(store.get(session.id, after));
  EXPECT_EQ(after.connectCount, 1);
}

TEST_F(StreamStartTest, Roles) {
  struct Case {
    const char* asked;
    const char* replyRole;  // nullptr: the gate's echo of the request
    const char* sent;
    uint8_t participantRole;
  };
  // The role text is matched exactly, so "Watch" is sent as lead. The reply's participant role
  // decides participantRole, and an empty role in the reply gives 2 when watch was asked.
  const Case cases[] = {
      {"watch", nullptr, "watch", 2},
      {"Watch", nullptr, "lead", 1},
      {"lead", nullptr, "lead", 1},
      {"watch", "lead", "watch", 1},
      {"watch", "", "watch", 2},
      {"lead", "watch", "lead", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.asked) + " / " + (c.replyRole ? c.replyRole : "echo"));
    gate.clearRequests();
    // Removing the last case's record keeps ReadRecord from returning stale data.
    std::filesystem::remove(recordPath());
    const std::string replyRole = c.replyRole ? c.replyRole : "";
    const bool edit = c.replyRole != nullptr;
    // The edit replaces only participant.role in the open reply; with no replyRole the reply stays
    // as the gate built it.
    sim.setReplyEdit("/v1/stream/open", [edit, replyRole](pl::json::Value& v) {
      if (!edit) return;
      pl::json::Value participant = v.get("participant");
      participant.set("role", replyRole);
      v.set("participant", participant);
    });
    StreamOptions o = options(true);
    o.role = c.asked;
    StreamStartResult r = start(o);
    ASSERT_TRUE(r.ok) << r.detail;
    EXPECT_EQ(openBody().get("role").asString(""), c.sent);
    ViewerRecord rec;
    ASSERT_TRUE(ReadRecord(recordPath(), rec));
    EXPECT_EQ(rec.params.participantRole, c.participantRole);
  }
}

TEST_F(StreamStartTest, WaitedViewerEndedBySignal) {
  // Started in the background so that the test can end the viewer.
  StreamStartResult r;
  // The start runs on another thread because a waited start blocks until the viewer exits, and
  // --hold keeps the viewer running.
  std::thread runner([&] { r = start(options(true, {"--hold"})); });
  ViewerRecord rec;
  const bool recorded = ReadRecord(recordPath(), rec);
  // The viewer's pid is known only from its record, so the signal is sent only once that record
  // has been read; no revocation may have happened yet.
  if (recorded) {
    EXPECT_EQ(sim.revocations(), 0);
    ::kill(rec.pid, SIGTERM);
  }
  runner.join();
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.pid, rec.pid);
  // A viewer ended by SIGTERM is expected to be reported as exit code 128.
  EXPECT_EQ(r.exitCode, 128);
  EXPECT_EQ(sim.revocations(), 1);
}

TEST_F(StreamStartTest, UnwaitedViewerIsReapedAndTheGrantLeftOpen) {
  // An unwaited start returns at once, and -1 marks the exit code as unknown.
  StreamStartResult r = start(options(false, {"--exit", "4"}));
  ASSERT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.exitCode, -1);
  ViewerRecord rec;
  ASSERT_TRUE(ReadRecord(recordPath(), rec));
  // Gone entirely, not left as a zombie.
  const std::string proc = "/proc/" + std::to_string(r.pid);
  // Polls up to 2000 times 10 ms, that is 20 s, for the process entry to vanish.
  for (int i = 0; i < 2000 && std::filesystem::exists(proc); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(proc));
  EXPECT_EQ(sim.revocations(), 0);
  EXPECT_EQ(sim.grants().size(), 1u);
}

TEST_F(StreamStartTest, Failures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
    std::string detailPrefix;
    bool opened;
  };
  // Each case breaks one step. The detail is matched by prefix because the key agreement detail
  // goes on with the underlying error. Only that last case fails after the open reply, so only it
  // fires onOpened.
  const std::vector<Case> cases = {
      {"no pinned gate", [this] { session.gateThumbprint.clear(); }, Tr().noKeyEnrolled,
       "session has no pinned gate certificate (enroll a key first)", false},
      {"no stream at the gate",
       [this] {
         pl::json::Value hello = pl::json::Value::Object();
         hello.set("stream", false);
         gate.setHelloFields(hello);
       },
       Tr().streamUnavailable, "hello: stream false", false},
      {"no stream token",
       [this] { sim.setReplyEdit("/v1/auth/finish", [](pl::json::Value& v) { v.remove("streamToken"); }); },
       Tr().streamUnavailable, "auth/finish returned no stream token", false},
      {"host key not on the curve",
       [this] {
         sim.setReplyEdit("/v1/stream/open", [](pl::json::Value& v) {
           // A 65-byte value with the uncompressed-point prefix keeps its length and form, so the
           // failure is meant to come from key agreement.
           Bytes bad(65, 0);
           bad[0] = 0x04;
           v.set("hostKey", pl::Base64UrlEncode(bad));
         });
       },
       Tr().gateRejected, "key agreement failed: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Session, hello fields and reply edits are restored after each case so that one case's
    // breakage does not leak into the next.
    const Session saved = session;
    opened.clear();
    flowStatuses.clear();
    c.arrange();
    StreamStartResult r = start(options(true));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.pid, 0);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.detail.rfind(c.detailPrefix, 0), 0u) << r.detail;
    EXPECT_EQ(opened.size(), c.opened ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(recordPath()));
    session = saved;
    offerStream();
    sim.setReplyEdit("/v1/auth/finish", nullptr);
    sim.setReplyEdit("/v1/stream/open", nullptr);
  }
  // No failure revokes the grant or counts as a connection.
  EXPECT_EQ(sim.revocations(), 0);
  Session after;
  ASSERT_TRUE(store.get(session.id, after));
  EXPECT_EQ(after.connectCount, 0);
}

TEST_F(StreamStartTest, EndStopsTheStartBeforeAnyViewer) {
  struct Row {
    const char* name;
    // Fired from the stream opening's callback; else from the status that
    // follows the grant.
    bool onOpened;
    // "/v1/stream/open" requests the gate got.
    size_t opens;
  };
  // Firing on the status that follows the grant stops the start before any open request. Firing
  // from onOpened lets the open through but stops the start before the viewer launches.
  const Row rows[] = {
      {"after the grant: the stream is not opened", false, 0},
      {"after the opening: no viewer starts", true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gate.clearRequests();
    pl::EndSignal end;
    StreamOptions o = options(false);
    if (row.onOpened) o.onOpened = [&end](const StreamOpenResult&) { end.fire(); };
    const StreamStartResult r = [&] {
      // The scope installs the signal only while StartStream runs, and the lambda keeps that scope
      // as tight as the call.
      pl::EndSignal::Scope scope(&end);
      return StartStream(store, *auth, session, o, [&](const std::string& text) {
        if (!row.onOpened && text == Tr().streamStartingStatus) end.fire();
      });
    }();
    // An ended start reports cancelled, uses the cancelled message, and has no pid.
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.message, Tr().fidoCancelled);
    EXPECT_EQ(r.pid, 0);
    EXPECT_EQ(count("/v1/stream/open"), row.opens);
    EXPECT_FALSE(std::filesystem::exists(recordPath()));
  }
  // Nothing recorded; the grants lapse at the gate by themselves.
  Session after;
  ASSERT_TRUE(store.get(session.id, after));
  EXPECT_EQ(after.connectCount, 0);
  EXPECT_EQ(sim.revocations(), 0);
}

}  // namespace
}  // namespace pl::lxc
