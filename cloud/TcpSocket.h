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

namespace pl {
class EndSignal;
}  // namespace pl

namespace pl::cloud {

// The system's text for the current errno.
std::string LastSocketError();

// What one read or send that never waits did.
enum class IoResult {
  kDone,        // bytes moved; their count is in the out-parameter
  kWouldBlock,  // nothing to read yet, or no room in the send buffer
  kClosed,      // the peer closed or reset the connection (reads)
  kError,       // any other failure, or no descriptor
};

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
  // descriptor and `error` the system's text, or "cancelled" when `end`
  // (may be null) fired during the wait.
  bool connectOne(const sockaddr* address, int length, int timeoutMs, std::string& error,
                  const std::string& bindAddress = {}, const pl::EndSignal* end = nullptr);
  // Resolves host (a bracketed IPv6 literal loses its brackets) and connects
  // to the first address that accepts, each within timeoutMs; no further
  // address is tried once `end` (may be null) has fired.
  bool connect(const std::string& host, uint16_t port, int timeoutMs, std::string& error,
               const pl::EndSignal* end = nullptr);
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
  // One send without waiting for all of it (MSG_NOSIGNAL); `sent` gets the
  // bytes taken. kWouldBlock when the send buffer is full, kDone for an
  // empty buffer.
  IoResult sendSome(const uint8_t* data, size_t length, size_t& sent);
  // One read, waiting on a blocking socket; `received` gets the byte count.
  // kClosed when the peer closed or reset the connection; kWouldBlock only
  // on a non-blocking socket with nothing to read. An empty buffer is kDone.
  IoResult recv(uint8_t* buffer, size_t capacity, size_t& received);
  // One read that never waits; `received` gets the byte count (kDone
  // always brings at least one byte into a buffer that has room).
  IoResult tryRecv(uint8_t* buffer, size_t capacity, size_t& received);

  // One read that never waits, scattered over `count` buffers (as readv).
  IoResult tryRecvInto(const iovec* parts, int count, size_t& received);
  // One send that never waits, gathered from `count` buffers (as writev,
  // MSG_NOSIGNAL); `sent` gets the bytes taken. kWouldBlock when the send
  // buffer is full, kDone when there is nothing to send.
  IoResult sendSomeFrom(const iovec* parts, int count, size_t& sent);

  // 1 readable (or closed by the peer), 0 timeout, -1 error or no
  // descriptor; -1 with errno ECANCELED once `end` (may be null) has fired.
  int waitReadable(int timeoutMs, const pl::EndSignal* end = nullptr);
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
