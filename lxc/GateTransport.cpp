#include "lxc/GateTransport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/Clock.h"
#include "foundation/Common.h"
#include "foundation/Hash.h"
#include "foundation/OpenSslPtr.h"
#include "foundation/UniqueFd.h"
#include "lxc/GateFailure.h"

namespace pl::lxc {

namespace {

thread_local std::string t_bind_address;

// Reads are at most this big.
constexpr size_t kReadPiece = 8192;
// A reply longer than this ends the read; what arrived is what is parsed.
constexpr size_t kReplyCap = 4194304;

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// --- A socket BIO whose writes never raise SIGPIPE ---------------------------
//
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the
// gate has gone away. This one sends with MSG_NOSIGNAL, so a vanished gate is
// an ordinary write error whatever the process's signal disposition.

struct SocketBioState {
  int fd = -1;
  bool eof = false;
};

int BioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *written = 0;
  ssize_t n = ::send(state->fd, data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return 0;
}

int BioRead(BIO* bio, char* data, size_t size, size_t* readBytes) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *readBytes = 0;
  ssize_t n = ::recv(state->fd, data, size, 0);
  if (n > 0) {
    *readBytes = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    // Lets OpenSSL tell a closed connection from a transient empty read.
    state->eof = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

int BioPuts(BIO* bio, const char* text) {
  size_t written = 0;
  return BioWrite(bio, text, std::strlen(text), &written) ? static_cast<int>(written) : -1;
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_EOF:
      return state && state->eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 0);
  BIO_set_data(bio, nullptr);
  return 1;
}

int BioDestroy(BIO* bio) {
  // The state and the descriptor belong to the call that made the BIO.
  if (bio) BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* NoSigpipeSocketMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "gate socket");
    if (!m) return static_cast<const BIO_METHOD*>(nullptr);
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return static_cast<const BIO_METHOD*>(m);
  }();
  return method;
}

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

// Waits for `events` on fd until `deadline`. False when the time ran out or
// poll failed for another reason than an interruption.
bool WaitFor(int fd, short events, int64_t deadline) {
  for (;;) {
    int left = Remaining(deadline);
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, left);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Waits as SSL_get_error asks. False for any other answer or the deadline.
bool WaitForSsl(int fd, int sslError, int64_t deadline) {
  if (sslError == SSL_ERROR_WANT_READ) return WaitFor(fd, POLLIN, deadline);
  if (sslError == SSL_ERROR_WANT_WRITE) return WaitFor(fd, POLLOUT, deadline);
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

// Binds the socket to the local address; 0 or the error number. A literal
// that does not parse for the socket's family is EINVAL.
int BindLocal(int fd, int family, const std::string& address) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr) != 1) return EINVAL;
    len = sizeof *sa;
  } else if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &sa->sin_addr) != 1) return EINVAL;
    len = sizeof *sa;
  } else {
    return EAFNOSUPPORT;
  }
  return ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
}

// One connection attempt to one address. The connected socket, or an empty
// An empty descriptor with `failure` set to the system's text for the error.
UniqueFd ConnectOne(const addrinfo* ai, const std::string& bindAddress, int64_t attemptDeadline,
              std::string& failure) {
  auto failed = [&failure](int err) {
    failure = std::strerror(err ? err : ETIMEDOUT);
    return UniqueFd();
  };
  UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (fd.get() < 0) return failed(errno);
  if (!bindAddress.empty()) {
    int err = BindLocal(fd.get(), ai->ai_family, bindAddress);
    if (err != 0) return failed(err);
  }
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) return failed(errno);
  if (!WaitFor(fd.get(), POLLOUT, attemptDeadline)) return failed(ETIMEDOUT);
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failed(errno);
  if (err != 0) return failed(err);
  return fd;
}

// The value of the first "Content-Length" header of a complete header block,
// read only as a header name at the start of a line. -1 when there is none
// or it holds no digits. Clamped just above the reply cap, so a huge number
// neither overflows nor matters.
int64_t ContentLength(std::string_view head) {
  constexpr std::string_view kName = "content-length:";
  size_t lineStart = head.find("\r\n");  // the status line is no header
  while (lineStart != std::string_view::npos) {
    lineStart += 2;
    size_t lineEnd = head.find("\r\n", lineStart);
    std::string_view line =
        head.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
    if (line.size() >= kName.size()) {
      bool match = true;
      for (size_t i = 0; i < kName.size() && match; ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        match = c == kName[i];
      }
      if (match) {
        size_t i = kName.size();
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] < '0' || line[i] > '9') return -1;
        int64_t value = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          value = value * 10 + (line[i] - '0');
          if (value > static_cast<int64_t>(kReplyCap) + 1) value = static_cast<int64_t>(kReplyCap) + 1;
        }
        return value;
      }
    }
    lineStart = lineEnd;
  }
  return -1;
}

// Tells when a reply that gives its length is complete. Each byte of the head
// is looked at once, so a gate that sends its reply a byte at a time costs
// no more than one that sends it whole.
class ReplyEnd {
 public:
  // True once `reply` (which only grows between calls) holds a complete
  // header block with a Content-Length and at least that many body bytes.
  bool complete(const std::string& reply) {
    if (headEnd_ == std::string::npos) {
      // The terminator may straddle the previous end of the text.
      headEnd_ = reply.find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
      scanned_ = reply.size();
      if (headEnd_ == std::string::npos) return false;
      length_ = ContentLength(std::string_view(reply).substr(0, headEnd_ + 2));
    }
    return length_ >= 0 && reply.size() - (headEnd_ + 4) >= static_cast<uint64_t>(length_);
  }

