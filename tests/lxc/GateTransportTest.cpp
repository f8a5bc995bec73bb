// The gate transport against the in-process test gate: pinning, the request
// it writes, every fault mode of a gate, addressing, concurrency, and the end
// signal cutting a call short in each phase.
#include "lxc/GateTransport.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/TcpSocket.h"
#include "foundation/Clock.h"
#include "foundation/EndSignal.h"
#include "foundation/UniqueFd.h"
#include "tests/support/LoopbackTcp.h"
#include "tests/support/relayhub/Blackhole.h"
#include "tests/support/testgate/TestGate.h"

namespace pl::lxc {
namespace {

using pl::testgate::Ending;
using pl::testgate::Request;
using pl::testgate::Response;
using pl::testgate::TestGate;

// How far past its deadline a call may end on a heavily loaded machine. A
// wait that ignores the deadline runs into the test gate's own limits (10 s
// a step, 2 min holding a connection open) and shows as a failure here.
constexpr int kOverrunMs = 8000;

class GateTransportTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gate_.started()) << gate_.startError(); }

  Endpoint endpoint(std::string host = "127.0.0.1") const {
    Endpoint e;
    e.host = std::move(host);
    e.port = gate_.port();
    e.thumbprint = gate_.thumbprint(0);
    return e;
  }

  static pl::json::Value SampleBody() {
    pl::json::Value body = pl::json::Value::Object();
    body.set("clientVersion", "1.28.2");
    body.set("label", "key \"one\"");
    body.set("n", 7);
    return body;
  }

  static CallOptions Quick(int totalMs = 10000) {
    CallOptions o;
    o.connectTimeoutMs = 2000;
    o.totalTimeoutMs = totalMs;
    return o;
  }

  // Answers every call to `path` with `response`.
  void answer(const std::string& path, Response response) {
    gate_.setRoute(path, [response](const Request&) { return response; });
  }

  TestGate gate_;
};

TEST(GateTransportThumbprint, NormalizeKeepsOnlyHexDigitsInUpperCase) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Row rows[] = {
      {"empty", "", ""},
      {"upper stays", "0123456789ABCDEF", "0123456789ABCDEF"},
      {"lower is raised", "abcdef09", "ABCDEF09"},
      {"colons and blanks dropped", "ab:CD ef\t01-23", "ABCDEF0123"},
      {"non-hex letters dropped", "xyzG0g1", "01"},
      {"no hex digit at all", "zz-zz :", ""},
      {"utf-8 bytes dropped", "\xc3\xa9" "a\xe2\x80\x94" "b", "AB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(NormalizeThumbprint(row.input), row.expected);
  }
}

TEST_F(GateTransportTest, PinnedPostSendsTheExactRequestAndReadsTheReply) {
  pl::json::Value body = SampleBody();
  CallResult r = Post(endpoint(), "/v1/hello", body, Quick());

  EXPECT_TRUE(r.transportOk) << r.stage << ": " << r.message;
  EXPECT_TRUE(r.reply.ok);
  EXPECT_FALSE(r.pinMismatch);
  EXPECT_EQ(r.stage, "");
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.httpStatus, 200);
  EXPECT_EQ(r.certSha256, gate_.thumbprint(0));
  EXPECT_EQ(r.peer, "127.0.0.1");
  EXPECT_GE(r.elapsedMs, 0);
  EXPECT_EQ(r.reply.body.get("machine").asString(""), "testgate-machine");

  std::vector<Request> log = gate_.requests();
  ASSERT_EQ(log.size(), 1u);
  const Request& q = log[0];
  EXPECT_EQ(q.requestLine, "POST /v1/hello HTTP/1.1");
  EXPECT_EQ(q.body, body.dump(-1));
  EXPECT_EQ(q.body.find('\n'), std::string::npos);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(gate_.port())},
      {"Content-Type", "application/json; charset=utf-8"},
      {"Content-Length", std::to_string(body.dump(-1).size())},
      {"Connection", "close"},
      {"User-Agent", "pellora-linux"},
  };
  EXPECT_EQ(q.headers, expected);
  EXPECT_EQ(q.sni, "");  // an IPv4 literal gets no server name
  EXPECT_TRUE(q.protocol == "TLSv1.2" || q.protocol == "TLSv1.3") << q.protocol;
}

