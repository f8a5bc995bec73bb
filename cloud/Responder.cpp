/*
 * Runs the hub's half of the relay handshake on one object: respond first, then verifyFinish.
 * respond checks the ClientHello header, makes a fresh ECDH key pair, agrees a shared value with
 * the client's point and builds the ServerHello from the hub point, a random nonce and the server
 * MAC. It then derives the session keys from the shared value and the handshake ticket. Both
 * hellos, a copy of the secret and the result stay in members, because verifyFinish needs them to
 * compute the expected client MAC before it hands the result over. parseClientHello is static, so
 * it can be used before any secret is known.
 */
#include "cloud/Responder.h"

#include <cstring>

#include "foundation/Common.h"
#include "foundation/Hash.h"
#include "stream/EcdhKeyPair.h"
#include "stream/KeySchedule.h"

namespace pl::cloud {

namespace {

// Accepts only the magic followed by a kind from 1 to 3.
bool HeaderOk(const uint8_t* hello) {
  return std::memcmp(hello, "PLC1", 4) == 0 && hello[kHelloKindOffset] >= 1 && hello[kHelloKindOffset] <= 3;
}

}  // namespace

// The session keys are cleared explicitly; secret_ is a SecretBytes member.
Responder::~Responder() {
  result_.keys.clear();
}

bool Responder::parseClientHello(const uint8_t* data, size_t length, Kind& kind, std::vector<uint8_t>& id) {
  // The length check is what keeps HeaderOk and the 16-byte id copy inside the caller's buffer.
  if (data == nullptr || length < kClientHelloSize || !HeaderOk(data)) return false;
  kind = data[kHelloKindOffset];
  id.assign(data + kHelloIdOffset, data + kHelloIdOffset + kTicketIdSize);
  return true;
}

bool Responder::respond(const uint8_t* clientHello, std::span<const uint8_t> secret,
                        std::vector<uint8_t>& serverHello, std::string& error) {
  // No length is passed in: the caller must supply at least 102 readable bytes at clientHello,
  // since the point, nonce and MAC input are read from fixed offsets.
  if (clientHello == nullptr || !HeaderOk(clientHello)) {
    error = "malformed ClientHello";
    return false;
  }
  if (secret.empty()) {
    error = "no secret";
    return false;
  }
  pl::stream::EcdhKeyPair keyPair;
  if (!keyPair.generate(error)) return false;
  if (keyPair.publicPoint.size() != kPointSize) {
    error = "unexpected public key size";
    return false;
  }
  const std::vector<uint8_t> clientPoint(clientHello + kHelloPointOffset,
                                         clientHello + kHelloPointOffset + kPointSize);
  std::vector<uint8_t> shared;
  if (!keyPair.agree(clientPoint, shared, error)) return false;

  const std::vector<uint8_t> nonce = pl::RandomBytes(kNonceSize);
  const std::vector<uint8_t> mac = ServerMac(secret, clientHello, keyPair.publicPoint.data(), nonce.data());
  // Cleared first, so a second respond replaces the stored ServerHello instead of appending to it.
  serverHello_.clear();
  serverHello_.reserve(kServerHelloSize);
  serverHello_.insert(serverHello_.end(), keyPair.publicPoint.begin(), keyPair.publicPoint.end());
  serverHello_.insert(serverHello_.end(), nonce.begin(), nonce.end());
  serverHello_.insert(serverHello_.end(), mac.begin(), mac.end());
  serverHello = serverHello_;
  clientHello_.assign(clientHello, clientHello + kClientHelloSize);
  // Kept so that verifyFinish can recompute ClientMac without the caller passing the secret again.
  secret_.assign(secret);

  std::vector<uint8_t> ticket = HandshakeTicket(secret_.view(), clientHello + kHelloNonceOffset, nonce.data());
  // Hub point before client point, since the hub is the host side of the keys.
  result_.keys = pl::stream::DeriveSessionKeys(shared, ticket, keyPair.publicPoint, clientPoint);
  result_.connId = ConnectionIdOf(ticket);
  result_.kind = clientHello[kHelloKindOffset];
  result_.id.assign(clientHello + kHelloIdOffset, clientHello + kHelloIdOffset + kTicketIdSize);
  // The shared value and ticket are wiped once the keys, id and kind are derived from them.
  pl::SecureClear(shared);
  pl::SecureClear(ticket);
  return true;
}

bool Responder::verifyFinish(const uint8_t* finish, HandshakeResult& result) const {
  // Before a successful respond both stored hellos are empty, so the finish is rejected.
  if (finish == nullptr || clientHello_.size() != kClientHelloSize || serverHello_.size() != kServerHelloSize)
    return false;
  const std::vector<uint8_t> expected = ClientMac(secret_.view(), clientHello_.data(), serverHello_.data());
  // Compares the 32 expected bytes with the 32 at finish; the time taken does not depend on where
  // they differ.
  if (!pl::ConstantTimeEquals(expected.data(), expected.size(), finish, kClientFinishSize)) return false;
  result.keys = result_.keys;
  result.connId = result_.connId;
  result.kind = result_.kind;
  result.id = result_.id;
  return true;
}

}  // namespace pl::cloud
