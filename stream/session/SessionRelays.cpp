// The session's side of the relays: the relay timers while connecting and
// the relays' answers, ahead of every received datagram.
#include "stream/session/SessionCore.h"

namespace pl::stream {

bool SessionCore::handleRelayPacket(const uint8_t* data, size_t size, const Endpoint& from, int64_t now) {
  return relays_.handleRelayPacket(data, size, from, now);
}

void SessionCore::runRelayTimers(int64_t now) {
  relays_.runRelayTimers(now, startUs_, [&](const Endpoint& to, const uint8_t* data, size_t size) {
    rawSend(to, data, size, now);
  });
}

}  // namespace pl::stream