TEST_F(GateTransportTest, ThumbprintFormsMatchTheSameCertificate) {
  const std::string pin = gate_.thumbprint(0);
  std::string lower, colons;
  for (size_t i = 0; i < pin.size(); ++i) {
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(pin[i]))));
    colons.push_back(pin[i]);
    if (i % 2 == 1 && i + 1 < pin.size()) colons += (i % 4 == 1) ? ":" : " ";
  }
  struct Row {
    const char* name;
    std::string thumbprint;
    bool matches;
  };
  const Row rows[] = {
      {"upper case", pin, true},
      {"lower case", lower, true},
      {"colons and blanks", colons, true},
      {"empty accepts any certificate", "", true},
      {"no hexadecimal digit", "zz:zz:zz", false},
      {"one digit short", pin.substr(1), false},
      {"one digit more", pin + "0", false},
      {"the other certificate", gate_.thumbprint(1), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Endpoint e = endpoint();
    e.thumbprint = row.thumbprint;
    CallResult r = Post(e, "/v1/hello", SampleBody(), Quick());
    EXPECT_EQ(r.transportOk, row.matches);
    EXPECT_EQ(r.pinMismatch, !row.matches);
    EXPECT_EQ(r.certSha256, gate_.thumbprint(0));  // the digest seen, either way
    if (!row.matches) {
      EXPECT_EQ(r.stage, "pin");
      EXPECT_EQ(r.message, "the gate's certificate is not the one recorded at enrollment (expected " +
                               NormalizeThumbprint(row.thumbprint) + ", got " + gate_.thumbprint(0) + ")");
    }
  }
}

TEST_F(GateTransportTest, PinMismatchSendsNoApplicationByte) {
  gate_.useCertificate(1);  // the gate now shows B; the endpoint pins A
  CallResult r = Post(endpoint(), "/v1/hello", SampleBody(), Quick());
  EXPECT_FALSE(r.transportOk);
  EXPECT_TRUE(r.pinMismatch);
  EXPECT_EQ(r.stage, "pin");
  EXPECT_EQ(r.certSha256, gate_.thumbprint(1));
  EXPECT_EQ(r.httpStatus, 0);

  // The gate records the connection once the client has gone.
  ASSERT_TRUE(gate_.waitForRequests(1, 5000));
  std::vector<Request> log = gate_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].handshakeOk);
  EXPECT_EQ(log[0].certificate, 1);
  EXPECT_EQ(log[0].appBytes, 0u);
  EXPECT_EQ(log[0].requestLine, "");
  EXPECT_EQ(log[0].body, "");

  // Pinned to B, the same gate is fine.
  Endpoint e = endpoint();
  e.thumbprint = gate_.thumbprint(1);
  EXPECT_TRUE(Post(e, "/v1/hello", SampleBody(), Quick()).transportOk);
}

TEST_F(GateTransportTest, TlsTwelveGateIsReached) {
  gate_.setTls12Only(true);
  CallResult r = Post(endpoint(), "/v1/hello", SampleBody(), Quick());
  EXPECT_TRUE(r.transportOk) << r.message;
  std::vector<Request> log = gate_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].protocol, "TLSv1.2");
}

