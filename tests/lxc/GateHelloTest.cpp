// The gate hello against the test gate, and its port-list and default rules.
#include "lxc/GateHello.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "lxc/Strings.h"
#include "tests/support/testgate/TestGate.h"

namespace pl::lxc {
namespace {

using pl::testgate::Request;
using pl::testgate::Response;
using pl::testgate::TestGate;

// A parse failure is reported through EXPECT and v is still returned, so one bad row fails without
// stopping the loop over the others.
pl::json::Value Parse(const std::string& text) {
  pl::json::Value v;
  EXPECT_TRUE(pl::json::Value::tryParse(text, v)) << text;
  return v;
}

// PortList keeps numbers in 1..65535, in their order and with duplicates, up to 64 entries; values
// it skips do not count toward that limit.
TEST(GateHelloPortList, KeepsPortsInRangeUpToSixtyFour) {
  // hundredValid holds 1000..1099, of which only 1000..1063 are kept; zerosThenOne is a hundred
  // zeros then 443, which is kept although it comes after the hundredth entry.
  std::string hundredValid = "[", zerosThenOne = "[";
  std::vector<int> firstSixtyFour;
  for (int i = 0; i < 100; ++i) {
    hundredValid += (i ? "," : "") + std::to_string(1000 + i);
    if (i < 64) firstSixtyFour.push_back(1000 + i);
    zerosThenOne += "0,";
  }
  hundredValid += "]";
  zerosThenOne += "443]";

  struct Row {
    const char* name;
    std::string json;
    std::vector<int> expected;
  };
  const Row rows[] = {
      {"mixed numbers and text", R"([22, 0, 70000, "5900", 3389])", {22, 5900, 3389}},
      {"a hundred valid ports give the first 64", hundredValid, firstSixtyFour},
      {"skipped values do not count", zerosThenOne, {443}},
      {"bounds", "[-1, 0, 1, 65535, 65536]", {1, 65535}},
      {"fractions round half away from zero", "[79.5, 442.4]", {80, 442}},
      {"duplicates stay", "[80, 80, 22]", {80, 80, 22}},
      {"non-numeric text and containers are skipped", R"(["ssh", [22], {"p": 22}, null, "443x"])", {443}},
      {"object member values in order", R"({"rdp": 3389, "ssh": "22", "bad": 0})", {3389, 22}},
      {"a number is no list", "22", {}},
      {"a text is no list", R"("22")", {}},
      {"null", "null", {}},
      {"empty array", "[]", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PortList(Parse(row.json)), row.expected);
  }
}

// The request object has exactly one member, clientVersion.
TEST(GateHelloRequestBody, IsTheClientVersionAlone) {
  pl::json::Value body = RequestBody();
  ASSERT_TRUE(body.isObject());
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body.keys[0], "clientVersion");
  EXPECT_EQ(body.get("clientVersion").asString(""), "1.28.2");
  // Each call gives a new object.
  body.set("code", "123");
  EXPECT_EQ(RequestBody().size(), 1u);
}

// Every member, so a row can say exactly what it expects.
void ExpectInfoEq(const GateInfo& a, const GateInfo& b) {
  EXPECT_EQ(a.machine, b.machine);
  EXPECT_EQ(a.clientIp, b.clientIp);
  EXPECT_EQ(a.gateVersion, b.gateVersion);
  EXPECT_EQ(a.platform, b.platform);
  EXPECT_EQ(a.rdpServer, b.rdpServer);
  EXPECT_EQ(a.os, b.os);
  EXPECT_EQ(a.rdpPort, b.rdpPort);
  EXPECT_EQ(a.extraPorts, b.extraPorts);
  EXPECT_EQ(a.grantSeconds, b.grantSeconds);
  EXPECT_EQ(a.enrolledKeys, b.enrolledKeys);
  EXPECT_EQ(a.enrollmentOpen, b.enrollmentOpen);
  EXPECT_EQ(a.requireUserVerification, b.requireUserVerification);
  EXPECT_EQ(a.protectionArmed, b.protectionArmed);
  EXPECT_EQ(a.exposureKnown, b.exposureKnown);
  EXPECT_EQ(a.exposed, b.exposed);
  EXPECT_EQ(a.exposureReason, b.exposureReason);
  EXPECT_EQ(a.stream, b.stream);
  EXPECT_EQ(a.streamPort, b.streamPort);
  EXPECT_EQ(a.certSha256, b.certSha256);
  EXPECT_EQ(a.cloudLinked, b.cloudLinked);
  EXPECT_EQ(a.cloudConnected, b.cloudConnected);
  EXPECT_EQ(a.cloudPublicHost, b.cloudPublicHost);
  EXPECT_EQ(a.cloudPublicPort, b.cloudPublicPort);
}

class GateHelloTest : public testing::Test {
 protected:
  // Every test stops here when the test gate failed to start, showing its startError.
  void SetUp() override { ASSERT_TRUE(gate_.started()) << gate_.startError(); }

