// The "tunnel" object of a gate's grant: which relay hub to reach and the
// ticket id and secret that the hub also knows.
// A move-only value owned by whoever parsed it; the secret wipes itself.
// Not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Secret.h"

namespace pl::json {
class Value;
}

namespace pl::cloud {

struct TunnelTicket {
  std::vector<uint8_t> id;      // 16 bytes
  pl::SecretBytes secret;       // 32 bytes
  std::string host;             // relay hub host name or address
  uint16_t port = 0;            // 443 when the grant names none
  int64_t expiresAt = 0;        // Unix seconds; 0 when absent

  // Wipes the secret and empties every field.
  void clear();
};

// Reads the "tunnel" object of a grant. "id" and "secret" are hexadecimal
// (exactly twice their byte count) or else Base64url; "port" is a number or
// decimal text in 1..65535 (443 when absent); "expiresAt" is 0 when absent.
// False, with the ticket cleared, unless every field is valid.
bool ParseTunnelTicket(const pl::json::Value& tunnel, TunnelTicket& ticket);

}  // namespace pl::cloud