// Each fault a gate can produce, with the stage and text it must give.
TEST_F(GateTransportTest, FaultModesGiveTheirStageAndText) {
  auto raw = [](std::string text, Ending ending) {
    Response r;
    r.raw = std::move(text);
    r.ending = ending;
    return r;
  };
  Response error500 = Response::Json(pl::testgate::ErrorEnvelope("rate_limited", "slow down"), 500);
  Response ok500 = Response::Json(pl::testgate::OkEnvelope(), 500);
  Response html404 = Response::Html(404, "Not Found");
  Response noLengthNotify = Response::Json(pl::testgate::OkEnvelope());
  noLengthNotify.contentLength = false;
  Response noLengthBare = noLengthNotify;
  noLengthBare.ending = Ending::BareClose;
  Response lengthBare = Response::Json(pl::testgate::OkEnvelope());
  lengthBare.ending = Ending::BareClose;
  Response silent;
  silent.silent = true;
  silent.ending = Ending::HoldOpen;
  Response resetUnanswered;
  resetUnanswered.silent = true;
  resetUnanswered.ending = Ending::Reset;
  Response closedUnanswered;
  closedUnanswered.silent = true;
  closedUnanswered.ending = Ending::BareClose;
  Response emptyBody;
  emptyBody.body = "";
  const std::string twelve = R"({"ok": true})";
  ASSERT_EQ(twelve.size(), 12u);

  struct Row {
    const char* name;
    Response response;
    int totalMs;
    bool transportOk;
    int httpStatus;
    std::string stage;
    std::string message;
  };
  const Row rows[] = {
      {"500 with an error envelope", error500, 10000, true, 500, "gate", "rate_limited: slow down"},
      {"500 with an ok envelope is a reply", ok500, 10000, true, 500, "", ""},
      {"html 404", html404, 10000, false, 404, "parse", "the gate's reply is not the expected JSON (HTTP 404)"},
      {"non-HTTP bytes", raw("SSH-2.0-OpenSSH_9.2\r\n\r\n{\"ok\":true}", Ending::CloseNotify), 10000, false, 0,
       "receive", "the gate's reply is not HTTP"},
      {"non-HTTP bytes, held open: ended by the bytes", raw("SSH-2.0-OpenSSH_9.2\r\n", Ending::HoldOpen), 10000,
       false, 0, "receive", "the gate's reply is not HTTP"},
      {"no head end", raw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", Ending::CloseNotify), 10000, false, 0,
       "receive", "the gate's reply is not HTTP"},
      {"no length, close_notify", noLengthNotify, 10000, true, 200, "", ""},
      {"no length, bare TCP close", noLengthBare, 10000, true, 200, "", ""},
      {"length, bare TCP close", lengthBare, 10000, true, 200, "", ""},
      {"reset without a reply", resetUnanswered, 10000, false, 0, "receive", "the gate's reply is not HTTP"},
      {"bare close without a reply", closedUnanswered, 10000, false, 0, "receive", "the gate's reply is not HTTP"},
      {"CONTENT-LENGTH in capitals, held open",
       raw("HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 12\r\n\r\n" + twelve, Ending::HoldOpen), 20000, true, 200, "", ""},
      {"length named only inside another header's value, held open",
       raw("HTTP/1.1 200 OK\r\nX-Note: content-length: 9999\r\nContent-Length:\t12\r\n\r\n" + twelve,
           Ending::HoldOpen),
       20000, true, 200, "", ""},
      {"huge length is bounded",
       raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999999\r\n\r\n" + twelve, Ending::CloseNotify),
       10000, true, 200, "", ""},
      {"body cut short by a bare close",
       raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + twelve.substr(0, 8), Ending::BareClose), 10000,
       false, 200, "parse", "the gate's reply is not the expected JSON (HTTP 200)"},
      {"empty body", emptyBody, 10000, false, 200, "parse", "the gate's reply is not the expected JSON (HTTP 200)"},
      // Long enough for the connect and the handshake to fit before it on a
      // loaded machine: the case is about the wait for the reply.
      {"silence until the deadline", silent, 5000, false, 0, "receive", "no reply from the gate in time"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    answer("/v1/hello", row.response);
    CallResult r = Post(endpoint(), "/v1/hello", SampleBody(), Quick(row.totalMs));
    EXPECT_EQ(r.transportOk, row.transportOk);
    EXPECT_EQ(r.httpStatus, row.httpStatus);
    EXPECT_EQ(r.stage, row.stage);
    EXPECT_EQ(r.message, row.message);
    EXPECT_EQ(r.certSha256, gate_.thumbprint(0));
    if (row.message == "no reply from the gate in time") {
      EXPECT_GE(r.elapsedMs, row.totalMs);
      EXPECT_LT(r.elapsedMs, row.totalMs + kOverrunMs);
    } else {
      EXPECT_LT(r.elapsedMs, row.totalMs);  // ended by the reply, not by the deadline
    }
  }
}

