/*
 * Converts between socket addresses, numeric text and resolver results, storing IPv4 as an
 * IPv4-mapped sockaddr_in6. MappedFrom builds that form and IsMapped recognises it by its
 * twelve-byte prefix. normalized, fromSockaddr, parse and equality all pass through these helpers,
 * so an IPv4 address compares equal whichever form it arrived in. resolve tries parse first and
 * otherwise asks getaddrinfo, whose list fromAddrinfo turns into endpoints without duplicates.
 */
#include "stream/Endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "foundation/Port.h"

namespace pl::stream {

namespace {

bool IsMapped(const in6_addr& a) {
  // Bytes 0..9 zero and bytes 10 and 11 0xFF; the last four bytes then hold the IPv4 address.
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.s6_addr, kPrefix, sizeof(kPrefix)) == 0;
}

Endpoint MappedFrom(const in_addr& v4, uint16_t portNetworkOrder) {
  // e starts zeroed, so the first ten address bytes, the flow information and the scope id are
  // already zero.
  Endpoint e;
  auto* sa = reinterpret_cast<sockaddr_in6*>(&e.storage);
  sa->sin6_family = AF_INET6;
  // The port is stored as given, already in network order.
  sa->sin6_port = portNetworkOrder;
  sa->sin6_addr.s6_addr[10] = 0xFF;
  sa->sin6_addr.s6_addr[11] = 0xFF;
  std::memcpy(&sa->sin6_addr.s6_addr[12], &v4, 4);
  e.length = sizeof(sockaddr_in6);
  return e;
}

}  // namespace

uint16_t Endpoint::port() const {
  // An empty endpoint gives 0 without reading storage.
  if (length <= 0) return 0;
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  return 0;
}

std::string Endpoint::toString() const {
  char address[INET6_ADDRSTRLEN] = {};
  // Room for the longest case: 45 address characters, two brackets, a colon, five port digits and
  // a NUL, 54 bytes.
  char text[62];
  if (length > 0 && storage.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (IsMapped(sa->sin6_addr)) {
      inet_ntop(AF_INET, &sa->sin6_addr.s6_addr[12], address, sizeof(address));
      std::snprintf(text, sizeof(text), "%s:%u", address, static_cast<unsigned>(port()));
    } else {
      inet_ntop(AF_INET6, &sa->sin6_addr, address, sizeof(address));
      std::snprintf(text, sizeof(text), "[%s]:%u", address, static_cast<unsigned>(port()));
    }
    return text;
  }
  // The fields are public, so a plain AF_INET value can still occur; it prints like a mapped one.
  if (length > 0 && storage.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, address, sizeof(address));
    std::snprintf(text, sizeof(text), "%s:%u", address, static_cast<unsigned>(port()));
    return text;
  }
  return "(none)";
}

Endpoint Endpoint::normalized() const {
  if (length > 0 && storage.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&storage);
    // sin_port is already in network order and passes straight through.
    return MappedFrom(sa->sin_addr, sa->sin_port);
  }
  return *this;
}

bool Endpoint::isLoopback() const {
  const Endpoint e = normalized();
  // After normalisation a usable address is AF_INET6; an empty endpoint or any other family is not
  // loopback.
  if (e.length <= 0 || e.storage.ss_family != AF_INET6) return false;
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(&e.storage);
  if (IsMapped(sa->sin6_addr)) return sa->sin6_addr.s6_addr[12] == 127;
  // Native IPv6: only ::1 counts.
  return IN6_IS_ADDR_LOOPBACK(&sa->sin6_addr);
}

Endpoint Endpoint::fromSockaddr(const sockaddr* address, int length) {
  Endpoint e;
  // Lengths above sizeof(sockaddr_storage) are refused, so the copy cannot run past storage.
  if (address == nullptr || length <= 0 || length > static_cast<int>(sizeof(sockaddr_storage))) return e;
  std::memcpy(&e.storage, address, static_cast<size_t>(length));
  e.length = length;
  // The storage beyond `length` is zero, so a short address reads as zeros.
  return e.normalized();
}

