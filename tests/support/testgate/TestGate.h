// An in-process HTTPS gate for tests: a TLS 1.2+ server on 127.0.0.1 and ::1
// (one ephemeral port, the same on both when ::1 is available) with two
// self-signed P-256 certificates made at start, which a test can switch
// between. Every connection is recorded (server name, request line, headers,
// raw body, whether any application byte arrived), and each path answers
// through a route the test can replace, including the fault modes a real
// gate or network can produce.
//
// It speaks TLS through OpenSSL directly and shares no code with the client's
// transport, so a fault in one is not hidden by the same fault in the other.
//
// Owned by the test that makes it; the destructor stops it. One accepting
// thread and one thread per connection, at most 64 at once (later ones wait
// to be accepted); every wait is bounded and wakes on stop. All public member
// functions are thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Json.h"

namespace pl::testgate {

// One connection as the gate saw it.
struct Request {
  // Server name the client sent; empty when it sent none.
  std::string sni;
  // Negotiated protocol ("TLSv1.3"); empty when the handshake failed.
  std::string protocol;
  bool handshakeOk = false;
  // Numeric address of the client and the address family it came over.
  std::string peer;
  bool ipv6 = false;
  // Which certificate (0 or 1) the gate presented.
  int certificate = 0;
  // Application bytes received; 0 means the client sent nothing after the
  // handshake.
  size_t appBytes = 0;
  // The request line ("POST /v1/hello HTTP/1.1"), method and path.
  std::string requestLine;
  std::string method;
  std::string path;
  // Header lines in order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Raw body bytes as sent.
  std::string body;
  // The head and the whole body (by its Content-Length) arrived.
  bool complete = false;

  // The first header of that name, compared case-insensitively; empty when
  // there is none.
  std::string header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};

// How the gate ends a connection after its answer.
enum class Ending {
  CloseNotify,  // TLS close_notify, then close
  BareClose,    // TCP close without close_notify
  HoldOpen,     // keep the connection until the client closes or the gate stops
  Reset,        // TCP reset (SO_LINGER 0)
};

// What a route answers.
struct Response {
  int status = 200;
  std::string reason = "OK";
  std::string contentType = "application/json";
  std::string body;
  // Whether a Content-Length header is sent.
  bool contentLength = true;
  // When not empty, sent verbatim in place of the head and body built from
  // the members above (non-HTTP bytes, headers in odd forms).
  std::string raw;
  Ending ending = Ending::CloseNotify;
  // Send nothing at all, then end as `ending` says (HoldOpen for a gate
  // that never answers).
  bool silent = false;
  // Wait this long before answering.
  int delayMs = 0;
  // Send the answer one byte per TLS record, the records packed back to back
  // so that the client always finds the next one waiting (a gate that
  // trickles without ever letting a read wait). Stops when the client goes.
  bool trickle = false;

  // A JSON reply with the given status.
  static Response Json(const pl::json::Value& body, int status = 200);
  // An HTML page with the given status.
  static Response Html(int status, std::string_view reason);
};

// Envelope helpers built here, not taken from the client's code.
pl::json::Value OkEnvelope();
pl::json::Value ErrorEnvelope(std::string_view code, std::string_view message);

using Handler = std::function<Response(const Request&)>;

// A port on 127.0.0.1 where nothing listens (bound, read back and closed).
uint16_t UnusedPort();

// What the gate does with a connection before reading any request.
enum class ConnectionMode {
  Normal,
  // Completes the handshake, then resets the TCP connection without reading.
  ResetAfterHandshake,
  // Completes the handshake, then closes the TCP connection (FIN, no
  // close_notify) without reading: the client's writes meet a dead peer.
  CloseAfterHandshake,
};

class TestGate {
 public:
  // Starts listening at once; started() tells whether it worked. Without
  // `ipv6` only 127.0.0.1 is bound. Without `tls` the port speaks plain
  // HTTP (the request and answer handling stays the same; trickling and
  // close_notify do not apply).
  explicit TestGate(bool ipv6 = true, bool tls = true);
  TestGate(const TestGate&) = delete;
  TestGate& operator=(const TestGate&) = delete;
  ~TestGate();

  bool started() const { return started_; }
  const std::string& startError() const { return startError_; }
  uint16_t port() const { return port_; }
  // False when ::1 could not be bound (no IPv6 on this machine).
  bool hasIpv6() const { return ipv6_; }
  // A listener on 127.0.0.1 that accepts connections and never says a word.
  uint16_t plainPort() const { return plainPort_; }

  // The certificate presented to new connections (0 or 1).
  void useCertificate(int index);
  // SHA-256 of the certificate's DER, 64 upper-case hexadecimal digits.
  std::string thumbprint(int index) const;
  std::vector<uint8_t> certificateDer(int index) const;
  // The certificate as PEM, for a client that takes it as its trust anchor;
  // it names 127.0.0.1, ::1 and localhost.
  std::string certificatePem(int index) const;

  // Replaces the route of a path. "/v1/hello" has a default route; an
  // unknown path answers 404 with an error envelope.
  void setRoute(const std::string& path, Handler handler);
  void setConnectionMode(ConnectionMode mode);
  // Caps new connections at TLS 1.2 (true) or lets them use TLS 1.3.
  void setTls12Only(bool only) { tls12Only_ = only; }
  // Members the default hello answers with, after "ok" and "version".
  void setHelloFields(pl::json::Value fields);

  // Every connection so far, in the order they were recorded (a connection is
  // recorded once its request is complete, or when it ends without one).
  std::vector<Request> requests() const;
  void clearRequests();
  // Waits until at least n connections are recorded; false on timeout.
  bool waitForRequests(size_t n, int timeoutMs) const;
  // Connections accepted so far on the TLS port.
  size_t connectionCount() const { return accepted_.load(); }

  void stop();

 private:
  struct Certificate;
  struct Connection;

  bool start();
  void acceptLoop();
  void serve(int fd, bool ipv6, std::string peer);
  void record(Request request);
  Response dispatch(const Request& request);
  void reapFinished();

  std::unique_ptr<Certificate> certs_[2];
  std::atomic<int> current_{0};
  std::atomic<ConnectionMode> mode_{ConnectionMode::Normal};
  std::atomic<bool> tls12Only_{false};

  int listen4_ = -1;
  int listen6_ = -1;
  int listenPlain_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  uint16_t plainPort_ = 0;
  bool ipv6_ = false;
  bool tls_ = true;
  bool started_ = false;
  std::string startError_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<Request> log_;
  std::map<std::string, Handler> routes_;
  pl::json::Value helloFields_;
  std::vector<int> plainSockets_;

  std::mutex threadsMutex_;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> workers_;
  // Last: joined first, before the state it uses goes away.
  std::thread acceptThread_;
};

}  // namespace pl::testgate
