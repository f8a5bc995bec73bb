// The relay handshake's shared pieces: message sizes, the peer kind, the
// result both roles yield, and the MAC and ticket functions.
//
// ClientHello (102 bytes): "PLC1", kind, 16-byte ticket id, the client's
// 65-byte P-256 point, 16-byte client nonce. ServerHello (113 bytes): the
// hub's point, 16-byte server nonce, server MAC. ClientFinish (32 bytes):
// the client MAC. Both MACs are HMAC-SHA-256 under the ticket's secret.
//
// Pure functions and plain values; reentrant, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stream/SessionKeys.h"

namespace pl::cloud {

// The kind of the connecting peer: 1, 2 or 3 are accepted by the hub; the
// tunnel client sends 2. The handshake only carries it.
using Kind = uint8_t;
inline constexpr Kind kKindTunnelClient = 2;

inline constexpr size_t kClientHelloSize = 102;
inline constexpr size_t kServerHelloSize = 113;
inline constexpr size_t kClientFinishSize = 32;
inline constexpr size_t kTicketIdSize = 16;
inline constexpr size_t kPointSize = 65;
inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kMacSize = 32;

// Offsets inside the ClientHello and ServerHello.
inline constexpr size_t kHelloKindOffset = 4;
inline constexpr size_t kHelloIdOffset = 5;
inline constexpr size_t kHelloPointOffset = 21;
inline constexpr size_t kHelloNonceOffset = 86;
inline constexpr size_t kServerNonceOffset = 65;
inline constexpr size_t kServerMacOffset = 81;

// What a finished handshake yields, alike on both sides. `keys` wipe
// themselves when the result is destroyed.
struct HandshakeResult {
  pl::stream::SessionKeys keys;  // hub is the host side, client the viewer side
  uint32_t connId = 0;           // handshake ticket bytes 0..3, little-endian
  Kind kind = 1;
  std::vector<uint8_t> id;  // the 16-byte ticket id
};

// HMAC-SHA-256(secret, "pellora-cloud v1 server" || ClientHello(102) ||
// hub point(65) || server nonce(16)).
std::vector<uint8_t> ServerMac(std::span<const uint8_t> secret, const uint8_t* clientHello,
                               const uint8_t* hubPoint, const uint8_t* serverNonce);
// HMAC-SHA-256(secret, "pellora-cloud v1 client" || ClientHello(102) ||
// ServerHello(113)).
std::vector<uint8_t> ClientMac(std::span<const uint8_t> secret, const uint8_t* clientHello,
                               const uint8_t* serverHello);
// SHA-256(secret || client nonce(16) || server nonce(16)).
std::vector<uint8_t> HandshakeTicket(std::span<const uint8_t> secret, const uint8_t* clientNonce,
                                     const uint8_t* serverNonce);

// The connection id: the handshake ticket's first four bytes, little-endian.
uint32_t ConnectionIdOf(const std::vector<uint8_t>& ticket);

}  // namespace pl::cloud
