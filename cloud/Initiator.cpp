/*
 * Runs the client half of the relay handshake in two calls that must come in order. begin checks
 * its inputs and creates an ECDH key pair. It then keeps the kind, id and secret and builds the
 * ClientHello from a fixed magic, the kind, the id, the public point and a random nonce. finish
 * relies on that kept state: it checks the hub's MAC, agrees the shared secret, derives the
 * session keys and connection id, and answers with a client MAC, then drops the key pair and
 * secret.
 */
#include "cloud/Initiator.h"

#include <cstring>

#include "foundation/Common.h"
#include "foundation/Hash.h"
#include "stream/KeySchedule.h"

namespace pl::cloud {

Initiator::~Initiator() = default;

bool Initiator::begin(Kind kind, const std::vector<uint8_t>& id, std::span<const uint8_t> secret,
                      std::vector<uint8_t>& hello, std::string& error) {
  if (id.size() != kTicketIdSize) {
    error = "the id must be 16 bytes";
    return false;
  }
  if (secret.empty()) {
    error = "no secret";
    return false;
  }
  keyPair_ = std::make_unique<pl::stream::EcdhKeyPair>();
  if (!keyPair_->generate(error)) {
    // Dropping the half-made pair keeps finish refusing to run after a failed begin.
    keyPair_.reset();
    return false;
  }
  if (keyPair_->publicPoint.size() != kPointSize) {
    keyPair_.reset();
    error = "unexpected public key size";
    return false;
  }
  kind_ = kind;
  id_ = id;
  secret_.assign(secret);
  const std::vector<uint8_t> nonce = pl::RandomBytes(kNonceSize);

  hello_.clear();
  hello_.reserve(kClientHelloSize);
  for (const char c : {'P', 'L', 'C', '1'}) hello_.push_back(static_cast<uint8_t>(c));
  hello_.push_back(kind_);
  hello_.insert(hello_.end(), id_.begin(), id_.end());
  hello_.insert(hello_.end(), keyPair_->publicPoint.begin(), keyPair_->publicPoint.end());
  hello_.insert(hello_.end(), nonce.begin(), nonce.end());
  // The caller gets a copy; hello_ stays for the MACs and the ticket in finish.
  hello = hello_;
  return true;
}

bool Initiator::finish(const uint8_t* serverHello, std::vector<uint8_t>& finish, HandshakeResult& result,
                       std::string& error) {
  // Also catches a failed begin, because begin resets the pair then.
  if (!keyPair_ || hello_.size() != kClientHelloSize || serverHello == nullptr) {
    error = "begin() was not called";
    return false;
  }
  const std::vector<uint8_t> expected =
      ServerMac(secret_.view(), hello_.data(), serverHello, serverHello + kServerNonceOffset);
  // Constant-time comparison, done before any key agreement, so a hub without the secret causes
  // nothing to be derived.
  if (!pl::ConstantTimeEquals(expected.data(), expected.size(), serverHello + kServerMacOffset, kMacSize)) {
    error = "the hub did not prove the secret";
    return false;
  }
  // The hub's public point is the first kPointSize bytes of the ServerHello.
  const std::vector<uint8_t> hubPoint(serverHello, serverHello + kPointSize);
  std::vector<uint8_t> shared;
  if (!keyPair_->agree(hubPoint, shared, error)) return false;

  std::vector<uint8_t> ticket =
      HandshakeTicket(secret_.view(), hello_.data() + kHelloNonceOffset, serverHello + kServerNonceOffset);
  result.keys = pl::stream::DeriveSessionKeys(shared, ticket, hubPoint, keyPair_->publicPoint);
  result.connId = ConnectionIdOf(ticket);
  result.kind = kind_;
  result.id = id_;
  // The intermediate secrets are wiped once the keys are derived.
  pl::SecureClear(shared);
  pl::SecureClear(ticket);

  finish = ClientMac(secret_.view(), hello_.data(), serverHello);
  // After success the key pair and secret are gone, so a second finish fails as not begun.
  keyPair_.reset();
  secret_.clear();
  return true;
}

}  // namespace pl::cloud
