/*
 * Wraps one POSIX TCP descriptor, held in fd_, for connecting out, listening, accepting, reading
 * and writing. connect resolves a host and tries each IPv4 or IPv6 address in turn through
 * connectOne, which connects non-blocking so a timeout or an EndSignal can cut the wait short,
 * then puts the socket back into blocking mode. Every wait goes through PollRetrying, which
 * restarts after EINTR with the time still left. Reads report an IoResult: kDone with a byte
 * count, kWouldBlock, kClosed for end of stream or a reset, kError otherwise. Writes pass
 * MSG_NOSIGNAL, so writing to a closed peer fails instead of raising SIGPIPE.
 */
#include "cloud/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/Clock.h"
#include "foundation/EndSignal.h"
#include "stream/Endpoint.h"

namespace pl::cloud {

namespace {

// poll() that retries EINTR with the time still left (negative: no limit);
// -1 with ECANCELED once `end` (may be null) has fired.
int PollRetrying(pollfd* fds, nfds_t count, int timeoutMs, const pl::EndSignal* end = nullptr) {
  // The deadline is fixed once, so retries never stretch the total wait. With 1000 ms and an
  // interrupt after 400 ms, the next wait is 600 ms; once the deadline has passed, the wait is 0.
  const int64_t deadline = timeoutMs < 0 ? 0 : NowMs() + timeoutMs;
  int wait = timeoutMs;
  for (;;) {
    const int rc = pl::PollUnlessEnded(fds, count, wait, end);
    // Any other failure, including ECANCELED from the end signal, goes straight back to the
    // caller.
    if (rc >= 0 || errno != EINTR) return rc;
    if (timeoutMs >= 0) {
      const int64_t left = deadline - NowMs();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
  }
}

// Turns off Nagle's delay so small writes leave at once; a failure only costs latency and is
// ignored.
void SetNoDelay(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Binds `fd` to the literal `address` of `family`; 0 or the error number. A
// literal that does not parse for the family is EINVAL.
int BindLocal(int fd, int family, const std::string& address) {
  // ss is zeroed, so the port stays 0 and the kernel picks the local port; only the source address
  // is fixed.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr) != 1) return EINVAL;
    len = sizeof *sa;
  } else if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &sa->sin_addr) != 1) return EINVAL;
    len = sizeof *sa;
  } else {
    return EAFNOSUPPORT;
  }
  return ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
}

// Errors after which the listener is still good: the pending connection went
// away or the network reported a passing fault (see accept(2)).
bool IsTransientAcceptError(int error) {
  // accept treats a true result as "no connection this time" and leaves the error text empty.
  switch (error) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// One recvmsg on `fd` (-1: none) with `flags`, retrying EINTR; a reset
// connection reads as closed.
IoResult Receive(int fd, const iovec* parts, int count, int flags, size_t& received) {
  // A zero-byte recvmsg is an orderly end of stream and reads as kClosed.
  received = 0;
  if (fd < 0) return IoResult::kError;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    const ssize_t n = ::recvmsg(fd, &message, flags);
    if (n > 0) {
      received = static_cast<size_t>(n);
      return IoResult::kDone;
    }
    if (n == 0) return IoResult::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::kWouldBlock;
    if (errno == ECONNRESET) return IoResult::kClosed;
    return IoResult::kError;
  }
}

std::string ErrorText(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in buffer.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  // Falls back when no text comes back.
  return text ? std::string(text) : std::string("unknown error");
}

}  // namespace

std::string LastSocketError() { return ErrorText(errno); }

void TcpSocket::close() { fd_.reset(); }

bool TcpSocket::setBlocking(bool blocking) {
  if (!fd_.valid()) return false;
  const int flags = ::fcntl(fd_.get(), F_GETFL, 0);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted == flags) return true;
  return ::fcntl(fd_.get(), F_SETFL, wanted) == 0;
}

