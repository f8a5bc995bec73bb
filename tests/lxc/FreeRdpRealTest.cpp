// The installed FreeRDP client (Debian's xfreerdp), found and started by the
// launch code with the command line it builds, under a private Xvfb, against
// a loopback listener that answers as an RDP server offering TLS: the
// arguments are accepted (FreeRDP gets as far as the connection instead of
// printing its usage), the password is taken from standard input before the
// connection is made, and the certificate digest argument decides whether
// FreeRDP goes on after the TLS handshake.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Process.h"
#include "lxc/RdpLaunch.h"
#include "tests/support/Hex.h"

namespace pl::lxc {
namespace {

using Bytes = std::vector<uint8_t>;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads exactly n bytes within the deadline of the socket's receive timeout.
bool ReadExact(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One TPKT packet (RFC 1006): version 3, reserved, 16-bit length.
bool ReadTpkt(int fd, Bytes& out) {
  uint8_t head[4];
  if (!ReadExact(fd, head, 4) || head[0] != 3) return false;
  const size_t length = (size_t{head[2]} << 8) | head[3];
  if (length < 4) return false;
  out.assign(head, head + 4);
  out.resize(length);
  return ReadExact(fd, out.data() + 4, length - 4);
}

// A self-signed RSA certificate for the listener and the SHA-256 of its DER.
struct ServerCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string sha256;

  ServerCert() {
    key = EVP_RSA_gen(2048);
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), md, &n);
    sha256 = pl::test::ToHex(md, n, true);
  }
  ~ServerCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ServerCert(const ServerCert&) = delete;
  ServerCert& operator=(const ServerCert&) = delete;
};

