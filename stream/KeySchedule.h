// HKDF-SHA-256 (RFC 5869) and the key schedule that turns an ECDH secret and
// three transcript strings into the session keys of a channel.
// Pure functions; reentrant, any thread. A digest or HMAC failure inside
// OpenSSL throws pl::Error ("SHA-256 failed", "HMAC-SHA-256 failed").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "stream/SessionKeys.h"

namespace pl::stream {

// The 32-byte pseudorandom key. An empty salt stands for 32 zero bytes.
std::vector<uint8_t> HkdfExtract(const std::vector<uint8_t>& salt, const std::vector<uint8_t>& inputKey);

// `length` bytes of output keying material; empty for 0. The one-byte block
// counter limits the output to 8160 bytes: a longer request would repeat
// blocks instead of giving HKDF output, so it throws pl::Error instead.
std::vector<uint8_t> HkdfExpand(const std::vector<uint8_t>& prk, std::string_view info, size_t length);

inline constexpr size_t kHkdfMaxOutput = 255 * 32;

// salt = SHA-256("pellora-stream v1" || a || b || c); PRK = extract(salt,
// secret); hostToViewer = expand(PRK, "host to viewer", 36) and
// viewerToHost = expand(PRK, "viewer to host", 36), each key then salt.
// The strings are joined without lengths: callers pass fixed-size values
// (or at most one of variable size) so the transcript stays unambiguous.
SessionKeys DeriveSessionKeys(const std::vector<uint8_t>& secret, std::span<const uint8_t> a,
                              std::span<const uint8_t> b, std::span<const uint8_t> c);

}  // namespace pl::stream
