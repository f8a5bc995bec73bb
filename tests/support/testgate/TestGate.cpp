#include "tests/support/testgate/TestGate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "foundation/Clock.h"
#include "foundation/Common.h"
#include "foundation/OpenSslPtr.h"
#include "tests/support/Hex.h"

namespace pl::testgate {

namespace {

// Limits that keep a misbehaving client from stalling a test for long.
constexpr int kStepTimeoutMs = 10000;
// kHoldTimeoutMs bounds a HoldOpen ending; kHeadCap bounds the request head and kBodyCap the
// accepted Content-Length.
constexpr int kHoldTimeoutMs = 120000;
constexpr size_t kHeadCap = 65536;
constexpr size_t kBodyCap = 16u << 20;
// Connections served at once; further ones wait in the listen backlog.
constexpr size_t kMaxWorkers = 64;

// 1 when fd is ready, 0 when the deadline passed, -1 when the gate stops.
int WaitIo(int fd, short events, int wakeFd, int64_t deadline) {
  // Polls in slices of at most one second and retries on EINTR; the wake pipe is checked before
  // fd, so a stop wins even when both are ready.
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return 0;
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (n < 0 && errno != EINTR) return -1;
    if (n <= 0) continue;
    if (p[1].revents) return -1;
    if (p[0].revents) return 1;
  }
}

// Turns an OpenSSL want-read or want-write into a wait on that direction; any other error counts
// as -1.
int WaitSsl(SSL* ssl, int rc, int fd, int wakeFd, int64_t deadline) {
  int err = SSL_get_error(ssl, rc);
  if (err == SSL_ERROR_WANT_READ) return WaitIo(fd, POLLIN, wakeFd, deadline);
  if (err == SSL_ERROR_WANT_WRITE) return WaitIo(fd, POLLOUT, wakeFd, deadline);
  return -1;
}

// Writes all of `data` to the socket. False when the client went away, the
// gate stops or the client takes no bytes for a whole step.
bool SendRaw(int fd, const char* data, size_t size, int wakeFd) {
  // The deadline is set once, so the whole buffer must go out within one step, not each chunk.
  int64_t deadline = NowMs() + kStepTimeoutMs;
  size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (WaitIo(fd, POLLOUT, wakeFd, deadline) != 1) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Sends `data` one byte per TLS record. The records are made in memory and
// go out in batches of about 64 KiB, so a reader never runs dry. False when
// the batches could not all be sent.
bool Trickle(SSL* ssl, int fd, int wakeFd, const std::string& data) {
  BIO* memory = BIO_new(BIO_s_mem());
  if (!memory) return false;
  BIO* socket = SSL_get_rbio(ssl);
  // The socket BIO serves both directions and holds a reference for each;
  // SSL_set0_wbio drops the writing one and takes the memory BIO.
  SSL_set0_wbio(ssl, memory);
  std::vector<char> batch;
  bool ok = true;
  // Each one-byte SSL_write_ex adds one record to the memory BIO; the loop stops at the first
  // failure.
  for (size_t i = 0; i < data.size() && ok; ++i) {
    ERR_clear_error();
    size_t n = 0;
    ok = SSL_write_ex(ssl, &data[i], 1, &n) == 1;
    const size_t pending = BIO_ctrl_pending(memory);
    // Records are flushed once 64 KiB are pending, and after the last byte.
    if (ok && (pending >= 65536 || i + 1 == data.size())) {
      pollfd stop{wakeFd, POLLIN, 0};
      batch.resize(pending);
      const int got = BIO_read(memory, batch.data(), static_cast<int>(pending));
      // A zero-timeout poll of the wake pipe lets a stop end a long trickle between batches.
      ok = ::poll(&stop, 1, 0) == 0 && got > 0 && SendRaw(fd, batch.data(), static_cast<size_t>(got), wakeFd);
    }
  }
  // A reference for the writing side is taken back before the socket BIO is reinstalled, because
  // set0 takes over one reference.
  BIO_up_ref(socket);
  SSL_set0_wbio(ssl, socket);  // frees the memory BIO
  return ok;
}

int SniCallback(SSL* ssl, int*, void*) {
  auto* request = static_cast<Request*>(SSL_get_app_data(ssl));
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // serve sets the request as app data only during the handshake; at any other time the pointer is
  // null and the name is ignored.
  if (request && name) request->sni = name;
  return SSL_TLSEXT_ERR_OK;
}

// The head ends with the last header's CRLF. The request line splits at its first two spaces, and
// with no space the method and path stay empty. Each header needs a colon; leading spaces and tabs
// are stripped from the value, trailing ones kept. A Content-Length outside 0 to kBodyCap fails
// the parse; when there are several, the last one wins, and non-numeric text parses as 0.
bool ParseHead(std::string_view head, Request& request, long long& contentLength) {
  contentLength = 0;
  size_t end = head.find("\r\n");
  request.requestLine = std::string(head.substr(0, end));
  size_t sp1 = request.requestLine.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : request.requestLine.find(' ', sp1 + 1);
  if (sp1 != std::string::npos) {
    request.method = request.requestLine.substr(0, sp1);
    request.path = request.requestLine.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  }
  while (end != std::string_view::npos) {
    size_t start = end + 2;
    end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The head passed in ends in CRLF, so the search past the last header yields an empty line,
    // which ends the loop.
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    request.headers.emplace_back(name, std::string(value));
    if (pl::AsciiLower(name) == "content-length") {
      char* tail = nullptr;
      std::string v(value);
      contentLength = std::strtoll(v.c_str(), &tail, 10);
      if (contentLength < 0 || contentLength > static_cast<long long>(kBodyCap)) return false;
    }
  }
  return true;
}

}  // namespace

struct TestGate::Certificate {
  pl::ossl::Pkey key;
  pl::ossl::X509 cert;
  pl::ossl::SslCtx ctx;
  std::vector<uint8_t> der;
  std::string thumbprint;

