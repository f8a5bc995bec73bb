/*
 * Tests the agent's line protocol. PeerToJson and PeerFromJson turn launch parameters into a JSON
 * peer object and back. ParseCommand reads a controller's command line into a Command, the
 * builders write commands and events as exact one-line JSON texts, and ParseEvent reads events
 * back. The last test chains a LineReader, ParseCommand, a SessionArbiter and the event builders
 * into a scripted agent, and checks the order of the events it answers with.
 */
#include "stream/agent/AgentProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/agent/LineReader.h"
#include "stream/arbiter/SessionArbiter.h"

namespace pl::stream::agent {
namespace {

// Sets every peer-object field away from its default so each one's round trip is visible. The two
// key directions get opposite byte runs (0..31 and 0xFF down to 0xE0), and the salts get
// 0x10..0x13 and 0x20..0x23, so a swapped or reversed copy would fail.
LaunchParams SamplePeer() {
  LaunchParams p;
  // Role 2 is not carried in the object, so the read side's role of 1 shows that it sets this
  // field itself.
  p.role = 2;
  p.connId = 0x01020304;
  for (size_t i = 0; i < 32; ++i) {
    p.keys.hostToViewer.key[i] = static_cast<uint8_t>(i);
    p.keys.viewerToHost.key[i] = static_cast<uint8_t>(0xFF - i);
  }
  for (size_t i = 0; i < 4; ++i) {
    p.keys.hostToViewer.salt[i] = static_cast<uint8_t>(0x10 + i);
    p.keys.viewerToHost.salt[i] = static_cast<uint8_t>(0x20 + i);
  }
  p.localPort = 40123;
  // One IPv4 and one bracketed IPv6 candidate, so both address forms must survive the round trip.
  p.candidates = {"192.0.2.7:5000", "[2001:db8::1]:5001"};
  p.handshakeTimeoutMs = 7000;
  p.participantId = 77;
  p.participantLabel = "Ann";
  p.participantRole = 2;
  // Parameters outside the peer object: never carried.
  p.bias = 90;
  p.tracePath = L"/tmp/trace";
  p.leaderLeft = "next";
  return p;
}

TEST(AgentProtocolTest, PeerObjectRoundTripsAsAHostSession) {
  const LaunchParams sent = SamplePeer();
  const pl::json::Value peer = PeerToJson(sent);
  // The names are compared as an ordered list, so the writing order is fixed too. "relays" is
  // present although SamplePeer never sets it, so PeerToJson writes it even at its default.
  std::vector<std::string> keys = peer.keys;
  EXPECT_EQ(keys, (std::vector<std::string>{"connId", "hostToViewer", "viewerToHost", "localPort", "candidates",
                                            "relays", "handshakeTimeoutMs", "participantId", "participantLabel",
                                            "participantRole"}));
  LaunchParams got;
  std::string error;
  ASSERT_TRUE(PeerFromJson(peer, got, error)) << error;
  EXPECT_EQ(got.role, 1);
  EXPECT_EQ(got.connId, sent.connId);
  EXPECT_EQ(got.keys.hostToViewer.key, sent.keys.hostToViewer.key);
  EXPECT_EQ(got.keys.hostToViewer.salt, sent.keys.hostToViewer.salt);
  EXPECT_EQ(got.keys.viewerToHost.key, sent.keys.viewerToHost.key);
  EXPECT_EQ(got.keys.viewerToHost.salt, sent.keys.viewerToHost.salt);
  EXPECT_EQ(got.localPort, sent.localPort);
  EXPECT_EQ(got.candidates, sent.candidates);
  EXPECT_EQ(got.handshakeTimeoutMs, 7000);
  EXPECT_EQ(got.participantId, 77u);
  EXPECT_EQ(got.participantLabel, "Ann");
  EXPECT_EQ(got.participantRole, 2);
  // got started as a default LaunchParams, so these checks show that PeerFromJson sets nothing
  // outside the peer object.
  const LaunchParams defaults;
  EXPECT_EQ(got.bias, defaults.bias);
  EXPECT_EQ(got.tracePath, defaults.tracePath);
  EXPECT_EQ(got.leaderLeft, defaults.leaderLeft);
}

// Settings keys added to the object are taken. Keys naming host-side things (trace path, socket,
// device, role) are ignored, and the values already in the target are kept rather than reset.
TEST(AgentProtocolTest, PeerObjectCarriesTheControllersSettingsButNotTheHostsPaths) {
  pl::json::Value peer = PeerToJson(SamplePeer());
  // A controller that forbids the peer's files, input and clipboard and
  // sets its sharing, bias, codec and limits.
  peer.set("files", false);
  peer.set("injectInput", false);
  peer.set("clipboard", true);
  peer.set("share", false);
  peer.set("bias", 90);
  peer.set("codec", "av1");
  peer.set("maxBitrate", 8000000);
  peer.set("leaderLeft", "next");
  // The JSON text is narrow, but title comes back as a wide string.
  peer.set("title", "Ann's view");
  // What names something on the host is not the controller's to choose.
  peer.set("tracePath", "/etc/passwd");
  peer.set("controlSocket", "/tmp/evil.sock");
  peer.set("microphoneOutDevice", "hw:9");
  peer.set("role", "viewer");
  LaunchParams got;
  got.tracePath = L"/var/log/agent.trace";
  got.controlSocket = "/run/agent.sock";
  std::string error;
  ASSERT_TRUE(PeerFromJson(peer, got, error)) << error;
  EXPECT_FALSE(got.files);
  EXPECT_FALSE(got.injectInput);
  EXPECT_TRUE(got.clipboard);
  EXPECT_FALSE(got.share);
  EXPECT_EQ(got.bias, 90);
  EXPECT_EQ(got.codec, CodecPreference::Av1);
  EXPECT_EQ(got.maxBitrate, 8000000u);
  EXPECT_EQ(got.leaderLeft, "next");
  EXPECT_EQ(got.title, L"Ann's view");
  EXPECT_EQ(got.tracePath, L"/var/log/agent.trace");
  EXPECT_EQ(got.controlSocket, "/run/agent.sock");
  EXPECT_TRUE(got.microphoneOutDevice.empty());
  EXPECT_EQ(got.role, 1);
  EXPECT_EQ(got.participantId, 77u);
}

// Successful rows check kind and id, and failing rows check only the message. A number or boolean
// under "c" is quoted back as its JSON text. dropPeer needs an id from 1 to 4294967295. control
// also takes 0, numeric text, 1.5 rounded to 2 and true as 1. addPeer takes its id from the peer's
// participantId.
TEST(AgentProtocolTest, ParseCommandRows) {
  const std::string peer = PeerToJson(SamplePeer()).dump(-1);
  // The sample peer without participantId, for the row that must be refused with "peer has no
  // participantId".
  pl::json::Value anonymous = PeerToJson(SamplePeer());
  anonymous.remove("participantId");
  struct Row {
    const char* name;
    std::string line;
    bool ok;
    CommandKind kind;
    uint32_t id;
    std::string error;
  };
  const Row rows[] = {
      {"list", R"({"c":"list"})", true, CommandKind::list, 0, ""},
      {"list with extra keys", R"({"c":"list","x":[1,2]})", true, CommandKind::list, 0, ""},
      {"no c", R"({"id":3})", false, CommandKind::none, 0, "no command"},
      {"c a number", R"({"c":12})", false, CommandKind::none, 0, "unknown command '12'"},
      {"c a boolean", R"({"c":true})", false, CommandKind::none, 0, "unknown command 'true'"},
      {"case matters", R"({"c":"List"})", false, CommandKind::none, 0, "unknown command 'List'"},
      {"not JSON", "c=list", false, CommandKind::none, 0, "not a JSON object"},
      {"an array", R"(["list"])", false, CommandKind::none, 0, "not a JSON object"},
      {"drop 5", R"({"c":"dropPeer","id":5})", true, CommandKind::dropPeer, 5, ""},
      {"drop 0", R"({"c":"dropPeer","id":0})", false, CommandKind::dropPeer, 0, "id is missing or out of range"},
      {"drop -1", R"({"c":"dropPeer","id":-1})", false, CommandKind::dropPeer, 0, "id is missing or out of range"},
      {"drop 2^32", R"({"c":"dropPeer","id":4294967296})", false, CommandKind::dropPeer, 0,
       "id is missing or out of range"},
      {"drop without id", R"({"c":"dropPeer"})", false, CommandKind::dropPeer, 0, "id is missing or out of range"},
      {"drop max", R"({"c":"dropPeer","id":4294967295})", true, CommandKind::dropPeer, 4294967295u, ""},
      {"control 0", R"({"c":"control","id":0})", true, CommandKind::control, 0, ""},
      {"control text 42", R"({"c":"control","id":"42"})", true, CommandKind::control, 42, ""},
      {"control 1.5", R"({"c":"control","id":1.5})", true, CommandKind::control, 2, ""},
      {"control true", R"({"c":"control","id":true})", true, CommandKind::control, 1, ""},
      {"control text not a number", R"({"c":"control","id":"x"})", false, CommandKind::control, 0,
       "id is missing or out of range"},
      {"control text with tail", R"({"c":"control","id":"4x"})", false, CommandKind::control, 0,
       "id is missing or out of range"},
      {"control null", R"({"c":"control","id":null})", false, CommandKind::control, 0,
       "id is missing or out of range"},
      {"add peer", R"({"c":"addPeer","peer":)" + peer + "}", true, CommandKind::addPeer, 77, ""},
      {"add peer not an object", R"({"c":"addPeer","peer":"x"})", false, CommandKind::addPeer, 0,
       "peer is not an object"},
      {"add peer without id", R"({"c":"addPeer","peer":)" + anonymous.dump(-1) + "}", false, CommandKind::addPeer, 0,
       "peer has no participantId"},
      {"add peer bad keys", R"({"c":"addPeer","peer":{"participantId":5,"hostToViewer":"zz"}})", false,
       CommandKind::addPeer, 0, "session keys are malformed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Command c;
    // A stale id, so a passing row proves ParseCommand writes id, for example 0 for list rather
    // than leaving 999.
    c.id = 999;
    std::string error;
    EXPECT_EQ(ParseCommand(r.line, c, error), r.ok);
    if (r.ok) {
      EXPECT_EQ(c.kind, r.kind);
      EXPECT_EQ(c.id, r.id);
    } else {
      EXPECT_EQ(error, r.error);
    }
  }
}

// The builders must produce these texts byte for byte, key order included. PeerEvent writes role 2
// as "watch" and 9 as "lead". Its flag picks "relay" or "direct", and it adds "reason" only when
// the reason is not empty. ControlEvent writes reason 4 as "leaderLeft" and 9 as "unknown", and
// always writes the label, even an empty one.
TEST(AgentProtocolTest, BuildersWriteTheExactTexts) {
  struct Row {
    std::string built;
    const char* text;
  };
  const Row rows[] = {
      {DropPeerCommand(5), R"({"c":"dropPeer","id":5})"},
      {ControlCommand(0), R"({"c":"control","id":0})"},
      {ListCommand(), R"({"c":"list"})"},
      {PeerEvent(7, "connected", "Ann", 2, true, ""),
       R"({"e":"peer","id":7,"state":"connected","label":"Ann","role":"watch","via":"relay"})"},
      {PeerEvent(7, "closed", "Ann", 9, false, "peer went silent"),
       R"({"e":"peer","id":7,"state":"closed","label":"Ann","role":"lead","via":"direct","reason":"peer went silent"})"},
      {ControlEvent(7, 4, "Ann"), R"({"e":"control","id":7,"reason":"leaderLeft","label":"Ann"})"},
      {ControlEvent(0, 9, ""), R"({"e":"control","id":0,"reason":"unknown","label":""})"},
      {ListEvent(7, {{7, "Ann", ParticipantRole::Lead, true, false, true}}),
       R"({"e":"list","controller":7,"peers":[{"id":7,"label":"Ann","role":"lead","via":"direct","connected":true,"controller":true}]})"},
      {ErrorEvent("dropPeer", 0, "id is missing or out of range"),
       R"({"e":"error","c":"dropPeer","id":0,"message":"id is missing or out of range"})"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.built, r.text);

  Command c;
  std::string error;
  // AddPeerCommand output parses back as addPeer, with id 77 taken from the sample's
  // participantId.
  ASSERT_TRUE(ParseCommand(AddPeerCommand(SamplePeer()), c, error)) << error;
  EXPECT_EQ(c.kind, CommandKind::addPeer);
  EXPECT_EQ(c.id, 77u);
}

// ParseEvent is lenient. A role it doesn't know ("admin") reads as Lead, a number 1 reads as true
// for connected, and a missing "via" means direct.
TEST(AgentProtocolTest, ParseEventReadsWhatItFinds) {
  Event e;
  ASSERT_TRUE(ParseEvent(
      R"({"e":"list","controller":3,"peers":[{"id":1,"role":"lead"},{"id":2,"role":"watch","via":"relay","connected":1},{"id":3,"role":"admin","via":"direct","controller":true}]})",
      e));
  EXPECT_EQ(e.e, "list");
  EXPECT_EQ(e.controller, 3u);
  ASSERT_EQ(e.peers.size(), 3u);
  EXPECT_EQ(e.peers[0].role, ParticipantRole::Lead);
  EXPECT_EQ(e.peers[1].role, ParticipantRole::Watch);
  EXPECT_TRUE(e.peers[1].viaRelay);
  EXPECT_TRUE(e.peers[1].connected);
  EXPECT_EQ(e.peers[2].role, ParticipantRole::Lead);
  EXPECT_FALSE(e.peers[2].viaRelay);
  EXPECT_TRUE(e.peers[2].controller);

  // The same Event is reused: peers comes back with one entry after three, so it is replaced
  // rather than appended to.
  ASSERT_TRUE(ParseEvent(R"({"e":"peer","id":-1,"peers":{"a":{"id":4}}})", e));
  EXPECT_EQ(e.id, 0xFFFFFFFFu);  // low 32 bits
  ASSERT_EQ(e.peers.size(), 1u);  // an object's members count as the list
  EXPECT_EQ(e.peers[0].id, 4u);
  EXPECT_TRUE(e.state.empty());

  // Refused: empty text, an array, an object without "e" or with an empty "e", a command line, and
  // an unclosed object.
  for (const char* bad : {"", "[]", "{}", R"({"e":""})", R"({"c":"list"})", "{\"e\":\"peer\""}) {
    EXPECT_FALSE(ParseEvent(bad, e)) << bad;
  }
}

// A controller and an agent talking through the line protocol: the agent
// runs an arbiter for its peers and answers each command with events.
TEST(AgentProtocolTest, ScriptedSession) {
  // now starts at 1000 and goes up by one per command, so each arbiter call gets its own time.
  SessionArbiter arbiter;
  LineReader fromController;
  std::vector<std::string> toController;
  int64_t now = 1000;

  // Reads every line available so far. An over-long line and a line that fails to parse are each
  // answered with an error event, and reading goes on. The failure's event uses whatever name and
  // id ParseCommand filled in, so "dropPeer" appears even when its id is bad.
  auto agentStep = [&] {
    std::string line;
    for (;;) {
      const LineReader::Result got = fromController.read(line);
      if (got == LineReader::Result::none) break;
      if (got == LineReader::Result::tooLong) {
        toController.push_back(ErrorEvent("", 0, "line too long"));
        continue;
      }
      Command c;
      std::string error;
      if (!ParseCommand(line, c, error)) {
        toController.push_back(ErrorEvent(c.name, c.id, error));
        continue;
      }
      // r collects the arbiter's result for this command. Any controller change is reported after
      // the command's own event, so a control event always follows the peer event that caused it.
      ArbiterResult r;
      switch (c.kind) {
        case CommandKind::addPeer:
          if (!arbiter.join(c.id, c.peer.participantLabel, static_cast<ParticipantRole>(c.peer.participantRole),
                            now)) {
            toController.push_back(ErrorEvent(c.name, c.id, "peer refused"));
            break;
          }
          // A peer is marked connected only after join accepts it, and always as direct (false)
          // here.
          arbiter.connected(c.id, false, now, r);
          toController.push_back(
              PeerEvent(c.id, "connected", c.peer.participantLabel, c.peer.participantRole, false, ""));
          break;
        case CommandKind::dropPeer:
          arbiter.leave(c.id, now, r);
          // The closed event carries no label and role 1, whether or not the id was known.
          toController.push_back(PeerEvent(c.id, "closed", "", 1, false, "dropped"));
          break;
        case CommandKind::control:
          // A successful control command writes nothing here; its only output is the control event
          // built from r.
          if (!arbiter.adminSet(c.id, now, r)) toController.push_back(ErrorEvent(c.name, c.id, "not a lead"));
          break;
        case CommandKind::list: {
          std::vector<PeerInfo> peers;
          // Participants are listed in the arbiter's order, and each one whose id equals the
          // current controller is flagged.
          for (const ArbiterParticipant& p : arbiter.participants()) {
            peers.push_back({p.id, p.label, p.role, p.connected, p.viaRelay, p.id == arbiter.controller()});
          }
          toController.push_back(ListEvent(arbiter.controller(), peers));
          break;
        }
        case CommandKind::none:
          break;
      }
      if (r.controllerChanged) {
        // find can return null, for example when no controller is set, and the label is then
        // empty.
        const ArbiterParticipant* p = arbiter.find(r.controller);
        toController.push_back(ControlEvent(r.controller, static_cast<uint8_t>(r.reason), p ? p->label : ""));
      }
      ++now;
    }
  };

  LaunchParams ann = SamplePeer();
  // Ann and Bob both join with role 1, which PeerEvent writes as "lead", so either can take
  // control.
  ann.participantRole = 1;
  LaunchParams bob = SamplePeer();
  bob.participantId = 78;
  bob.participantLabel = "Bob";
  bob.participantRole = 1;
  // The first message arrives indented over several lines, as a document.
  fromController.feed(pl::json::Value::parse(AddPeerCommand(ann)).dump(2) + "\n");
  // The CRLF, the blank line and the whitespace-only line must not produce events.
  fromController.feed(AddPeerCommand(bob) + "\r\n\n   \n");
  // Gives three lines: the control of 78 passes, id 0 for dropPeer fails, and "nonsense" is not
  // JSON.
  fromController.feed(ControlCommand(78) + "\n" + R"({"c":"dropPeer","id":0})" + "\nnonsense\n");
  // No line feed, so list is held until finish and only the second agentStep answers it.
  fromController.feed(ListCommand());
  agentStep();
  fromController.finish();
  agentStep();

  std::vector<Event> events;
  for (const std::string& line : toController) {
    Event e;
    ASSERT_TRUE(ParseEvent(line, e)) << line;
    events.push_back(e);
  }
  // Seven events. Ann's peer event is followed by control "joined" (she is the first lead), then
  // Bob's peer event with no control change. The control of 78 gives only the "admin" event, and
  // the two error lines come next. The list comes last, with 78 as controller and Bob second in
  // join order.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0].e, "peer");
  EXPECT_EQ(events[0].id, 77u);
  EXPECT_EQ(events[0].role, "lead");
  EXPECT_EQ(events[1].e, "control");
  EXPECT_EQ(events[1].reason, "joined");
  EXPECT_EQ(events[1].label, "Ann");
  EXPECT_EQ(events[2].e, "peer");
  EXPECT_EQ(events[2].id, 78u);
  EXPECT_EQ(events[3].e, "control");
  EXPECT_EQ(events[3].id, 78u);
  EXPECT_EQ(events[3].reason, "admin");
  EXPECT_EQ(events[4].e, "error");
  EXPECT_EQ(events[4].c, "dropPeer");
  EXPECT_EQ(events[4].message, "id is missing or out of range");
  EXPECT_EQ(events[5].e, "error");
  EXPECT_EQ(events[5].message, "not a JSON object");
  EXPECT_EQ(events[6].e, "list");  // the last command came only with the end of input
  EXPECT_EQ(events[6].controller, 78u);
  ASSERT_EQ(events[6].peers.size(), 2u);
  EXPECT_TRUE(events[6].peers[1].controller);
}

}  // namespace
}  // namespace pl::stream::agent
