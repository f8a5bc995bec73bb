// A hub address on 127.0.0.1 that never answers a connect, for tests of
// connects that only their caller can end: a listener with a backlog of 0
// whose accept queue holds one connection that is never accepted. The kernel
// drops every further SYN, so the connecting side hears nothing and retries
// until its own limit.
// Owned by the test; the listener and the queued connection close with it.
// Not locked: one thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "cloud/TcpSocket.h"
#include "foundation/UniqueFd.h"

namespace pl::test {

class Blackhole {
 public:
  Blackhole() = default;
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;

  // Listens and fills the accept queue. False with `error` when either
  // fails. Whether the kernel then drops SYNs is for the test to check.
  bool start(std::string& error) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!listener_.valid()) {
      error = "socket: " + pl::cloud::LastSocketError();
      return false;
    }
    address_ = sockaddr_in{};
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    if (::bind(listener_.get(), address(), sizeof address_) != 0 || ::listen(listener_.get(), 0) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
      error = "listen: " + pl::cloud::LastSocketError();
      return false;
    }
    if (!queued_.connectOne(address(), addressLength(), 10000, error)) {
      error = "filling the accept queue: " + error;
      return false;
    }
    // The queue is full once the listener holds the connection, which can
    // be a moment after the connecting side is done.
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      error = "the queued connection never reached the accept queue";
      return false;
    }
    return true;
  }

  uint16_t port() const { return ntohs(address_.sin_port); }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  int addressLength() const { return static_cast<int>(sizeof address_); }

 private:
  pl::UniqueFd listener_;
  sockaddr_in address_{};
  pl::cloud::TcpSocket queued_;
};

}  // namespace pl::test