  // Builds a self-signed certificate valid from an hour ago for seven days, with a serial and
  // subject name that differ by index. It then produces the DER bytes, a SHA-256 thumbprint of
  // them, and a server context that requires TLS 1.2 or later and uses this key and certificate.
  bool make(int index) {
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    if (!key || !cert) return false;
    // The value 2 means X.509 v3, which the subject alternative name extension needs.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242 + index);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    std::string cn = index == 0 ? "pellora test gate A" : "pellora test gate B";
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    // The issuer is the subject itself, and the certificate is signed with its own key below.
    X509_set_issuer_name(cert.get(), name);
    // Names a verifying client (curl with the certificate as its trust
    // anchor) checks against the URL's host.
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    if (!san || X509_add_ext(cert.get(), san, -1) != 1) {
      X509_EXTENSION_free(san);
      return false;
    }
    X509_EXTENSION_free(san);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return false;

    unsigned char* p = nullptr;
    int len = i2d_X509(cert.get(), &p);
    if (len <= 0) return false;
    // i2d_X509 allocated p; the bytes are copied out and the buffer freed.
    der.assign(p, p + len);
    OPENSSL_free(p);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_Digest(der.data(), der.size(), md, &mdLen, EVP_sha256(), nullptr) != 1) return false;
    thumbprint = pl::test::ToHex(md, mdLen, true);

    ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return false;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_tlsext_servername_callback(ctx.get(), SniCallback);
    // check_private_key confirms that the key matches the certificate.
    return SSL_CTX_use_certificate(ctx.get(), cert.get()) == 1 &&
           SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
  }
};

// Case-insensitive and the first match wins; an absent header gives an empty string, the same as
// an empty value.
std::string Request::header(std::string_view name) const {
  std::string want = pl::AsciiLower(name);
  for (const auto& [n, v] : headers)
    if (pl::AsciiLower(n) == want) return v;
  return {};
}

size_t Request::headerCount(std::string_view name) const {
  std::string want = pl::AsciiLower(name);
  size_t count = 0;
  for (const auto& h : headers)
    if (pl::AsciiLower(h.first) == want) ++count;
  return count;
}