TEST_F(GateTransportTest, ReplyLargerThanTheCapEndsTheRead) {
  // Five MiB of body, no length, held open: the read must stop at the cap
  // instead of waiting for the deadline.
  Response big;
  big.raw = "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"pad\":\"" + std::string(5u << 20, 'a') + "\"}";
  big.ending = Ending::HoldOpen;
  answer("/v1/hello", big);
  // A read past the cap would end at the deadline, at stage "receive". The
  // parse of the capped reply is local work the deadline does not cut short:
  // under a sanitizer on a loaded machine it took tens of seconds. The bound
  // still catches a call that waited for the gate's 2 min hold.
  CallResult r = Post(endpoint(), "/v1/hello", SampleBody(), Quick(60000));
  EXPECT_EQ(r.stage, "parse");
  EXPECT_EQ(r.httpStatus, 200);
  EXPECT_LT(r.elapsedMs, 110000);
}

TEST_F(GateTransportTest, TricklingGateIsHeldToTheDeadline) {
  // One byte per TLS record, sent faster than they are read, in a head that
  // never ends: the reads never have to wait for data, so only a deadline
  // check between reads ends the call in time.
  Response trickle;
  trickle.raw = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(6u << 20, 'a');
  trickle.trickle = true;
  trickle.ending = Ending::HoldOpen;
  answer("/v1/hello", trickle);
  // Long enough for the call to reach the reply on a loaded machine.
  const int totalMs = 5000;
  CallResult r = Post(endpoint(), "/v1/hello", SampleBody(), Quick(totalMs));
  EXPECT_FALSE(r.transportOk);
  EXPECT_EQ(r.stage, "receive");
  EXPECT_EQ(r.message, "no reply from the gate in time");
  EXPECT_GE(r.elapsedMs, totalMs);
  EXPECT_LT(r.elapsedMs, totalMs + kOverrunMs);
}

TEST_F(GateTransportTest, ReplyTrickledByteByByteIsReadWhole) {
  // The same trickle with a reply that ends: every split of the head's
  // terminator and of the length falls between two reads somewhere.
  const std::string body = R"({"ok":true,"machine":"trickled"})";
  Response trickle;
  trickle.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  trickle.trickle = true;
  trickle.ending = Ending::HoldOpen;
  answer("/v1/hello", trickle);
  CallResult r = Post(endpoint(), "/v1/hello", SampleBody(), Quick());
  EXPECT_TRUE(r.transportOk) << r.stage << ": " << r.message;
  EXPECT_EQ(r.reply.body.get("machine").asString(""), "trickled");
  EXPECT_LT(r.elapsedMs, 10000);  // complete by its length, not by the deadline
}

TEST_F(GateTransportTest, StaleErrorsOfTheThreadDecideNothing) {
  // Errors that unrelated code left in this thread's OpenSSL queue. Unless
  // the queue is cleared before each TLS call they fail the handshake at
  // once, end a read as if the gate had closed, or stand in the failure text.
  auto leaveStaleErrors = [] {
    ERR_raise(ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING);
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  };
  leaveStaleErrors();
  CallResult r = Post(endpoint(), "/v1/hello", SampleBody(), Quick());
  EXPECT_TRUE(r.transportOk) << r.stage << ": " << r.message;

  Response noLength = Response::Json(pl::testgate::OkEnvelope());
  noLength.contentLength = false;
  answer("/v1/hello", noLength);
  leaveStaleErrors();
  r = Post(endpoint(), "/v1/hello", SampleBody(), Quick());
  EXPECT_TRUE(r.transportOk) << r.stage << ": " << r.message;

  // A handshake that runs out of time has no error of its own to report.
  Endpoint silent = endpoint();
  silent.port = gate_.plainPort();
  leaveStaleErrors();
  r = Post(silent, "/v1/hello", SampleBody(), Quick(5000));
  EXPECT_EQ(r.stage, "tls");
  EXPECT_EQ(r.message, "TLS handshake with 127.0.0.1 failed: connection closed");
  // Nor does the call leave errors of its own behind for its caller.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(GateTransportTest, PlainTcpListenerFailsAtTls) {
  Endpoint e = endpoint();
  e.port = gate_.plainPort();
  // Long enough for the connect to fit before it on a loaded machine.
  const int totalMs = 5000;
  CallResult r = Post(e, "/v1/hello", SampleBody(), Quick(totalMs));
  EXPECT_EQ(r.stage, "tls");
  EXPECT_EQ(r.message.rfind("TLS handshake with 127.0.0.1 failed: ", 0), 0u) << r.message;
  EXPECT_EQ(r.certSha256, "");
  EXPECT_EQ(r.peer, "127.0.0.1");
  EXPECT_GE(r.elapsedMs, totalMs);
  EXPECT_LT(r.elapsedMs, totalMs + kOverrunMs);
}

