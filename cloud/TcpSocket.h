// A small TCP socket of the cloud tunnel: listening on a literal address,
// accepting, connecting with a bounded connect time, and moving bytes.
// Owns one descriptor (close-on-exec from creation) and closes it when
// destroyed; move-only.
// Not locked: one thread owns each socket. Another thread may call
// shutdownBoth to wake the owner, as long as the owner's mutex keeps the
// descriptor from being closed meanwhile.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/UniqueFd.h"

namespace pl::cloud {

// The system's text for the current errno.
std::string LastSocketError();

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket() = default;
  TcpSocket(TcpSocket&& other) noexcept = default;
  TcpSocket& operator=(TcpSocket&& other) noexcept = default;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Closes the descriptor if one is held; the socket holds -1 afterwards.
  void close();
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Sets or clears O_NONBLOCK, keeping the other flags.
  bool setBlocking(bool blocking);

  // Connects to one address within timeoutMs (negative: no limit), from the
  // local literal `bindAddress` when one is given (one of another family
  // than the address fails with "bind: Invalid argument"). The connected
  // socket is blocking, with TCP_NODELAY. On failure the socket holds no
  // descriptor and `error` the system's text.
  bool connectOne(const sockaddr* address, int length, int timeoutMs, std::string& error,
                  const std::string& bindAddress = {});
  // Resolves host (a bracketed IPv6 literal loses its brackets) and connects
  // to the first address that accepts, each within timeoutMs.
  bool connect(const std::string& host, uint16_t port, int timeoutMs, std::string& error);
  // Binds a non-blocking listener to a literal address; port 0 picks an
  // ephemeral port.
  bool listen(const std::string& host, uint16_t port, std::string& error);
  // Waits up to timeoutMs for one connection and accepts it into `into`
  // (blocking, close-on-exec, TCP_NODELAY). False with an empty error means
  // nothing was there to accept yet, which includes connections that went
  // away before they were accepted and other transient network errors.
  bool accept(TcpSocket& into, int timeoutMs, std::string& error);

  // The bound local port; 0 without a descriptor or when unknown.
  uint16_t localPort() const;
  // The peer's address as "a.b.c.d:p" or "[v6]:p"; "(none)" when unknown.
  std::string peerAddress() const;

  // Sends every byte (MSG_NOSIGNAL). On a non-blocking socket it waits for
  // room in the send buffer. An empty buffer is true at once.
  bool sendAll(const uint8_t* data, size_t length);
  // One send without waiting for all of it (MSG_NOSIGNAL): the bytes taken,
  // 0 when the buffer is full (non-blocking socket), -1 on error.
  long sendSome(const uint8_t* data, size_t length);
  // One read: the byte count, 0 when the peer closed or reset the
  // connection, -1 on error or without a descriptor. On a non-blocking
  // socket with nothing to read: -1 with errno EAGAIN.
  int recv(uint8_t* buffer, size_t capacity);
  // One read that never waits: the byte count, 0 when the peer closed or
  // reset the connection, -1 on error, -2 when nothing is there yet.
  int tryRecv(uint8_t* buffer, size_t capacity);

  // One read that never waits, scattered over `count` buffers (as readv):
  // the byte count, 0 when the peer closed or reset the connection, -1 on
  // error, -2 when nothing is there yet.
  long tryRecvInto(const iovec* parts, int count);
  // One send that never waits, gathered from `count` buffers (as writev,
  // MSG_NOSIGNAL): the bytes taken, 0 when the send buffer is full, -1 on
  // error.
  long sendSomeFrom(const iovec* parts, int count);

  // 1 readable (or closed by the peer), 0 timeout, -1 error or no descriptor.
  int waitReadable(int timeoutMs);
  // Waits on up to eight sockets at once; sets ready[i] for each socket that
  // reported an event and returns how many did, 0 on timeout, -1 on error,
  // more than eight sockets or no socket with a descriptor.
  static int waitReadable(TcpSocket* const* sockets, size_t count, int timeoutMs, bool* ready);

  // Shuts down both directions (waking a thread blocked on the socket); the
  // descriptor stays open.
  void shutdownBoth();

 private:
  UniqueFd fd_;
};

}  // namespace pl::cloud