bool operator==(const Endpoint& a, const Endpoint& b) {
  const Endpoint x = a.normalized();
  const Endpoint y = b.normalized();
  // Both sides are compared in normalised form; an IPv6 side never equals a non-IPv6 side.
  const bool x6 = x.length > 0 && x.storage.ss_family == AF_INET6;
  const bool y6 = y.length > 0 && y.storage.ss_family == AF_INET6;
  if (x6 != y6) return false;
  if (!x6) {
    // Neither side is IPv6: different families are unequal, and otherwise only two empty endpoints
    // are equal, so two non-empty values of another family never compare equal.
    if (x.length > 0 && y.length > 0 && x.storage.ss_family != y.storage.ss_family) return false;
    return x.length == 0 && y.length == 0;
  }
  const auto* p = reinterpret_cast<const sockaddr_in6*>(&x.storage);
  const auto* q = reinterpret_cast<const sockaddr_in6*>(&y.storage);
  if (p->sin6_port != q->sin6_port) return false;
  if (std::memcmp(&p->sin6_addr, &q->sin6_addr, sizeof(in6_addr)) != 0) return false;
  // The scope id counts only for native IPv6; a mapped address ignores it.
  if (IsMapped(p->sin6_addr)) return true;
  return p->sin6_scope_id == q->sin6_scope_id;
}

bool Endpoint::parse(std::string_view text, uint16_t defaultPort, Endpoint& out) {
  if (text.empty()) return false;
  std::string_view host;
  uint16_t port = defaultPort;
  // Bracketed form: the host lies between '[' and the first ']', and anything after ']' must be
  // ':' followed by a port, so "[::1]x" fails.
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':' || !ParsePort(text.substr(close + 2), port)) return false;
    }
  } else {
    const size_t colon = text.find(':');
    // Exactly one colon means host:port. No colon, or several as in "::1", means the whole text is
    // the host and defaultPort applies.
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
      host = text.substr(0, colon);
      if (!ParsePort(text.substr(colon + 1), port)) return false;
    } else {
      host = text;
    }
  }
  // A NUL would end the text early for inet_pton, which would then accept
  // the literal before it.
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN || host.find('\0') != std::string_view::npos) return false;
  // The size check above leaves room in this buffer for the terminator.
  char buffer[INET6_ADDRSTRLEN];
  std::memcpy(buffer, host.data(), host.size());
  buffer[host.size()] = '\0';
  in_addr v4{};
  // IPv4 is tried first, so a dotted literal is stored in mapped form.
  if (inet_pton(AF_INET, buffer, &v4) == 1) {
    out = MappedFrom(v4, htons(port));
    return true;
  }
  in6_addr v6{};
  // The scope id stays zero, as a zone suffix makes inet_pton fail.
  if (inet_pton(AF_INET6, buffer, &v6) == 1) {
    Endpoint e;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&e.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    sa->sin6_addr = v6;
    e.length = sizeof(sockaddr_in6);
    out = e;
    return true;
  }
  return false;
}

std::vector<Endpoint> Endpoint::fromAddrinfo(const addrinfo* list) {
  std::vector<Endpoint> result;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // fromSockaddr normalises, so an IPv4 entry and its mapped IPv6 twin in the same list collapse
    // into one.
    const Endpoint e = fromSockaddr(ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    if (e.empty()) continue;
    bool seen = false;
    for (const Endpoint& known : result) {
      if (known == e) {
        seen = true;
        break;
      }
    }
    if (!seen) result.push_back(e);
  }
  return result;
}

std::vector<Endpoint> Endpoint::resolve(const std::string& host, uint16_t port) {
  Endpoint literal;
  if (parse(host, port, literal)) return {literal};
  // The resolver would look up only the name before a NUL.
  if (host.find('\0') != std::string::npos) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking only for UDP datagram sockets lists each address once rather than once per socket type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // On failure or an empty list nothing was allocated, so the early return frees nothing.
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) return {};
  std::vector<Endpoint> result = fromAddrinfo(list);
  freeaddrinfo(list);
  return result;
}

// Always true; `error` is never written.
bool EnsureWinsock(std::string& /*error*/) { return true; }

}  // namespace pl::stream