TEST_F(GateTransportTest, ClosedPortAndPortZeroFailAtConnect) {
  for (uint16_t port : {pl::testgate::UnusedPort(), uint16_t{0}}) {
    SCOPED_TRACE(port);
    Endpoint e = endpoint();
    e.port = port;
    CallResult r = Post(e, "/v1/hello", SampleBody(), Quick());
    EXPECT_FALSE(r.transportOk);
    EXPECT_EQ(r.stage, "connect");
    std::string prefix = "cannot connect to 127.0.0.1:" + std::to_string(port) + ": ";
    EXPECT_EQ(r.message.rfind(prefix, 0), 0u) << r.message;
    EXPECT_GT(r.message.size(), prefix.size());
    EXPECT_EQ(r.peer, "");
    EXPECT_EQ(r.certSha256, "");
  }
}

TEST_F(GateTransportTest, UnresolvableNameFailsAtResolve) {
  // A 64-character label cannot be put into a DNS query, so the resolver
  // refuses it without sending anything off this machine.
  const std::string host = std::string(64, 'a') + ".invalid";
  Endpoint e = endpoint(host);
  CallResult r = Post(e, "/v1/hello", SampleBody(), Quick());
  EXPECT_FALSE(r.transportOk);
  EXPECT_EQ(r.stage, "resolve");
  const std::string prefix = "cannot resolve " + host + ": ";
  EXPECT_EQ(r.message.rfind(prefix, 0), 0u) << r.message;
  EXPECT_GT(r.message.size(), prefix.size());
  EXPECT_EQ(r.peer, "");
  EXPECT_EQ(gate_.connectionCount(), 0u);
}

TEST_F(GateTransportTest, Ipv6LiteralsAreBracketedAndOnlyNamesGetSni) {
  struct Row {
    const char* name;
    std::string host;
    bool needsIpv6;
    std::string hostHeader;
    std::string sni;
    std::string peer;
  };
  const std::string port = std::to_string(gate_.port());
  const Row rows[] = {
      {"ipv4 literal", "127.0.0.1", false, "127.0.0.1:" + port, "", "127.0.0.1"},
      {"bracketed ipv6", "[::1]", true, "[::1]:" + port, "", "::1"},
      {"bare ipv6", "::1", true, "[::1]:" + port, "", "::1"},
      {"host name", "localhost", false, "localhost:" + port, "localhost", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsIpv6 && !gate_.hasIpv6()) {
      ADD_FAILURE() << "::1 cannot be bound here; the IPv6 rows cannot run";
      continue;
    }
    gate_.clearRequests();
    CallResult r = Post(endpoint(row.host), "/v1/hello", SampleBody(), Quick());
    ASSERT_TRUE(r.transportOk) << r.stage << ": " << r.message;
    if (!row.peer.empty()) {
      EXPECT_EQ(r.peer, row.peer);
    }
    std::vector<Request> log = gate_.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("Host"), row.hostHeader);
    EXPECT_EQ(log[0].sni, row.sni);
    EXPECT_EQ(log[0].peer, r.peer);
  }
}

