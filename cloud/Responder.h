// The hub side of the relay handshake: reads the ClientHello, answers with a
// ServerHello and checks the ClientFinish. The client program never calls
// it; the test relay hub does.
// Owned by one hub connection; keeps a copy of the secret and the derived
// result until destroyed, and wipes both then. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cloud/RelayHandshake.h"
#include "foundation/Secret.h"

namespace pl::cloud {

class Responder {
 public:
  Responder() = default;
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // The kind and ticket id of a received ClientHello, so the hub can look up
  // the secret. False for fewer than 102 bytes, a magic other than "PLC1" or
  // a kind outside 1..3; bytes beyond 102 are not examined.
  static bool parseClientHello(const uint8_t* data, size_t length, Kind& kind, std::vector<uint8_t>& id);

  // Answers the 102 bytes at clientHello with a 113-byte ServerHello. False
  // with "malformed ClientHello", "no secret", "unexpected public key size"
  // or the key pair's texts.
  bool respond(const uint8_t* clientHello, std::span<const uint8_t> secret,
               std::vector<uint8_t>& serverHello, std::string& error);

  // Checks the 32 bytes at finish in constant time; on success copies the
  // handshake's result out. `result` is untouched on failure.
  bool verifyFinish(const uint8_t* finish, HandshakeResult& result) const;

 private:
  pl::SecretBytes secret_;
  std::vector<uint8_t> clientHello_;
  std::vector<uint8_t> serverHello_;
  HandshakeResult result_;
};

}  // namespace pl::cloud