// One TPKT packet from the TLS channel.
bool ReadTlsTpkt(SSL* ssl, Bytes& out) {
  auto exact = [ssl](uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      const int r = SSL_read(ssl, p + got, static_cast<int>(n - got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  uint8_t head[4];
  if (!exact(head, 4) || head[0] != 3) return false;
  const size_t length = (size_t{head[2]} << 8) | head[3];
  if (length < 8) return false;
  out.assign(head, head + 4);
  out.resize(length);
  return exact(out.data() + 4, length - 4);
}

bool WriteTls(SSL* ssl, const Bytes& bytes) {
  return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

// An MCS domain PDU in an X.224 data TPDU in a TPKT.
Bytes DomainPdu(const Bytes& mcs) {
  Bytes out = {0x03, 0x00, 0x00, 0x00, 0x02, 0xf0, 0x80};
  out.insert(out.end(), mcs.begin(), mcs.end());
  out[2] = static_cast<uint8_t>(out.size() >> 8);
  out[3] = static_cast<uint8_t>(out.size());
  return out;
}

// The smallest server side of the RDP connection sequence that brings a
// client using TLS security to send its client info packet (MS-RDPBCGR
// 1.3.1.1): the MCS connect response with core, security (no RDP-level
// encryption) and network data, the attach-user confirm, a confirm for every
// channel join; then the password field of the client info packet, which
// holds what FreeRDP read from its standard input.
std::string LogOnPassword(SSL* ssl) {
  const Bytes userData = {
      0x01, 0x0c, 0x0c, 0x00, 0x04, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00,  // core: version 8.4, TLS chosen
      0x02, 0x0c, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // security: none
      0x03, 0x0c, 0x08, 0x00, 0xeb, 0x03, 0x00, 0x00};                         // network: I/O channel 1003
  Bytes gcc = {0x00, 0x05, 0x00, 0x14, 0x7c, 0x00, 0x01, static_cast<uint8_t>(userData.size() + 14),
               0x14, 0x76, 0x0a, 0x01, 0x01, 0x00, 0x01, 0xc0, 0x00, 'M', 'c', 'D', 'n',
               static_cast<uint8_t>(userData.size())};
  gcc.insert(gcc.end(), userData.begin(), userData.end());
  Bytes body = {0x0a, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x1a, 0x02, 0x01, 0x22, 0x02, 0x01, 0x03, 0x02, 0x01,
                0x00, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01, 0x02, 0x03, 0x00, 0xff, 0xf8, 0x02,
                0x01, 0x02, 0x04, static_cast<uint8_t>(gcc.size())};
  body.insert(body.end(), gcc.begin(), gcc.end());
  Bytes response = {0x7f, 0x66, static_cast<uint8_t>(body.size())};
  response.insert(response.end(), body.begin(), body.end());
  if (!WriteTls(ssl, DomainPdu(response))) return {};

  constexpr uint8_t kUser = 6;  // user channel 1007
  for (int packets = 0; packets < 32; ++packets) {
    Bytes pdu;
    if (!ReadTlsTpkt(ssl, pdu)) return {};
    const uint8_t kind = pdu[7] >> 2;
    if (kind == 10) {  // attach user request
      if (!WriteTls(ssl, DomainPdu({0x2e, 0x00, 0x00, kUser}))) return {};
    } else if (kind == 14 && pdu.size() >= 12) {  // channel join request
      if (!WriteTls(ssl, DomainPdu({0x3e, 0x00, 0x00, kUser, pdu[10], pdu[11], pdu[10], pdu[11]}))) return {};
    } else if (kind == 25) {  // send data request: the client info packet
      // initiator(2) channel(2) priority(1) length(1 or 2), then the basic
      // security header (4), then the info packet.
      size_t at = 13;
      if (at < pdu.size() && (pdu[at] & 0x80)) ++at;
      ++at;
      at += 4;
      if (pdu.size() < at + 18) return {};
      auto le16 = [&pdu](size_t i) { return static_cast<size_t>(pdu[i] | (pdu[i + 1] << 8)); };
      const size_t cbDomain = le16(at + 8);
      const size_t cbUser = le16(at + 10);
      const size_t cbPassword = le16(at + 12);
      const size_t passwordAt = at + 18 + cbDomain + 2 + cbUser + 2;
      if (pdu.size() < passwordAt + cbPassword) return {};
      std::string password;
      for (size_t i = 0; i + 1 < cbPassword; i += 2) {
        password += static_cast<char>(pdu[passwordAt + i]);  // ASCII test password
      }
      return password;
    }
  }
  return {};
}

class FreeRdpRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    freeRdp = pl::lx::FindProgram("xfreerdp");
    xvfb = pl::lx::FindProgram("Xvfb");
    if (freeRdp.empty() || xvfb.empty()) {
      GTEST_SKIP() << "needs Debian's xfreerdp (freerdp2-x11) and Xvfb (xvfb), which are not installed here";
    }
    char tmpl[] = "/tmp/pl-xfreerdp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // FreeRDP keeps its known hosts under the home directory: a private one.
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("PELLORA_FREERDP", freeRdp.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(startXvfb());
    ASSERT_NO_FATAL_FAILURE(listen());
  }
  void TearDown() override {
    if (listener >= 0) ::close(listener);
    if (xvfbPid > 0) {
      ::kill(xvfbPid, SIGTERM);
      pl::lx::WaitExit(xvfbPid);
    }
    if (xvfbOutput >= 0) ::close(xvfbOutput);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  void startXvfb() {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Xvfb writes the display number it chose to standard output, which
    // here also carries its complaints about displays already taken.
    xvfbPid = pl::lx::Spawn({xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, in[0],
                            out[1], true);
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_GT(xvfbPid, 0);
    std::string display;
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (display.empty() && ::poll(&p, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1) {
      if (c != '\n') {
        line += c;
      } else {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display = line;
        line.clear();
      }
    }
    // Kept open: a later complaint must not meet a closed pipe.
    xvfbOutput = out[0];
    ::close(in[1]);
    ASSERT_FALSE(display.empty()) << "Xvfb gave no display";
    setenv("DISPLAY", (":" + display).c_str(), 1);
  }

  void listen() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }

  int acceptOne() {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return -1;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  // What the listener saw of one FreeRDP connection.
  struct Seen {
    Bytes request;               // the X.224 connection request
    int unreadPassword = -1;     // bytes still waiting in FreeRDP's standard input
    bool tlsHandshake = false;   // FreeRDP completed the TLS handshake
    bool mcsAfterTls = false;    // and then sent its first RDP packet inside TLS
    std::string password;        // the password of the client info packet, UTF-8
  };

  // Answers the connection request choosing TLS, then waits for FreeRDP's
  // first packet inside the TLS channel.
  Seen serve(int pid, const ServerCert& cert) {
    Seen seen;
    const int fd = acceptOne();
    if (fd < 0) return seen;
    if (ReadTpkt(fd, seen.request)) {
      const int stdinPipe = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK);
      if (stdinPipe >= 0) {
        int n = -1;
        if (::ioctl(stdinPipe, FIONREAD, &n) == 0) seen.unreadPassword = n;
        ::close(stdinPipe);
      }
      // X.224 connection confirm with an RDP negotiation response selecting
      // TLS (PROTOCOL_SSL).
      const uint8_t confirm[] = {0x03, 0x00, 0x00, 0x13, 0x0e, 0xd0, 0x00, 0x00, 0x12, 0x34,
                                 0x00, 0x02, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00};
      ::send(fd, confirm, sizeof confirm, MSG_NOSIGNAL);
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx, cert.cert);
      SSL_CTX_use_PrivateKey(ctx, cert.key);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        seen.tlsHandshake = true;
        Bytes initial;
        seen.mcsAfterTls = ReadTlsTpkt(ssl, initial) && initial.size() > 7;
        if (seen.mcsAfterTls) seen.password = LogOnPassword(ssl);
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    }
    ::close(fd);
    return seen;
  }

  LaunchOptions options() const {
    LaunchOptions o;
    o.session.id = "real-freerdp";
    o.session.label = "Real FreeRDP";
    o.session.host = "127.0.0.1";
    o.session.username = "alice";
    o.session.domain = "LAB";
    o.session.redirectClipboard = false;
    o.session.playSound = false;
    o.host = "127.0.0.1";
    o.port = port;
    o.password.assign("correct horse battery");
    o.logPath = dir + "/freerdp.log";
    return o;
  }

  std::string freeRdp, xvfb, dir;
  int xvfbPid = 0;
  int xvfbOutput = -1;
  int listener = -1;
  uint16_t port = 0;
};

TEST_F(FreeRdpRealTest, AcceptsTheCommandLineAndReadsThePasswordFromStandardInput) {
  const FreeRdpInfo info = FindFreeRdp();
  ASSERT_EQ(info.path, freeRdp);
  ServerCert cert;
  struct Case {
    const char* name;
    std::string digest;
    bool goesOn;
  };
  const Case cases[] = {
      {"matching digest", cert.sha256, true},
      {"other digest", std::string(64, 'A'), false},
      {"trust on first use", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions o = options();
    o.certSha256 = c.digest;
    const LaunchResult launched = LaunchFreeRdp(info, o, nullptr);
    ASSERT_GT(launched.pid, 0) << launched.error;
    const Seen seen = serve(launched.pid, cert);
    ::kill(-launched.pid, SIGTERM);
    const int code = WaitFreeRdp(launched.pid);
    const std::string log = ReadText(o.logPath);
    ASSERT_FALSE(seen.request.empty()) << "FreeRDP never connected (exit " << code << "):\n" << log;
    // The connection request names the user: the arguments were taken.
    const std::string request(seen.request.begin(), seen.request.end());
    EXPECT_NE(request.find("Cookie: mstshash=alice"), std::string::npos);
    // The password was read before connecting: FreeRDP asked for it on its
    // output, and nothing was left in its standard input.
    EXPECT_NE(log.find("Password:"), std::string::npos) << log;
    EXPECT_EQ(seen.unreadPassword, 0);
    EXPECT_EQ(log.find("correct horse"), std::string::npos);
    EXPECT_EQ(seen.mcsAfterTls, c.goesOn) << log;
    // What FreeRDP logs on with is exactly the password it was given.
    EXPECT_EQ(seen.password, c.goesOn ? std::string(o.password.view()) : std::string()) << log;
  }
}

TEST_F(FreeRdpRealTest, BareNameFromTheEnvironmentIsLookedUp) {
  setenv("PELLORA_FREERDP", "xfreerdp", 1);
  SetFreeRdpFallbacksForTesting({dir + "/no-such-freerdp"});
  const FreeRdpInfo info = FindFreeRdp();
  ResetFreeRdpFallbacksForTesting();
  EXPECT_EQ(info.path, freeRdp);
  // FreeRDP 2, whether it told its version or the name decided.
  EXPECT_EQ(info.major, 2) << info.versionText;
}

}  // namespace
}  // namespace pl::lxc