TEST(GateTransportFallback, SecondAddressIsTriedWhenTheFirstRefuses) {
  // A gate on 127.0.0.1 only; "localhost" usually resolves to ::1 first.
  TestGate gate(false);
  ASSERT_TRUE(gate.started()) << gate.startError();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  ASSERT_EQ(::getaddrinfo("localhost", std::to_string(gate.port()).c_str(), &hints, &list), 0);
  std::vector<int> families;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) families.push_back(ai->ai_family);
  ::freeaddrinfo(list);
  if (families.size() < 2 || families[0] != AF_INET6) {
    GTEST_SKIP() << "localhost does not resolve to ::1 before 127.0.0.1 here";
  }
  Endpoint e;
  e.host = "localhost";
  e.port = gate.port();
  e.thumbprint = gate.thumbprint(0);
  CallResult r = Post(e, "/v1/hello", pl::json::Value::Object(), CallOptions{});
  EXPECT_TRUE(r.transportOk) << r.stage << ": " << r.message;
  EXPECT_EQ(r.peer, "127.0.0.1");
  EXPECT_EQ(r.message, "");
}

TEST_F(GateTransportTest, BindAddressOfTheCallAndOfTheThread) {
  CallOptions o = Quick();
  o.bindAddress = "127.0.0.1";
  EXPECT_TRUE(Post(endpoint(), "/v1/hello", SampleBody(), o).transportOk);

  struct Row {
    const char* name;
    std::string bind;
  };
  const Row bad[] = {{"not an address", "gate.example"}, {"other family", "::1"}};
  for (const Row& row : bad) {
    SCOPED_TRACE(row.name);
    o.bindAddress = row.bind;
    CallResult r = Post(endpoint(), "/v1/hello", SampleBody(), o);
    EXPECT_EQ(r.stage, "connect");
  }

  // The thread's address applies when the call names none, on that thread only.
  SetThreadBindAddress("::1");
  EXPECT_EQ(Post(endpoint(), "/v1/hello", SampleBody(), Quick()).stage, "connect");
  std::thread other([&] { EXPECT_TRUE(Post(endpoint(), "/v1/hello", SampleBody(), Quick()).transportOk); });
  other.join();
  o.bindAddress = "127.0.0.1";
  EXPECT_TRUE(Post(endpoint(), "/v1/hello", SampleBody(), o).transportOk);
  SetThreadBindAddress("");
  EXPECT_TRUE(Post(endpoint(), "/v1/hello", SampleBody(), Quick()).transportOk);
}

std::atomic<int> g_sigpipes{0};
void CountSigpipe(int) { ++g_sigpipes; }

TEST_F(GateTransportTest, VanishedGateDuringTheWriteRaisesNoSigpipe) {
  // The gate closes right after the handshake; a request of several MiB then
  // meets a dead peer on the second write at the latest. With the default
  // disposition a SIGPIPE would end this process; here it is counted.
  struct sigaction counting {}, previous{};
  counting.sa_handler = CountSigpipe;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &counting, &previous), 0);
  g_sigpipes = 0;
  gate_.setTls12Only(true);  // the gate's FIN then arrives before our first write
  gate_.setConnectionMode(pl::testgate::ConnectionMode::CloseAfterHandshake);
  pl::json::Value body = pl::json::Value::Object();
  body.set("pad", std::string(8u << 20, 'x'));
  for (int i = 0; i < 3; ++i) {
    CallResult r = Post(endpoint(), "/v1/hello", body, Quick());
    EXPECT_EQ(r.stage, "send");
    EXPECT_EQ(r.message, "sending the request failed");
  }
  gate_.setConnectionMode(pl::testgate::ConnectionMode::ResetAfterHandshake);
  for (int i = 0; i < 3; ++i) {
    CallResult r = Post(endpoint(), "/v1/hello", body, Quick());
    EXPECT_FALSE(r.transportOk);
    EXPECT_TRUE(r.stage == "send" || r.stage == "receive") << r.stage;
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(g_sigpipes.load(), 0);
}

TEST_F(GateTransportTest, GateTextInTheLogIsEscaped) {
  answer("/v1/hello", Response::Json(pl::testgate::ErrorEnvelope("bad\x1b[31m", "line1\nline2\r\x07"), 403));
  // Capture standard error around the call.
  char path[] = "/tmp/gatelogXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stderr);
  int saved = ::dup(2);
  ::dup2(fd, 2);
  CallResult r = Post(endpoint(), "/v1/hello", SampleBody(), Quick());
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  std::string log = text.str();

  EXPECT_EQ(r.stage, "gate");
  EXPECT_EQ(r.message, "bad\x1b[31m: line1\nline2\r\x07");  // the result keeps the gate's text
  ASSERT_NE(log.find("/v1/hello"), std::string::npos) << log;
  for (char c : log) {
    if (c == '\n') continue;
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << "raw control byte " << int(c);
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("line1"), std::string::npos);
  EXPECT_NE(log.find("line2"), std::string::npos);
}