  Endpoint endpoint() const {
    Endpoint e;
    e.host = "127.0.0.1";
    e.port = gate_.port();
    // Pins the gate's first certificate; useCertificate(1) later serves another one to provoke a
    // mismatch.
    e.thumbprint = gate_.thumbprint(0);
    return e;
  }

  // The hello answers ok with these members (a JSON object text) added.
  void replyWith(const std::string& members) {
    // The ok envelope is the base, and the row's members are added to it in their parsed order.
    pl::json::Value reply = pl::testgate::OkEnvelope();
    pl::json::Value extra = Parse(members);
    for (size_t i = 0; i < extra.keys.size(); ++i) reply.set(extra.keys[i], extra.items[i]);
    // The lambda captures reply by value, so the route keeps its own copy after replyWith returns.
    gate_.setRoute("/v1/hello", [reply](const Request&) { return Response::Json(reply); });
  }

  TestGate gate_;
};

// A record whose every member differs from the defaults, to see what a reply
// leaves alone.
GateInfo Sentinel() {
  GateInfo s;
  s.machine = "old";
  s.rdpPort = 1;
  s.extraPorts = {9};
  s.protectionArmed = false;
  s.exposureKnown = true;
  s.cloudLinked = true;
  s.cloudConnected = true;
  s.cloudPublicHost = "old.example";
  s.cloudPublicPort = 9999;
  return s;
}

// Each row starts from Sentinel and expects a default record changed by the row's lambda. Members
// absent from the reply return to their defaults, except the cloud members, which a missing cloud
// object leaves alone and an empty one resets.
TEST_F(GateHelloTest, RepliesFillTheRecordWithTheirDefaults) {
  struct Row {
    const char* name;
    std::string members;
    std::function<void(GateInfo&)> expect;  // changes to a default record
  };
  const Row rows[] = {
      {"only ok gives the defaults (cloud kept)", "{}",
       [](GateInfo& e) {
         e.cloudLinked = true;
         e.cloudConnected = true;
         e.cloudPublicHost = "old.example";
         e.cloudPublicPort = 9999;
       }},
      {"every member",
       R"({"machine":"WS-01","clientIp":"127.0.0.1","gateVersion":"2.4.0","platform":"linux",
           "rdpServer":"xrdp","os":"Debian 12","rdpPort":3390,"extraPorts":[22,0,70000,"5900",3389],
           "grantSeconds":600,"enrolledKeys":2,"enrollmentOpen":true,"requireUserVerification":true,
           "protectionArmed":false,"exposed":true,"exposureReason":"rdp open","stream":true,
           "streamPort":7441,"cloud":{"linked":true,"connected":false,"publicHost":"relay.example",
           "publicPort":443}})",
       [](GateInfo& e) {
         e.machine = "WS-01";
         e.clientIp = "127.0.0.1";
         e.gateVersion = "2.4.0";
         e.platform = "linux";
         e.rdpServer = "xrdp";
         e.os = "Debian 12";
         e.rdpPort = 3390;
         // 0 and 70000 are dropped from extraPorts, and "5900" is read as 5900.
         e.extraPorts = {22, 5900, 3389};
         e.grantSeconds = 600;
         e.enrolledKeys = 2;
         e.enrollmentOpen = true;
         e.requireUserVerification = true;
         e.protectionArmed = false;
         e.exposureKnown = true;
         e.exposed = true;
         e.exposureReason = "rdp open";
         e.stream = true;
         e.streamPort = 7441;
         e.cloudLinked = true;
         e.cloudConnected = false;
         e.cloudPublicHost = "relay.example";
         e.cloudPublicPort = 443;
       }},
      {"exposed null is unknown", R"({"exposed":null,"cloud":{}})", [](GateInfo&) {}},
      {"exposed false is known", R"({"exposed":false,"cloud":{}})", [](GateInfo& e) { e.exposureKnown = true; }},
      {"cloud not an object keeps its members", R"({"cloud":"linked","exposed":1})",
       [](GateInfo& e) {
         e.exposureKnown = true;
         e.exposed = true;
         e.cloudLinked = true;
         e.cloudConnected = true;
         e.cloudPublicHost = "old.example";
         e.cloudPublicPort = 9999;
       }},
      {"other types read by the value rules",
       R"({"machine":5,"rdpPort":"3391","grantSeconds":1e12,"enrolledKeys":-3,"enrollmentOpen":"true",
           "protectionArmed":0,"stream":1,"cloud":{"linked":"yes","publicPort":"8443"}})",
       [](GateInfo& e) {
         e.machine = "5";
         e.rdpPort = 3391;
         e.grantSeconds = std::numeric_limits<int>::max();  // clamped before narrowing
         e.enrolledKeys = -3;
         e.protectionArmed = false;
         e.stream = true;
         e.cloudPublicPort = 8443;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    replyWith(row.members);
    GateInfo info = Sentinel();
    FlowError error;
    ASSERT_TRUE(GateHello(endpoint(), info, error)) << error.detail;
    GateInfo expected;
    row.expect(expected);
    // certSha256 is always the digest of the certificate the gate served, never a value from the
    // reply.
    expected.certSha256 = gate_.thumbprint(0);
    ExpectInfoEq(info, expected);
    EXPECT_EQ(error.message, "");
  }
  // The body the gate received is the base request object.
  std::vector<Request> log = gate_.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().path, "/v1/hello");
  // The gate received exactly RequestBody serialised by dump(-1).
  EXPECT_EQ(log.back().body, RequestBody().dump(-1));
}