bool TcpSocket::connectOne(const sockaddr* address, int length, int timeoutMs, std::string& error,
                           const std::string& bindAddress, const pl::EndSignal* end) {
  // Any earlier connection is dropped first, and every failure below closes again, so a failed
  // call leaves the socket closed.
  close();
  if (address == nullptr || length <= 0) {
    error = "no usable address";
    return false;
  }
  // Close-on-exec and non-blocking from creation: no window in which a
  // concurrent fork could inherit the descriptor.
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    error = "socket: " + LastSocketError();
    return false;
  }
  fd_.reset(fd);
  // The bind must use the target's family: an IPv4 bind address for an IPv6 target fails with
  // EINVAL.
  if (!bindAddress.empty()) {
    const int bindError = BindLocal(fd, address->sa_family, bindAddress);
    if (bindError != 0) {
      error = "bind: " + ErrorText(bindError);
      close();
      return false;
    }
  }
  // An immediate success skips the wait and goes straight to blocking mode.
  if (::connect(fd, address, static_cast<socklen_t>(length)) != 0) {
    // EINTR: the connection goes on in the background, as EINPROGRESS.
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
      error = LastSocketError();
      close();
      return false;
    }
    // Writability only means the attempt finished; SO_ERROR below tells success from failure.
    pollfd p{fd, POLLOUT, 0};
    const int rc = PollRetrying(&p, 1, timeoutMs, end);
    if (rc < 0) {
      error = errno == ECANCELED ? "cancelled" : LastSocketError();
      close();
      return false;
    }
    if (rc == 0) {
      error = "connection timed out";
      close();
      return false;
    }
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      error = LastSocketError();
      close();
      return false;
    }
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
      error = LastSocketError();
      close();
      return false;
    }
    if (pending != 0) {
      error = ErrorText(pending);
      close();
      return false;
    }
  }
  // Back to blocking for sendAll and recv; tryRecv and sendSome pass MSG_DONTWAIT per call, so
  // they still never wait.
  if (!setBlocking(true)) {
    error = "ioctl: " + LastSocketError();
    close();
    return false;
  }
  SetNoDelay(fd);
  return true;
}

bool TcpSocket::connect(const std::string& host, uint16_t port, int timeoutMs, std::string& error,
                        const pl::EndSignal* end) {
  if (!pl::stream::EnsureWinsock(error)) return false;
  std::string name = host;
  // Strips the brackets of a literal such as "[::1]" so the resolver gets "::1"; a bare "[]" is
  // left alone.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
    if (list) ::freeaddrinfo(list);
    error = "cannot resolve " + host;
    return false;
  }
  bool tried = false;
  std::string lastError;
  bool connected = false;
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // If no IPv4 or IPv6 entry turns up, tried stays false and the error names the host instead.
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    tried = true;
    // Each address gets the full timeout, so three unreachable addresses with 5000 ms can take up
    // to 15000 ms in all.
    if (connectOne(entry->ai_addr, static_cast<int>(entry->ai_addrlen), timeoutMs, lastError, {}, end)) {
      connected = true;
      break;
    }
    // Once the end signal fires, no further address is tried.
    if (end != nullptr && end->fired()) break;
  }
  ::freeaddrinfo(list);
  if (connected) return true;
  // Only the last address's error is reported.
  error = tried ? lastError : "no usable address for " + host;
  return false;
}

bool TcpSocket::listen(const std::string& host, uint16_t port, std::string& error) {
  if (!pl::stream::EnsureWinsock(error)) return false;
  close();
  pl::stream::Endpoint endpoint;
  if (!pl::stream::Endpoint::parse(host, port, endpoint)) {
    error = "bad listen address " + host;
    return false;
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  const auto* six = reinterpret_cast<const sockaddr_in6*>(&endpoint.storage);
  if (six->sin6_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
    auto* four = reinterpret_cast<sockaddr_in*>(&address);
    four->sin_family = AF_INET;
    four->sin_port = six->sin6_port;
    std::memcpy(&four->sin_addr, &six->sin6_addr.s6_addr[12], 4);
    length = sizeof(sockaddr_in);
  } else {
    std::memcpy(&address, &endpoint.storage, sizeof address);
    length = static_cast<socklen_t>(endpoint.length);
  }
  // Non-blocking, so that a connection that vanishes between poll and
  // accept never blocks the accepting thread.
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    error = "socket: " + LastSocketError();
    return false;
  }
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The backlog is 4 pending connections.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) {
    error = "listen on " + host + ": " + LastSocketError();
    ::close(fd);
    return false;
  }
  fd_.reset(fd);
  return true;
}

// A timeout or a transient accept error returns false with an empty error, while a real failure
// fills it in, so callers can tell from error.empty() that the listener is still usable.
bool TcpSocket::accept(TcpSocket& into, int timeoutMs, std::string& error) {
  error.clear();
  if (!fd_.valid()) {
    error = "not listening";
    return false;
  }
  pollfd p{fd_.get(), POLLIN, 0};
  const int rc = PollRetrying(&p, 1, timeoutMs);
  if (rc == 0) return false;
  if (rc < 0) {
    error = "wait: " + LastSocketError();
    return false;
  }
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    error = "wait: " + LastSocketError();
    return false;
  }
  // No SOCK_NONBLOCK is passed, and on Linux the new descriptor does not inherit O_NONBLOCK from
  // the listener, so the accepted socket blocks.
  const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (IsTransientAcceptError(errno)) return false;
    error = "accept: " + LastSocketError();
    return false;
  }
  SetNoDelay(fd);
  // Any descriptor into held before is closed first.
  into.close();
  into.fd_.reset(fd);
  return true;
}