TEST_F(GateTransportTest, TestGateServesAtMostSixtyFourConnectionsAtOnce) {
  // Seventy clients that connect and never say a word: 64 are served (each
  // waiting for its handshake), the rest wait in the backlog until served
  // connections end.
  std::vector<int> clients;
  for (int i = 0; i < 70; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(gate_.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    clients.push_back(fd);
  }
  auto waitForCount = [&](size_t n) {
    for (int i = 0; i < 500 && gate_.connectionCount() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  waitForCount(64);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room to accept more, were it allowed
  EXPECT_EQ(gate_.connectionCount(), 64u);
  for (int fd : clients) ::close(fd);
  waitForCount(70);
  EXPECT_EQ(gate_.connectionCount(), 70u);
  // The gate still answers.
  EXPECT_TRUE(Post(endpoint(), "/v1/hello", SampleBody(), Quick()).transportOk);
}

TEST_F(GateTransportTest, ConcurrentCallsEachGetTheirOwnReply) {
  // Each call's reply echoes its body's id, so crossed wires would show.
  gate_.setRoute("/v1/hello", [](const Request& q) {
    pl::json::Value in;
    pl::json::Value reply = pl::testgate::OkEnvelope();
    if (pl::json::Value::tryParse(q.body, in)) reply.set("echo", in.get("id"));
    return Response::Json(reply);
  });
  constexpr int kThreads = 12;
  constexpr int kCalls = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < kCalls; ++c) {
        int id = t * 100 + c;
        pl::json::Value body = pl::json::Value::Object();
        body.set("id", id);
        CallResult r = Post(endpoint(), "/v1/hello", body, Quick(20000));
        if (r.transportOk && r.reply.ok && r.reply.body.get("echo").asInt64(-1) == id &&
            r.certSha256 == gate_.thumbprint(0))
          ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  EXPECT_EQ(gate_.requests().size(), static_cast<size_t>(kThreads * kCalls));
}

// --- The end signal ----------------------------------------------------------

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listener on 127.0.0.1 that says nothing.
struct Listener {
  pl::UniqueFd fd;
  uint16_t port = 0;

  bool start(int backlog) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof a;
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), backlog) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return false;
    port = ntohs(a.sin_port);
    return true;
  }
  // Accepts one connection and waits until it has sent something (a TLS
  // client's hello); false when nothing came within `timeoutMs` each.
  bool awaitClientBytes(int timeoutMs, pl::UniqueFd& accepted) const {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    accepted.reset(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid()) return false;
    pollfd q{accepted.get(), POLLIN, 0};
    return ::poll(&q, 1, timeoutMs) == 1;
  }
};

// A call that only its end signal can stop (one-minute limits): the end is
// fired from another thread once `reached` says the call waits where the
// case wants it, and one second into the call at the earliest.
struct CutShort {
  CallResult result;
  bool reached = false;
  // From the fire to the call's return.
  int64_t afterFireMs = -1;
};

CutShort PostCutShort(const Endpoint& endpoint, const pl::json::Value& body, const std::function<bool()>& reached) {
  pl::EndSignal end;
  CutShort out;
  std::atomic<int64_t> firedAt{0};
  const int64_t start = pl::NowMs();
  std::thread firer([&] {
    out.reached = reached();
    const int64_t wait = 1000 - pl::ElapsedMs(start);
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    firedAt = pl::NowMs();
    end.fire();
  });
  CallOptions options;
  options.connectTimeoutMs = 60000;
  options.totalTimeoutMs = 60000;
  options.end = &end;
  out.result = Post(endpoint, "/v1/hello", body, options);
  const int64_t returned = pl::NowMs();
  firer.join();
  out.afterFireMs = returned - firedAt.load();
  return out;
}