// A port outside 1..65535 refuses the whole reply: the call fails in the parse stage with the
// gate-rejected text, and the record keeps every Sentinel value except certSha256.
TEST_F(GateHelloTest, PortsOutsideTheRangeRefuseTheReply) {
  struct Row {
    const char* name;
    std::string members;
  };
  const Row rows[] = {
      {"rdpPort above 65535", R"({"rdpPort":70000})"},
      {"rdpPort 0", R"({"rdpPort":0})"},
      {"rdpPort 65536 would be 0 when cut to 16 bits", R"({"rdpPort":65536})"},
      {"negative streamPort", R"({"streamPort":-1})"},
      {"cloud publicPort above 65535", R"({"cloud":{"publicPort":131072}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    replyWith(row.members);
    GateInfo info = Sentinel();
    FlowError error;
    EXPECT_FALSE(GateHello(endpoint(), info, error));
    EXPECT_EQ(error.message, Tr().gateRejected);
    EXPECT_FALSE(error.certMismatch);
    EXPECT_EQ(error.detail.rfind("parse: ", 0), 0u) << error.detail;
    GateInfo expected = Sentinel();
    expected.certSha256 = gate_.thumbprint(0);
    ExpectInfoEq(info, expected);
  }
}

TEST_F(GateHelloTest, FailuresFillTheErrorAndKeepTheRecord) {
  // Unreachable: nothing listens on this port.
  {
    // A fresh unused port gives a refused connection, so the failure is in the connect stage.
    Endpoint e = endpoint();
    e.port = pl::testgate::UnusedPort();
    GateInfo info = Sentinel();
    info.certSha256 = "STALE";
    FlowError error;
    error.cancelled = true;
    EXPECT_FALSE(GateHello(e, info, error));
    // No certificate was seen, so the stale digest is cleared to "" rather than kept.
    EXPECT_EQ(info.certSha256, "");
    EXPECT_EQ(error.message, Tr().gateUnreachable);
    EXPECT_EQ(error.detail.rfind("connect: cannot connect to 127.0.0.1:", 0), 0u) << error.detail;
    EXPECT_FALSE(error.certMismatch);
    EXPECT_TRUE(error.cancelled);  // left as it was
    EXPECT_EQ(info.machine, "old");
  }
  // Another certificate than the pinned one.
  {
    // Serves the second certificate while the endpoint still pins the first one.
    gate_.useCertificate(1);
    GateInfo info = Sentinel();
    FlowError error;
    EXPECT_FALSE(GateHello(endpoint(), info, error));
    // The digest of the certificate actually served is recorded even though the pin check fails.
    EXPECT_EQ(info.certSha256, gate_.thumbprint(1));
    EXPECT_TRUE(error.certMismatch);
    EXPECT_EQ(error.message, Tr().certificateMismatch);
    EXPECT_EQ(error.detail.rfind("pin: ", 0), 0u) << error.detail;
    EXPECT_EQ(info.rdpPort, 1);
    // The first certificate is restored so the next block connects with the pinned one.
    gate_.useCertificate(0);
  }
  // The gate refuses.
  {
    // The gate answers with HTTP 429 and an error envelope, so the call reaches the gate and the
    // code picks the rate-limited text.
    gate_.setRoute("/v1/hello", [](const Request&) {
      return Response::Json(pl::testgate::ErrorEnvelope("rate_limited", "too many"), 429);
    });
    GateInfo info = Sentinel();
    FlowError error;
    EXPECT_FALSE(GateHello(endpoint(), info, error));
    // The TLS handshake succeeded, so the digest is recorded even though the gate refused.
    EXPECT_EQ(info.certSha256, gate_.thumbprint(0));
    EXPECT_EQ(error.message, Tr().rateLimited);
    EXPECT_EQ(error.detail, "gate: rate_limited: too many");
    EXPECT_EQ(info.machine, "old");
  }
}

// An empty thumbprint means no pin: the hello succeeds and records the served certificate's
// digest.
TEST_F(GateHelloTest, UnpinnedHelloLearnsTheDigest) {
  Endpoint e = endpoint();
  e.thumbprint.clear();
  GateInfo info;
  FlowError error;
  ASSERT_TRUE(GateHello(e, info, error)) << error.detail;
  EXPECT_EQ(info.certSha256, gate_.thumbprint(0));
  // Without a route set by the test, the test gate answers with its own machine name and the
  // client's address as it saw it.
  EXPECT_EQ(info.machine, "testgate-machine");
  EXPECT_EQ(info.clientIp, "127.0.0.1");
}

}  // namespace
}  // namespace pl::lxc
