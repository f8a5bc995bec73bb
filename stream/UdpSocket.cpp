#include "stream/UdpSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pl::stream {

namespace {

constexpr int kBufferBytes = 8 * 1024 * 1024;
constexpr int kExpeditedForwarding = 0xB8;  // DSCP 46 in the TOS / traffic-class byte

void SetInt(int fd, int level, int name, int value) {
  (void)setsockopt(fd, level, name, &value, sizeof(value));
}

}  // namespace

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::move(other.fd_)), boundPort_(std::exchange(other.boundPort_, 0)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    boundPort_ = std::exchange(other.boundPort_, 0);
  }
  return *this;
}

void UdpSocket::close() {
  fd_.reset();
  boundPort_ = 0;
}

bool UdpSocket::open(uint16_t port, std::string& error) {
  close();
  // Close-on-exec from creation, so no child started meanwhile inherits it.
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    error = std::string("socket() failed: ") + std::strerror(errno);
    return false;
  }
  // Linux has no no-SIGPIPE socket option; sends pass MSG_NOSIGNAL instead.
  SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  SetInt(fd, SOL_SOCKET, SO_RCVBUF, kBufferBytes);
  SetInt(fd, SOL_SOCKET, SO_SNDBUF, kBufferBytes);
  SetInt(fd, IPPROTO_IP, IP_TOS, kExpeditedForwarding);
  SetInt(fd, IPPROTO_IPV6, IPV6_TCLASS, kExpeditedForwarding);

  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    const int cause = errno;
    ::close(fd);
    error = "bind(" + std::to_string(port) + ") failed: " + std::strerror(cause);
    return false;
  }
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  fd_.reset(fd);
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    boundPort_ = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&bound), static_cast<int>(length)).port();
  }
  return true;
}

bool UdpSocket::sendTo(const Endpoint& to, const uint8_t* data, size_t length) {
  if (!fd_.valid() || to.length < 1) return false;
  const Endpoint target = to.normalized();
  const ssize_t sent = ::sendto(fd_.get(), data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target.storage),
                                static_cast<socklen_t>(target.length));
  return sent >= 0 && static_cast<size_t>(sent) == length;
}

int UdpSocket::receive(uint8_t* buffer, size_t capacity, Endpoint& from, int timeoutMs) {
  if (!fd_.valid()) return -1;
  int wait = timeoutMs;
  for (;;) {
    sockaddr_storage sender{};
    socklen_t senderLength = sizeof(sender);
    // MSG_TRUNC reports the datagram's full size, so an oversize one shows.
    const ssize_t n =
        ::recvfrom(fd_.get(), buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n >= 0) {
      if (static_cast<size_t>(n) > capacity) continue;  // truncated: drop it whole
      from = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&sender), static_cast<int>(senderLength));
      return static_cast<int>(n);
    }
    const int cause = errno;
    if (cause == EINTR || cause == EMSGSIZE || cause == ECONNREFUSED) continue;
    if (cause != EAGAIN && cause != EWOULDBLOCK) return -1;
    if (wait < 1) return 0;
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    wait = 0;  // one call waits at most once
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    if (p.revents & POLLNVAL) return -1;
  }
}

void UdpSocket::setDontFragment(bool on) {
  if (!fd_.valid()) return;
  SetInt(fd_.get(), IPPROTO_IP, IP_MTU_DISCOVER, on ? IP_PMTUDISC_DO : IP_PMTUDISC_WANT);
  SetInt(fd_.get(), IPPROTO_IPV6, IPV6_DONTFRAG, on ? 1 : 0);
}

void UdpSocket::interrupt() {
  if (!fd_.valid() || boundPort_ == 0) return;
  Endpoint self;
  if (!Endpoint::parse("127.0.0.1", boundPort_, self)) return;
  (void)::sendto(fd_.get(), "", 0, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&self.storage),
                 static_cast<socklen_t>(self.length));
}

}  // namespace pl::stream
