#include "lxc/GateTransport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "cloud/TcpSocket.h"
#include "foundation/Base64.h"
#include "foundation/Clock.h"
#include "foundation/Common.h"
#include "foundation/Hash.h"
#include "foundation/Secret.h"
#include "foundation/JsonWipe.h"
#include "foundation/OpenSslPtr.h"
#include "lxc/GateFailure.h"
#include "lxc/HttpReply.h"
#include "lxc/NoSigpipeBio.h"

namespace pl::lxc {

namespace {

thread_local std::string t_bind_address;

// Reads are at most this big.
constexpr size_t kReadPiece = 8192;

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// --- The process-wide TLS client context -------------------------------------

SSL_CTX* ClientContext() {
  static std::once_flag once;
  static SSL_CTX* ctx = nullptr;
  std::call_once(once, [] {
    ERR_clear_error();
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return;
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) {
      SSL_CTX_free(c);
      return;
    }
    // The pin, checked after the handshake and before any request byte,
    // replaces the certificate-authority check.
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE);
    ctx = c;
  });
  ERR_clear_error();
  return ctx;
}

// --- Small helpers -----------------------------------------------------------

bool IsIpLiteral(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Time left until `deadline` in what poll takes; 0 when none is left.
int Remaining(int64_t deadline) {
  int64_t left = deadline - NowMs();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

// Waits for `events` on fd until `deadline`. False when the time ran out,
// `end` (may be null) fired, or poll failed for another reason than an
// interruption.
bool WaitFor(int fd, short events, int64_t deadline, const pl::EndSignal* end) {
  for (;;) {
    int left = Remaining(deadline);
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = pl::PollUnlessEnded(&p, 1, left, end);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Waits as SSL_get_error asks. False for any other answer, the deadline or
// the end.
bool WaitForSsl(int fd, int sslError, int64_t deadline, const pl::EndSignal* end) {
  if (sslError == SSL_ERROR_WANT_READ) return WaitFor(fd, POLLIN, deadline, end);
  if (sslError == SSL_ERROR_WANT_WRITE) return WaitFor(fd, POLLOUT, deadline, end);
  return false;
}

std::string EarliestTlsError() {
  unsigned long code = ERR_peek_error();
  if (code == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// OpenSSL 3 reports a TCP close without close_notify as this error instead
// of SSL_ERROR_SYSCALL; for a reply without a length it is its end.
bool IsUnexpectedEof() {
  unsigned long code = ERR_peek_error();
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The call in progress: fills the result and keeps the deadline.
class Call {
 public:
  Call(const Endpoint& endpoint, const std::string& path, const pl::json::Value& body,
       const CallOptions& options)
      : endpoint_(endpoint), path_(path), body_(body), options_(options) {}

  CallResult run();

 private:
  void fail(const char* stage, std::string message) {
    result_.stage = stage;
    result_.message = std::move(message);
  }
  bool ended() const { return options_.end != nullptr && options_.end->fired(); }
  void cancel() {
    result_.cancelled = true;
    fail("cancelled", "cut short by its end signal");
  }
  // A wait or a step of the exchange gave up: because the end fired, or for
  // the reason given.
  void failUnlessEnded(const char* stage, std::string message) {
    if (ended())
      cancel();
    else
      fail(stage, std::move(message));
  }
  bool resolveAndConnect();
  bool handshake(SSL* ssl);
  bool checkPin(SSL* ssl);
  bool send(SSL* ssl);
  bool receive(SSL* ssl, pl::SecretString& reply, bool& clean);
  void interpret(const pl::SecretString& reply);

  const Endpoint& endpoint_;
  const std::string& path_;
  const pl::json::Value& body_;
  const CallOptions& options_;
  CallResult result_;
  int64_t start_ = 0;
  int64_t deadline_ = 0;
  std::string host_;
  pl::cloud::TcpSocket socket_;
};

bool Call::resolveAndConnect() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(endpoint_.port);
  // Resolution cannot be interrupted: the end is looked at before it (in
  // run) and after it.
  int rc = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &list);
  std::unique_ptr<addrinfo, AddrInfoFree> owned(list);
  if (ended()) {
    cancel();
    return false;
  }
  if (rc != 0 || !list) {
    fail("resolve", "cannot resolve " + host_ + ": " + (rc != 0 ? gai_strerror(rc) : "no address"));
    return false;
  }
  const std::string& bindAddress = options_.bindAddress.empty() ? t_bind_address : options_.bindAddress;
  std::string failure = "no address answered";
  // Port 0 names no service; it is refused, never handed to the system.
  for (const addrinfo* ai = endpoint_.port != 0 ? list : nullptr; ai; ai = ai->ai_next) {
    const int64_t attemptDeadline = std::min<int64_t>(NowMs() + options_.connectTimeoutMs, deadline_);
    pl::cloud::TcpSocket socket;
    if (!socket.connectOne(ai->ai_addr, static_cast<int>(ai->ai_addrlen), Remaining(attemptDeadline), failure,
                           bindAddress, options_.end)) {
      // No further address once the end has come.
      if (ended()) break;
      continue;
    }
    // TLS waits on the socket itself, within the call's deadline.
    if (!socket.setBlocking(false)) {
      failure = pl::cloud::LastSocketError();
      continue;
    }
    char numeric[1025];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) == 0)
      result_.peer = numeric;
    socket_ = std::move(socket);
    return true;
  }
  if (endpoint_.port == 0) failure = "port 0 is not a gate port";
  failUnlessEnded("connect", "cannot connect to " + host_ + ":" + std::to_string(endpoint_.port) + ": " + failure);
  return false;
}

bool Call::handshake(SSL* ssl) {
  // The end is looked at before every step, also those that find their
  // bytes waiting and never wait.
  while (!ended()) {
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) return true;
    int err = SSL_get_error(ssl, rc);
    if (!WaitForSsl(socket_.fd(), err, deadline_, options_.end)) break;
  }
  failUnlessEnded("tls", "TLS handshake with " + host_ + " failed: " + EarliestTlsError());
  return false;
}

bool Call::checkPin(SSL* ssl) {
  pl::ossl::X509 cert(SSL_get1_peer_certificate(ssl));
  if (!cert) {
    fail("pin", "the gate presented no certificate");
    return false;
  }
  unsigned char* der = nullptr;
  int derLen = i2d_X509(cert.get(), &der);
  if (derLen <= 0 || !der) {
    fail("pin", "the gate presented no certificate");
    return false;
  }
  std::vector<uint8_t> digest = pl::Sha256(der, static_cast<size_t>(derLen));
  OPENSSL_free(der);
  result_.certSha256 = pl::HexEncode(digest, true);
  if (endpoint_.thumbprint.empty()) return true;  // first contact: the caller records the digest
  std::string pin = NormalizeThumbprint(endpoint_.thumbprint);
  // A pin without a single digit matches no certificate.
  if (!pin.empty() &&
      pl::ConstantTimeEquals(pin.data(), pin.size(), result_.certSha256.data(), result_.certSha256.size()))
    return true;
  result_.pinMismatch = true;
  fail("pin", "the gate's certificate is not the one recorded at enrollment (expected " + pin + ", got " +
                  result_.certSha256 + ")");
  return false;
}

bool Call::send(SSL* ssl) {
  // Bodies carry codes, tokens and signatures: written without outgrown
  // copies, and wiped below.
  std::string text = pl::json::DumpSecret(body_);
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  std::string request;
  request.reserve(text.size() + path_.size() + host.size() + 200);
  request += "POST " + path_ + " HTTP/1.1\r\n";
  request += "Host: " + host + ":" + std::to_string(endpoint_.port) + "\r\n";
  request += "Content-Type: application/json; charset=utf-8\r\n";
  request += "Content-Length: " + std::to_string(text.size()) + "\r\n";
  request += "Connection: close\r\n";
  request += "User-Agent: pellora-linux\r\n";
  request += "\r\n";
  request += text;
  pl::SecureClear(text);

  size_t sent = 0;
  bool ok = true;
  while (sent < request.size()) {
    // Not a byte more once the end has come, also between writes that
    // never had to wait.
    if (ended()) {
      ok = false;
      break;
    }
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_write_ex(ssl, request.data() + sent, request.size() - sent, &n);
    if (rc == 1) {
      sent += n;
      // A gate that drains the request slowly gets no more time than one
      // that does not drain it at all.
      if (sent < request.size() && NowMs() >= deadline_) {
        ok = false;
        break;
      }
      continue;
    }
    if (!WaitForSsl(socket_.fd(), SSL_get_error(ssl, rc), deadline_, options_.end)) {
      ok = false;
      break;
    }
  }
  pl::SecureClear(request);
  if (!ok) failUnlessEnded("send", "sending the request failed");
  return ok;
}

bool Call::receive(SSL* ssl, pl::SecretString& reply, bool& clean) {
  char buf[kReadPiece];
  HttpReplyEnd end;
  bool ok = true;
  clean = false;
  for (;;) {
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_read_ex(ssl, buf, sizeof buf, &n);
    if (rc == 1) {
      // Replies carry tokens and secrets: grown without outgrown copies.
      reply.append(std::string_view(buf, n));
      if (reply.size() > kHttpReplyCap || end.check(reply.view()) != HttpReplyEnd::State::kMore) {
        clean = true;
        break;
      }
      // Bytes that keep coming do not extend the call: a gate that trickles
      // its reply fast enough never lets the read wait, so the deadline and
      // the end are checked here too.
      if (NowMs() >= deadline_ || ended()) {
        ok = false;
        break;
      }
      continue;
    }
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_ZERO_RETURN) {
      clean = true;
      break;
    }
    if (err == SSL_ERROR_SYSCALL) break;
    if (err == SSL_ERROR_SSL && IsUnexpectedEof()) break;
    if (!WaitForSsl(socket_.fd(), err, deadline_, options_.end)) {
      ok = false;
      break;
    }
  }
  pl::SecureZero(buf, sizeof buf);
  if (!ok) failUnlessEnded("receive", "no reply from the gate in time");
  return ok;
}

void Call::interpret(const pl::SecretString& reply) {
  HttpReply http;
  if (!ParseHttpReply(reply.view(), http)) {
    fail("receive", "the gate's reply is not HTTP");
    return;
  }
  result_.httpStatus = http.status;
  if (!pl::proto::ParseReply(http.body, result_.reply)) {
    fail("parse", "the gate's reply is not the expected JSON (HTTP " + std::to_string(result_.httpStatus) + ")");
    return;
  }
  result_.transportOk = true;
  if (!result_.reply.ok) fail("gate", result_.reply.error + ": " + result_.reply.message);
}

CallResult Call::run() {
  start_ = NowMs();
  deadline_ = start_ + options_.totalTimeoutMs;
  host_ = endpoint_.host;
  if (host_.size() > 2 && host_.front() == '[' && host_.back() == ']') host_ = host_.substr(1, host_.size() - 2);

  // A call made after the end neither resolves nor connects.
  if (ended()) {
    cancel();
  } else if (resolveAndConnect()) {
    SSL_CTX* ctx = ClientContext();
    pl::ossl::Ssl ssl(ctx ? SSL_new(ctx) : nullptr);
    SocketBioState state{socket_.fd(), false};
    BIO* bio = ssl ? NewNoSigpipeSocketBio(state) : nullptr;
    if (!bio) {
      fail("tls", "TLS is unavailable");
    } else {
      SSL_set_bio(ssl.get(), bio, bio);  // the TLS object owns the BIO now
      bool named = IsIpLiteral(host_) || SSL_set_tlsext_host_name(ssl.get(), host_.c_str()) == 1;
      if (!named) {
        fail("tls", "TLS is unavailable");
      } else if (handshake(ssl.get()) && checkPin(ssl.get()) && send(ssl.get())) {
        pl::SecretString reply;
        bool clean = false;
        if (receive(ssl.get(), reply, clean)) {
          // A polite close when the connection is still sound; after a fatal
          // error OpenSSL must not be asked to shut down.
          if (clean) {
            ERR_clear_error();
            SSL_shutdown(ssl.get());
          }
          interpret(reply);
        }
      }
    }
    ssl.reset();
    socket_.close();
    ERR_clear_error();
  }

  result_.elapsedMs = static_cast<int>(std::min<int64_t>(NowMs() - start_, INT_MAX));
  if (result_.cancelled)
    pl::LogWrite(pl::LogLevel::INFO, "gate: %s to %s cancelled", path_.c_str(), LogSafeText(host_, 255).c_str());
  else if (!result_.stage.empty())
    pl::LogWrite(pl::LogLevel::WARN, "gate: %s to %s failed at %s: %s", path_.c_str(),
                 LogSafeText(host_, 255).c_str(), result_.stage.c_str(), LogSafeText(result_.message).c_str());
  return result_;
}

}  // namespace

CallResult Post(const Endpoint& endpoint, const std::string& path, const pl::json::Value& body,
                const CallOptions& options) {
  return Call(endpoint, path, body, options).run();
}

std::string NormalizeThumbprint(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))
      out.push_back(c);
    else if (c >= 'a' && c <= 'f')
      out.push_back(static_cast<char>(c - 'a' + 'A'));
  }
  return out;
}

void SetThreadBindAddress(const std::string& address) { t_bind_address = address; }

}  // namespace pl::lxc