Response Response::Json(const pl::json::Value& body, int status) {
  Response r;
  r.status = status;
  // Only 200 and 500 get real reasons; any other status gets "Status" unless the caller changes
  // reason afterwards.
  r.reason = status == 200 ? "OK" : status == 500 ? "Internal Server Error" : "Status";
  r.body = body.dump(-1);
  return r;
}

Response Response::Html(int status, std::string_view reason) {
  Response r;
  r.status = status;
  r.reason = std::string(reason);
  r.contentType = "text/html";
  r.body = "<html><head><title>" + r.reason + "</title></head><body><h1>" + std::to_string(status) + " " +
           r.reason + "</h1></body></html>";
  return r;
}

pl::json::Value OkEnvelope() {
  pl::json::Value v = pl::json::Value::Object();
  v.set("ok", true);
  v.set("version", 1);
  return v;
}

pl::json::Value ErrorEnvelope(std::string_view code, std::string_view message) {
  pl::json::Value v = pl::json::Value::Object();
  v.set("ok", false);
  v.set("version", 1);
  v.set("error", std::string(code));
  v.set("message", std::string(message));
  return v;
}

// Binds port 0 on loopback so the kernel picks a port, reads the port back and closes; returns 0
// when any step fails. The port stays free only until something else takes it.
uint16_t UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

TestGate::TestGate(bool ipv6, bool tls) {
  ipv6_ = ipv6;
  tls_ = tls;
  helloFields_ = pl::json::Value::Object();
  helloFields_.set("machine", "testgate-machine");
  helloFields_.set("gateVersion", "9.9.9");
  helloFields_.set("platform", "linux");
  helloFields_.set("rdpPort", 3389);
  // On failure stop releases whatever start had already made.
  started_ = start();
  if (!started_) stop();
}

TestGate::~TestGate() { stop(); }

bool TestGate::start() {
  for (int i = 0; i < 2; ++i) {
    certs_[i] = std::make_unique<Certificate>();
    if (!certs_[i]->make(i)) {
      startError_ = "cannot make a certificate";
      return false;
    }
  }
  // The pipe is non-blocking and never drained, so the single byte stop writes keeps it readable
  // for every poller.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    startError_ = "pipe2 failed";
    return false;
  }
  // Binds, listens with a backlog of 64 and reports the bound port, so port 0 yields the kernel's
  // choice. IPv6 sockets are v6-only, so they can share a port number with the IPv4 listener.
  auto listenOn = [](int family, const void* addr, uint16_t port, uint16_t* bound) -> int {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      std::memcpy(&sa->sin_addr, addr, sizeof sa->sin_addr);
      len = sizeof *sa;
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      std::memcpy(&sa->sin6_addr, addr, sizeof sa->sin6_addr);
      len = sizeof *sa;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return -1;
    }
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    *bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return fd;
  };
  in_addr lo4{};
  lo4.s_addr = htonl(INADDR_LOOPBACK);
  in6_addr lo6 = in6addr_loopback;
  // One port on both loopbacks, so "localhost" reaches the gate either way.
  for (int attempt = 0; attempt < 20 && listen4_ < 0; ++attempt) {
    uint16_t port = 0;
    // Each attempt takes a fresh IPv4 port and tries the same number on ::1. If that fails for
    // another reason, the IPv4 socket is closed and a new port tried, up to 20 attempts; the last
    // attempt keeps the IPv4 listener even without an IPv6 one.
    int fd4 = listenOn(AF_INET, &lo4, 0, &port);
    if (fd4 < 0) break;
    uint16_t port6 = 0;
    int fd6 = ipv6_ ? listenOn(AF_INET6, &lo6, port, &port6) : -1;
    // With IPv6 not asked for, errno is set so the next branch keeps the IPv4 listener alone on
    // the first attempt.
    if (!ipv6_) errno = EAFNOSUPPORT;
    if (fd6 >= 0 || attempt == 19) {
      listen4_ = fd4;
      listen6_ = fd6;
      port_ = port;
    } else if (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT) {
      listen4_ = fd4;  // this machine has no ::1
      port_ = port;
    } else {
      ::close(fd4);
    }
  }
  if (listen4_ < 0) {
    startError_ = "cannot listen on 127.0.0.1";
    return false;
  }
  // ipv6_ now says whether an IPv6 listener really exists, not just whether one was asked for.
  ipv6_ = listen6_ >= 0;
  listenPlain_ = listenOn(AF_INET, &lo4, 0, &plainPort_);
  if (listenPlain_ < 0) {
    startError_ = "cannot listen on 127.0.0.1 for the plain listener";
    return false;
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void TestGate::stop() {
  // Only the first call does the work; later calls, such as the destructor after a failed start,
  // return at once.
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);  // stays readable: wakes every waiter
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    // Workers see the wake pipe and return; the accept thread, the only other user of the worker
    // list, has already been joined.
    for (auto& w : workers_) w.first.join();
    workers_.clear();
  }
  // Descriptors are closed only after every thread polling them has been joined.
  for (int* fd : {&listen4_, &listen6_, &listenPlain_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Connections from the plain listener were held open untouched until now.
  for (int fd : plainSockets_) ::close(fd);
  plainSockets_.clear();
}

// Any index other than 1 selects certificate 0; each connection reads the choice once, when its
// worker starts.
void TestGate::useCertificate(int index) { current_ = index == 1 ? 1 : 0; }

std::string TestGate::thumbprint(int index) const { return certs_[index == 1 ? 1 : 0]->thumbprint; }

std::vector<uint8_t> TestGate::certificateDer(int index) const { return certs_[index == 1 ? 1 : 0]->der; }

std::string TestGate::certificatePem(int index) const {
  pl::ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certs_[index == 1 ? 1 : 0]->cert.get()) != 1) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

