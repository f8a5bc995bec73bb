// The socket-address value of the transports: empty, or one IPv6 socket
// address, with IPv4 always held in its IPv4-mapped form (::ffff:a.b.c.d) so
// that one dual-stack socket reaches both families and comparisons need no
// family case. Text is parsed from numeric literals only; names go through
// resolve. A plain value (no heap memory); reentrant, any thread.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pl::stream {

struct Endpoint {
  sockaddr_storage storage{};
  int length = 0;  // meaningful bytes of storage; 0 = empty

  bool empty() const { return length <= 0; }
  // Host-order port for AF_INET6 or AF_INET; 0 otherwise (also when empty).
  uint16_t port() const;
  // "a.b.c.d:port" for IPv4 (mapped or plain), "[v6]:port" for other IPv6
  // (no scope id), "(none)" for anything else.
  std::string toString() const;
  // ::1, or a mapped address in 127.0.0.0/8.
  bool isLoopback() const;
  // A plain AF_INET address turned into the mapped form; others unchanged.
  Endpoint normalized() const;

  // From a system address; empty for a null address or a length outside
  // 1..128. AF_INET becomes the mapped form.
  static Endpoint fromSockaddr(const sockaddr* address, int length);
  // "[v6]:port", "[v6]", "a.b.c.d:port", "a.b.c.d", or a bare IPv6 literal;
  // the port is 1 to 5 digits with value 1..65535, `defaultPort` when
  // absent. No name lookup, no zone suffix. `out` is written only on success.
  static bool parse(std::string_view text, uint16_t defaultPort, Endpoint& out);
  // A literal (keeping its own port), else the resolver's UDP addresses in
  // its order without duplicates; empty on failure. Blocks in getaddrinfo.
  static std::vector<Endpoint> resolve(const std::string& host, uint16_t port);
  // The endpoints of an address list in order, without duplicates.
  static std::vector<Endpoint> fromAddrinfo(const addrinfo* list);
};

// Same address after normalisation: the port and the 16 address bytes (and
// for non-mapped IPv6 the scope id); flow information is ignored. Two empty
// endpoints are equal.
bool operator==(const Endpoint& a, const Endpoint& b);

// Socket-library start-up hook; nothing to do on this platform: true.
bool EnsureWinsock(std::string& error);

}  // namespace pl::stream