uint16_t TcpSocket::localPort() const {
  if (!fd_.valid()) return 0;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  // 0 also stands for a family other than IPv4 or IPv6.
  return 0;
}

std::string TcpSocket::peerAddress() const {
  if (!fd_.valid()) return "(none)";
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return "(none)";
  return pl::stream::Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&address), static_cast<int>(length))
      .toString();
}

// Returns only after every byte is written or on failure; no partial count is reported. If the
// socket is non-blocking, EAGAIN waits without a limit for room.
bool TcpSocket::sendAll(const uint8_t* data, size_t length) {
  if (!fd_.valid()) return false;
  size_t sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(fd_.get(), data + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_.get(), POLLOUT, 0};
      // POLLERR ends the loop; a hang-up alone retries the send, whose error then returns false.
      if (PollRetrying(&p, 1, -1) < 0 || (p.revents & (POLLERR | POLLNVAL))) return false;
      continue;
    }
    return false;
  }
  return true;
}

IoResult TcpSocket::sendSome(const uint8_t* data, size_t length, size_t& sent) {
  sent = 0;
  // A zero-length send makes no system call and only reports whether the socket is open.
  if (length == 0) return fd_.valid() ? IoResult::kDone : IoResult::kError;
  const iovec part{const_cast<uint8_t*>(data), length};
  return sendSomeFrom(&part, 1, sent);
}

IoResult TcpSocket::recv(uint8_t* buffer, size_t capacity, size_t& received) {
  received = 0;
  // Blocks until data arrives when the socket is in blocking mode, which connectOne leaves it in.
  if (capacity == 0) return fd_.valid() ? IoResult::kDone : IoResult::kError;
  const iovec part{buffer, capacity};
  return Receive(fd_.get(), &part, 1, 0, received);
}

IoResult TcpSocket::tryRecv(uint8_t* buffer, size_t capacity, size_t& received) {
  const iovec part{buffer, capacity};
  return tryRecvInto(&part, 1, received);
}

IoResult TcpSocket::tryRecvInto(const iovec* parts, int count, size_t& received) {
  // MSG_DONTWAIT makes this call non-blocking whatever mode the descriptor is in.
  return Receive(fd_.get(), parts, count, MSG_DONTWAIT, received);
}

IoResult TcpSocket::sendSomeFrom(const iovec* parts, int count, size_t& sent) {
  sent = 0;
  if (!fd_.valid()) return IoResult::kError;
  if (count <= 0) return IoResult::kDone;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    const ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    // kDone may cover fewer bytes than offered, even 0; the caller must send the rest later.
    if (n >= 0) {
      sent = static_cast<size_t>(n);
      return IoResult::kDone;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::kWouldBlock;
    return IoResult::kError;
  }
}

// 1 when readable, 0 on timeout, -1 with errno set otherwise; errno is ECANCELED once the end
// signal has fired.
int TcpSocket::waitReadable(int timeoutMs, const pl::EndSignal* end) {
  if (!fd_.valid()) {
    errno = EBADF;
    return -1;
  }
  pollfd p{fd_.get(), POLLIN, 0};
  const int rc = PollRetrying(&p, 1, timeoutMs, end);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  return 1;
}

// Waits on up to eight sockets at once, with no end signal; null or closed entries are skipped.
// ready is cleared before the count check, so it is all false even when more than eight sockets
// return -1.
int TcpSocket::waitReadable(TcpSocket* const* sockets, size_t count, int timeoutMs, bool* ready) {
  if (count == 0) return -1;
  for (size_t i = 0; i < count; ++i) ready[i] = false;
  if (count > 8) return -1;
  pollfd fds[8];
  bool any = false;
  for (size_t i = 0; i < count; ++i) {
    const int fd = sockets[i] ? sockets[i]->fd_.get() : -1;
    // A negative descriptor makes poll ignore the entry.
    fds[i] = pollfd{fd, POLLIN, 0};
    if (fd >= 0) any = true;
  }
  if (!any) return -1;
  const int rc = PollRetrying(fds, count, timeoutMs);
  if (rc <= 0) return rc;
  int marked = 0;
  for (size_t i = 0; i < count; ++i) {
    // Any event marks a socket ready, hang-up and error included, so the following read reports
    // the state.
    if (fds[i].fd >= 0 && fds[i].revents != 0) {
      ready[i] = true;
      ++marked;
    }
  }
  return marked;
}

void TcpSocket::shutdownBoth() {
  // Ends both directions but keeps the descriptor, which stays owned by fd_ until close.
  if (fd_.valid()) (void)::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace pl::cloud