void TestGate::setRoute(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(handler);
}

void TestGate::setConnectionMode(ConnectionMode mode) { mode_ = mode; }

void TestGate::setHelloFields(pl::json::Value fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  helloFields_ = std::move(fields);
}

std::vector<Request> TestGate::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void TestGate::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

bool TestGate::waitForRequests(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the whole log, so requests recorded before the call count too, unless clearRequests
  // cleared them.
  return recorded_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return log_.size() >= n; });
}

void TestGate::record(Request request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(std::move(request));
  }
  recorded_.notify_all();
}

Response TestGate::dispatch(const Request& request) {
  Handler handler;
  pl::json::Value hello;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = routes_.find(request.path);
    if (it != routes_.end()) handler = it->second;
    // The handler and the hello fields are copied under the lock, so the handler runs unlocked and
    // may itself call setRoute.
    hello = helloFields_;
  }
  try {
    // A handler's exception becomes a 500 JSON error carrying its message; a route set for
    // /v1/hello takes the place of the built-in reply.
    if (handler) return handler(request);
  } catch (const std::exception& e) {
    return Response::Json(ErrorEnvelope("internal", e.what()), 500);
  }
  if (request.path == "/v1/hello") {
    pl::json::Value reply = OkEnvelope();
    reply.set("clientIp", request.peer);
    // The test's hello fields follow ok, version and clientIp in the reply.
    for (size_t i = 0; i < hello.keys.size(); ++i) reply.set(hello.keys[i], hello.items[i]);
    return Response::Json(reply);
  }
  Response r = Response::Json(ErrorEnvelope("not_found", "no such endpoint"), 404);
  r.reason = "Not Found";
  return r;
}

