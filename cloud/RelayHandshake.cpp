/*
 * Builds the relay handshake's two MACs, its ticket and its connection id from raw message bytes.
 * ServerMac and ClientMac both go through LabelledMac, which joins a role label and fixed-size
 * slices of the messages into one stack buffer and takes HMAC-SHA-256 of it under the secret. The
 * two labels differ, so the server's and the client's MAC inputs never start alike.
 * HandshakeTicket hashes the secret with both nonces, and ConnectionIdOf reads the first four
 * bytes of that hash.
 */
#include "cloud/RelayHandshake.h"

#include <cstring>
#include <initializer_list>
#include <string_view>

#include "foundation/Common.h"
#include "foundation/Hash.h"

namespace pl::cloud {

namespace {

constexpr std::string_view kServerLabel = "pellora-cloud v1 server";
constexpr std::string_view kClientLabel = "pellora-cloud v1 client";

// The longest MAC input: the client label, the ClientHello and the
// ServerHello.
constexpr size_t kMaxMacInput = kClientLabel.size() + kClientHelloSize + kServerHelloSize;

// Both labels are 23 bytes, so the client input is 23 + 102 + 113 = 238 bytes and the server input
// 23 + 102 + 65 + 16 = 206; this keeps the server side inside the same buffer.
static_assert(kServerLabel.size() + kClientHelloSize + kPointSize + kNonceSize <= kMaxMacInput);

struct Part {
  const uint8_t* data;
  size_t size;
};

// HMAC-SHA-256 under the secret over the label and the parts, joined.
std::vector<uint8_t> LabelledMac(std::span<const uint8_t> secret, std::string_view label,
                                 std::initializer_list<Part> parts) {
  // Fixed stack buffer: the label plus all parts must fit in kMaxMacInput bytes, which the two
  // callers' fixed sizes guarantee.
  uint8_t input[kMaxMacInput];
  size_t length = label.size();
  std::memcpy(input, label.data(), label.size());
  for (const Part& part : parts) {
    std::memcpy(input + length, part.data, part.size);
    length += part.size;
  }
  return pl::HmacSha256(secret, input, length);
}

}  // namespace

std::vector<uint8_t> ServerMac(std::span<const uint8_t> secret, const uint8_t* clientHello,
                               const uint8_t* hubPoint, const uint8_t* serverNonce) {
  return LabelledMac(secret, kServerLabel,
                     {{clientHello, kClientHelloSize}, {hubPoint, kPointSize}, {serverNonce, kNonceSize}});
}

std::vector<uint8_t> ClientMac(std::span<const uint8_t> secret, const uint8_t* clientHello,
                               const uint8_t* serverHello) {
  return LabelledMac(secret, kClientLabel, {{clientHello, kClientHelloSize}, {serverHello, kServerHelloSize}});
}

std::vector<uint8_t> HandshakeTicket(std::span<const uint8_t> secret, const uint8_t* clientNonce,
                                     const uint8_t* serverNonce) {
  std::vector<uint8_t> input;
  input.reserve(secret.size() + 2 * kNonceSize);
  input.insert(input.end(), secret.begin(), secret.end());
  input.insert(input.end(), clientNonce, clientNonce + kNonceSize);
  input.insert(input.end(), serverNonce, serverNonce + kNonceSize);
  std::vector<uint8_t> digest = pl::Sha256(input);
  // Wiped before return because the buffer starts with a copy of the secret.
  pl::SecureClear(input);  // it holds the secret
  return digest;
}

// The ticket must hold at least four bytes. Bytes 01 02 03 04 give 0x04030201.
uint32_t ConnectionIdOf(const std::vector<uint8_t>& ticket) {
  return static_cast<uint32_t>(ticket[0]) | static_cast<uint32_t>(ticket[1]) << 8 |
         static_cast<uint32_t>(ticket[2]) << 16 | static_cast<uint32_t>(ticket[3]) << 24;
}

}  // namespace pl::cloud
