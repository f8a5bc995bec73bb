// The host's own usable addresses: the direct candidates a stream peer may
// try. Reentrant, any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "stream/Endpoint.h"

namespace pl::stream {

// Addresses of interfaces that are up and not loopback, in the system's
// order, each with `port`: IPv4 in the mapped form (169.254/16 skipped),
// IPv6 with the system's scope id (fe80::/10 and ::1 skipped). Not
// de-duplicated; empty when the list cannot be read.
std::vector<Endpoint> LocalCandidates(uint16_t port);

}  // namespace pl::stream