void TestGate::reapFinished() {
  std::lock_guard<std::mutex> lock(threadsMutex_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    // Joins only workers that set their flag; the flag is the thread's last step, so the join
    // returns at once.
    if (it->second->load()) {
      it->first.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TestGate::acceptLoop() {
  while (!stopping_) {
    // At the cap only the wake-up is watched until a connection finishes.
    bool full;
    {
      std::lock_guard<std::mutex> lock(threadsMutex_);
      // At kMaxWorkers the listeners are left out of the poll, so new connections wait in the
      // kernel backlog; the 20 ms timeout lets finished workers be reaped soon.
      full = workers_.size() >= kMaxWorkers;
    }
    const int off = -1;  // poll skips a negative descriptor
    pollfd p[4] = {{full ? off : listen4_, POLLIN, 0},
                   {full ? off : listen6_, POLLIN, 0},
                   {full ? off : listenPlain_, POLLIN, 0},
                   {wake_[0], POLLIN, 0}};
    int n = ::poll(p, 4, full ? 20 : 250);
    // Reaping runs after every poll, timeouts included, so room frees up without waiting for a new
    // connection.
    reapFinished();
    if (n <= 0) continue;
    // A stop wins over pending connections.
    if (p[3].revents) break;
    for (int i = 0; i < 3; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(p[i].fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;  // transient: ECONNABORTED and the like
      if (i == 2) {
        std::lock_guard<std::mutex> lock(mutex_);
        plainSockets_.push_back(fd);
        continue;
      }
      char host[INET6_ADDRSTRLEN] = {0};
      if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
      else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
      ++accepted_;
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard<std::mutex> lock(threadsMutex_);
      // Each worker gets the descriptor, the family and the peer's text address by value; the
      // shared done flag lives as long as either the thread or its list entry.
      workers_.emplace_back(std::thread([this, fd, ipv6 = ss.ss_family == AF_INET6, peer = std::string(host), done] {
                              serve(fd, ipv6, peer);
                              *done = true;
                            }),
                            done);
    }
  }
}

void TestGate::serve(int fd, bool ipv6, std::string peer) {
  Request request;
  request.peer = std::move(peer);
  request.ipv6 = ipv6;
  request.certificate = current_.load();
  Ending ending = Ending::BareClose;
  // The certificate is chosen once, when the worker starts; a later useCertificate does not affect
  // this connection.
  SSL* ssl = tls_ ? SSL_new(certs_[request.certificate]->ctx.get()) : nullptr;
  bool recorded = false;
  // finish records the request at most once: right after a complete request is read, before
  // dispatch, or at the end for connections that stopped earlier.
  auto finish = [&] {
    if (!recorded) record(request);
    recorded = true;
  };
  const int wakeFd = wake_[0];

  // do-while(false) lets every failure break out to the shared cleanup.
  do {
    if (tls_ && !ssl) break;
    if (!tls_) {
      request.handshakeOk = true;  // nothing to negotiate in plain HTTP
    } else {
      SSL_set_fd(ssl, fd);
      if (tls12Only_) SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
      // The request is app data only during the handshake, so the SNI callback can fill in sni.
      SSL_set_app_data(ssl, &request);
      int64_t deadline = NowMs() + kStepTimeoutMs;
      bool ok = false;
      for (;;) {
        ERR_clear_error();
        int rc = SSL_accept(ssl);
        if (rc == 1) {
          ok = true;
          break;
        }
        if (WaitSsl(ssl, rc, fd, wakeFd, deadline) != 1) break;
      }
      SSL_set_app_data(ssl, nullptr);
      if (!ok) break;
      request.handshakeOk = true;
      request.protocol = SSL_get_version(ssl);
    }

    // These modes act after the handshake and skip reading the request; the request is still
    // recorded, with handshakeOk set.
    if (mode_.load() == ConnectionMode::ResetAfterHandshake) {
      ending = Ending::Reset;
      break;
    }
    if (mode_.load() == ConnectionMode::CloseAfterHandshake) {
      ending = Ending::BareClose;
      break;
    }

    // The head, then the body by its Content-Length.
    std::string data;
    char buf[8192];
    size_t headEnd = std::string::npos;
    long long contentLength = 0;
    bool eof = false;
    bool headOk = true;
    int64_t deadline = NowMs() + kStepTimeoutMs;
    while (!eof) {
      if (headEnd == std::string::npos) {
        headEnd = data.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          headOk = ParseHead(std::string_view(data).substr(0, headEnd + 2), request, contentLength);
          if (!headOk) break;
        } else if (data.size() > kHeadCap) {
          break;
        }
      }
      // Complete once the bytes after the blank line reach Content-Length. With no such header the
      // length is 0, so the body is empty and any further bytes are ignored.
      if (headEnd != std::string::npos && data.size() - (headEnd + 4) >= static_cast<size_t>(contentLength)) {
        request.body = data.substr(headEnd + 4, static_cast<size_t>(contentLength));
        request.complete = true;
        break;
      }
      if (!ssl) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got > 0) {
          data.append(buf, static_cast<size_t>(got));
          request.appBytes += static_cast<size_t>(got);
          continue;
        }
        // Zero is an orderly close and any other error ends the read too; only would-block or
        // EINTR leads to a wait.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          eof = true;
          break;
        }
        // The deadline was set once before the loop, so the whole request must arrive within one
        // step.
        if (WaitIo(fd, POLLIN, wakeFd, deadline) != 1) break;
        continue;
      }
      ERR_clear_error();
      size_t n = 0;
      int rc = SSL_read_ex(ssl, buf, sizeof buf, &n);
      if (rc == 1) {
        data.append(buf, n);
        request.appBytes += n;
        continue;
      }
      int err = SSL_get_error(ssl, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        eof = true;
        break;
      }
      if (WaitSsl(ssl, rc, fd, wakeFd, deadline) != 1) break;
    }
    if (!request.complete) {
      // An incomplete request is still recorded, with whatever body bytes followed the head.
      if (headEnd != std::string::npos && request.body.empty()) request.body = data.substr(headEnd + 4);
      break;
    }
    finish();

    Response response = dispatch(request);
    ending = response.ending;
    // Polls only the wake pipe (the second descriptor is -1, which poll skips) for delayMs; a stop
    // during the delay drops the response.
    if (response.delayMs > 0 && WaitIo(wakeFd, POLLIN, -1, NowMs() + response.delayMs) != 0) break;
    // silent sends nothing and ends the connection as response.ending says.
    if (response.silent) break;
    // A non-empty raw is sent as is, in place of the built head and body.
    std::string out = response.raw;
    if (out.empty()) {
      out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
      out += "Content-Type: " + response.contentType + "\r\n";
      // With contentLength false the header is left out, so the client reads the body until the
      // connection closes.
      if (response.contentLength) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
      out += "Connection: close\r\n\r\n";
      out += response.body;
    }
    if (!ssl) {
      // A failed send turns any requested ending into a bare close.
      if (!SendRaw(fd, out.data(), out.size(), wakeFd)) ending = Ending::BareClose;
      break;
    }
    if (response.trickle) {
      if (!Trickle(ssl, fd, wakeFd, out)) ending = Ending::BareClose;
      break;
    }
    size_t sent = 0;
    deadline = NowMs() + kStepTimeoutMs;
    while (sent < out.size()) {
      ERR_clear_error();
      size_t n = 0;
      int rc = SSL_write_ex(ssl, out.data() + sent, out.size() - sent, &n);
      if (rc == 1) {
        sent += n;
        continue;
      }
      if (WaitSsl(ssl, rc, fd, wakeFd, deadline) != 1) {
        ending = Ending::BareClose;
        break;
      }
    }
  } while (false);

  finish();
  // close_notify goes out only over TLS and only when the response asks for it.
  if (ssl && ending == Ending::CloseNotify) {
    ERR_clear_error();
    SSL_shutdown(ssl);
  }
  // Reads and discards until EOF, an error, a stop or kHoldTimeoutMs.
  if (ending == Ending::HoldOpen) {
    // Until the client goes away or the gate stops.
    int64_t deadline = NowMs() + kHoldTimeoutMs;
    char buf[1024];
    while (WaitIo(fd, POLLIN, wakeFd, deadline) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }
  if (ending == Ending::Reset) {
    // Linger on with zero time makes close send a TCP reset instead of a normal FIN.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  SSL_free(ssl);
  ::close(fd);
  // Clears this thread's OpenSSL error queue before the worker ends.
  ERR_clear_error();
}

}  // namespace pl::testgate
