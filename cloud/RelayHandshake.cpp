#include "cloud/RelayHandshake.h"

#include <cstring>
#include <string_view>

#include "foundation/Common.h"
#include "foundation/Hash.h"

namespace pl::cloud {

namespace {

constexpr std::string_view kServerLabel = "pellora-cloud v1 server";
constexpr std::string_view kClientLabel = "pellora-cloud v1 client";

}  // namespace

std::vector<uint8_t> ServerMac(const std::vector<uint8_t>& secret, const uint8_t* clientHello,
                               const uint8_t* hubPoint, const uint8_t* serverNonce) {
  uint8_t input[kServerLabel.size() + kClientHelloSize + kPointSize + kNonceSize];
  uint8_t* p = input;
  std::memcpy(p, kServerLabel.data(), kServerLabel.size());
  p += kServerLabel.size();
  std::memcpy(p, clientHello, kClientHelloSize);
  p += kClientHelloSize;
  std::memcpy(p, hubPoint, kPointSize);
  p += kPointSize;
  std::memcpy(p, serverNonce, kNonceSize);
  return pl::HmacSha256(secret, input, sizeof input);
}

std::vector<uint8_t> ClientMac(const std::vector<uint8_t>& secret, const uint8_t* clientHello,
                               const uint8_t* serverHello) {
  uint8_t input[kClientLabel.size() + kClientHelloSize + kServerHelloSize];
  uint8_t* p = input;
  std::memcpy(p, kClientLabel.data(), kClientLabel.size());
  p += kClientLabel.size();
  std::memcpy(p, clientHello, kClientHelloSize);
  p += kClientHelloSize;
  std::memcpy(p, serverHello, kServerHelloSize);
  return pl::HmacSha256(secret, input, sizeof input);
}

std::vector<uint8_t> HandshakeTicket(const std::vector<uint8_t>& secret, const uint8_t* clientNonce,
                                     const uint8_t* serverNonce) {
  std::vector<uint8_t> input;
  input.reserve(secret.size() + 2 * kNonceSize);
  input.insert(input.end(), secret.begin(), secret.end());
  input.insert(input.end(), clientNonce, clientNonce + kNonceSize);
  input.insert(input.end(), serverNonce, serverNonce + kNonceSize);
  std::vector<uint8_t> digest = pl::Sha256(input);
  pl::SecureClear(input);  // it holds the secret
  return digest;
}

}  // namespace pl::cloud
