/*
 * Walks the system's interface address list once and turns each usable IPv4 or IPv6 address into
 * an endpoint carrying the given port, freeing the list before it returns.
 */
#include "stream/LocalCandidates.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace pl::stream {

std::vector<Endpoint> LocalCandidates(uint16_t port) {
  std::vector<Endpoint> result;
  ifaddrs* list = nullptr;
  // When getifaddrs fails nothing was allocated, so returning here needs no freeifaddrs.
  if (getifaddrs(&list) != 0) return result;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An entry may have no address, for example an interface that has none configured.
    if (entry->ifa_addr == nullptr) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (entry->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 address;
      // The address is copied out so that setting the port does not write into the system's list.
      std::memcpy(&address, entry->ifa_addr, sizeof(address));
      if (IN6_IS_ADDR_LINKLOCAL(&address.sin6_addr) || IN6_IS_ADDR_LOOPBACK(&address.sin6_addr)) continue;
      address.sin6_port = htons(port);
      result.push_back(Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    } else if (entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in address;
      std::memcpy(&address, entry->ifa_addr, sizeof(address));
      const uint32_t host = ntohl(address.sin_addr.s_addr);
      if ((host >> 16) == 0xA9FE) continue;  // 169.254.0.0/16
      address.sin_port = htons(port);
      result.push_back(Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    }
  }
  freeifaddrs(list);
  return result;
}

}  // namespace pl::stream