 private:
  size_t scanned_ = 0;
  size_t headEnd_ = std::string::npos;
  int64_t length_ = -1;
};

// The unsigned decimal number right after the first blank; 0 when none.
int StatusCode(const std::string& reply) {
  size_t blank = reply.find(' ');
  if (blank == std::string::npos) return 0;
  int status = 0;
  for (size_t i = blank + 1; i < reply.size() && reply[i] >= '0' && reply[i] <= '9'; ++i) {
    status = status * 10 + (reply[i] - '0');
    if (status > 99999) return 0;  // no real status code is that long
  }
  return status;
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
  bool resolveAndConnect();
  bool handshake(SSL* ssl);
  bool checkPin(SSL* ssl);
  bool send(SSL* ssl);
  bool receive(SSL* ssl, std::string& reply, bool& clean);
  void interpret(std::string& reply);

  const Endpoint& endpoint_;
  const std::string& path_;
  const pl::json::Value& body_;
  const CallOptions& options_;
  CallResult result_;
  int64_t start_ = 0;
  int64_t deadline_ = 0;
  std::string host_;
  UniqueFd socket_;
};

bool Call::resolveAndConnect() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(endpoint_.port);
  int rc = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &list);
  std::unique_ptr<addrinfo, AddrInfoFree> owned(list);
  if (rc != 0 || !list) {
    fail("resolve", "cannot resolve " + host_ + ": " + (rc != 0 ? gai_strerror(rc) : "no address"));
    return false;
  }
  const std::string& bindAddress = options_.bindAddress.empty() ? t_bind_address : options_.bindAddress;
  std::string failure = "no address answered";
  // Port 0 names no service; it is refused, never handed to the system.
  for (const addrinfo* ai = endpoint_.port != 0 ? list : nullptr; ai; ai = ai->ai_next) {
    int64_t attemptDeadline = std::min<int64_t>(NowMs() + options_.connectTimeoutMs, deadline_);
    UniqueFd fd = ConnectOne(ai, bindAddress, attemptDeadline, failure);
    if (fd.get() < 0) continue;
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char numeric[1025];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) == 0)
      result_.peer = numeric;
    socket_ = std::move(fd);
    return true;
  }
  if (endpoint_.port == 0) failure = "port 0 is not a gate port";
  fail("connect", "cannot connect to " + host_ + ":" + std::to_string(endpoint_.port) + ": " + failure);
  return false;
}

bool Call::handshake(SSL* ssl) {
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) return true;
    int err = SSL_get_error(ssl, rc);
    if (!WaitForSsl(socket_.get(), err, deadline_)) break;
  }
  fail("tls", "TLS handshake with " + host_ + " failed: " + EarliestTlsError());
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
  std::string text = body_.dump(-1);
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
  // Bodies carry codes, tokens and signatures.
  pl::SecureClear(text);

  size_t sent = 0;
  bool ok = true;
  while (sent < request.size()) {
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
    if (!WaitForSsl(socket_.get(), SSL_get_error(ssl, rc), deadline_)) {
      ok = false;
      break;
    }
  }
  pl::SecureClear(request);
  if (!ok) fail("send", "sending the request failed");
  return ok;
}

bool Call::receive(SSL* ssl, std::string& reply, bool& clean) {
  char buf[kReadPiece];
  ReplyEnd end;
  bool ok = true;
  clean = false;
  for (;;) {
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_read_ex(ssl, buf, sizeof buf, &n);
    if (rc == 1) {
      reply.append(buf, n);
      if (reply.size() > kReplyCap || end.complete(reply)) {
        clean = true;
        break;
      }
      // Bytes that keep coming do not extend the call: a gate that trickles
      // its reply fast enough never lets the read wait, so the deadline is
      // checked here too.
      if (NowMs() >= deadline_) {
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
    if (!WaitForSsl(socket_.get(), err, deadline_)) {
      ok = false;
      break;
    }
  }
  pl::SecureZero(buf, sizeof buf);
  if (!ok) fail("receive", "no reply from the gate in time");
  return ok;
}

void Call::interpret(std::string& reply) {
  size_t headEnd = reply.find("\r\n\r\n");
  if (reply.compare(0, 5, "HTTP/") != 0 || headEnd == std::string::npos) {
    fail("receive", "the gate's reply is not HTTP");
    return;
  }
  result_.httpStatus = StatusCode(reply);
  std::string_view body = std::string_view(reply).substr(headEnd + 4);
  if (!pl::proto::ParseReply(body, result_.reply)) {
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

  if (resolveAndConnect()) {
    SSL_CTX* ctx = ClientContext();
    const BIO_METHOD* method = NoSigpipeSocketMethod();
    pl::ossl::Ssl ssl(ctx && method ? SSL_new(ctx) : nullptr);
    BIO* bio = ssl ? BIO_new(method) : nullptr;
    SocketBioState state{socket_.get(), false};
    if (!bio) {
      fail("tls", "TLS is unavailable");
    } else {
      BIO_set_data(bio, &state);
      BIO_set_init(bio, 1);
      SSL_set_bio(ssl.get(), bio, bio);  // the TLS object owns the BIO now
      bool named = IsIpLiteral(host_) || SSL_set_tlsext_host_name(ssl.get(), host_.c_str()) == 1;
      if (!named) {
        fail("tls", "TLS is unavailable");
      } else if (handshake(ssl.get()) && checkPin(ssl.get()) && send(ssl.get())) {
        std::string reply;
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
        pl::SecureClear(reply);
      }
    }
    ssl.reset();
    socket_.reset();
    ERR_clear_error();
  }

  result_.elapsedMs = static_cast<int>(std::min<int64_t>(NowMs() - start_, INT_MAX));
  if (!result_.stage.empty())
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