TEST_F(GateTransportTest, EndCutsTheCallShortInEveryPhase) {
  // Connect: SYNs to a listener whose accept queue is full are dropped, so
  // the connect waits; unless the kernel really does that here, this case
  // would show nothing.
  pl::test::Blackhole blackhole;
  {
    std::string error;
    ASSERT_TRUE(blackhole.start(error)) << error;
    pl::cloud::TcpSocket probe;
    const bool connected = probe.connectOne(blackhole.address(), blackhole.addressLength(), 300, error);
    ASSERT_FALSE(connected) << "the kernel completed a connect to a full accept queue";
    ASSERT_EQ(error, "connection timed out") << "the kernel answered a connect to a full accept queue";
  }
  // TLS: a listener that accepts and never says a word.
  Listener mute;
  ASSERT_TRUE(mute.start(8));
  pl::UniqueFd muteConnection;
  // Read: the gate takes the whole request and never answers.
  Response silent;
  silent.silent = true;
  silent.ending = Ending::HoldOpen;
  answer("/v1/hello", silent);

  struct Row {
    const char* name;
    uint16_t port;
    std::function<bool()> reached;
    std::string peer;
    std::string certSha256;
    size_t requests;
  };
  const Row rows[] = {
      {"connect", blackhole.port(), [&] { return pl::test::WaitUntilConnecting(blackhole.port()); }, "", "", 0},
      {"tls", mute.port, [&] { return mute.awaitClientBytes(30000, muteConnection); }, "127.0.0.1", "", 0},
      {"read", gate_.port(), [&] { return gate_.waitForRequests(1, 30000); }, "127.0.0.1", gate_.thumbprint(0), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Endpoint e = endpoint();
    e.port = row.port;
    const CutShort cut = PostCutShort(e, SampleBody(), row.reached);
    EXPECT_TRUE(cut.reached) << "the call never reached this phase";
    const CallResult& r = cut.result;
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.transportOk);
    EXPECT_EQ(r.stage, "cancelled");
    EXPECT_FALSE(r.message.empty());
    // The call's own limits are 60 s; one that missed the end runs into them.
    EXPECT_LT(cut.afterFireMs, 10000) << "the call went on for " << cut.afterFireMs << " ms after the end";
    std::printf("%s: returned %lld ms after the end, %d ms into the call\n", row.name,
           static_cast<long long>(cut.afterFireMs), r.elapsedMs);
    // Where it stopped: before a connection, before a certificate, or with
    // the request delivered.
    EXPECT_EQ(r.peer, row.peer);
    EXPECT_EQ(r.certSha256, row.certSha256);
    EXPECT_EQ(gate_.requests().size(), row.requests);
  }
}

TEST_F(GateTransportTest, FiredSignalOfTheThreadStopsACallBeforeItConnects) {
  pl::EndSignal end;
  end.fire();
  pl::EndSignal::Scope scope(&end);
  // Options made on this thread take its signal.
  CallOptions cut = Quick();
  EXPECT_EQ(cut.end, &end);
  testing::internal::CaptureStderr();
  const CallResult r = Post(endpoint(), "/v1/hello", SampleBody(), cut);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.transportOk);
  EXPECT_EQ(r.stage, "cancelled");
  EXPECT_EQ(r.peer, "");
  EXPECT_EQ(r.certSha256, "");
  EXPECT_LT(r.elapsedMs, 5000);
  // One line, not a warning.
  EXPECT_NE(log.find("[INFO ] gate: /v1/hello to 127.0.0.1 cancelled\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  // No signal at all: the same thread's call goes through (a revoke's case).
  CallOptions uncut = Quick();
  uncut.end = nullptr;
  const CallResult through = Post(endpoint(), "/v1/hello", SampleBody(), uncut);
  EXPECT_TRUE(through.transportOk) << through.stage << ": " << through.message;
  EXPECT_FALSE(through.cancelled);
  // The gate accepts in arrival order: had the first call connected, it
  // would have been accepted before the second.
  EXPECT_EQ(gate_.connectionCount(), 1u);
  EXPECT_EQ(gate_.requests().size(), 1u);
}

}  // namespace
}  // namespace pl::lxc
