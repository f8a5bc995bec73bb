// The connecting side of the relay handshake: begin() builds the ClientHello,
// finish() checks the hub's ServerHello and builds the ClientFinish.
// Owned by one connection for one handshake; holds a copy of the ticket's
// secret between begin and finish and wipes it after a successful finish and
// on destruction. Single-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cloud/RelayHandshake.h"
#include "foundation/Secret.h"
#include "stream/EcdhKeyPair.h"

namespace pl::cloud {

class Initiator {
 public:
  Initiator() = default;
  ~Initiator();
  Initiator(const Initiator&) = delete;
  Initiator& operator=(const Initiator&) = delete;

  // Prepares a handshake; `hello` receives the 102-byte ClientHello. False
  // with "the id must be 16 bytes", "no secret", "unexpected public key
  // size" or the key pair's text.
  bool begin(Kind kind, const std::vector<uint8_t>& id, std::span<const uint8_t> secret,
             std::vector<uint8_t>& hello, std::string& error);

  // Checks the 113 bytes at serverHello, fills `result` and gives the
  // 32-byte ClientFinish. False with "begin() was not called", "the hub did
  // not prove the secret" (nothing derived) or the agreement's text.
  bool finish(const uint8_t* serverHello, std::vector<uint8_t>& finish, HandshakeResult& result,
              std::string& error);

 private:
  Kind kind_ = 1;
  std::vector<uint8_t> id_;
  pl::SecretBytes secret_;
  std::vector<uint8_t> hello_;
  std::unique_ptr<pl::stream::EcdhKeyPair> keyPair_;
};

}  // namespace pl::cloud
