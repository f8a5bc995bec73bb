// SHA-256, HMAC-SHA-256, random bytes, constant-time comparison and the
// self-describing PBKDF2 password-hash text, as thin wrappers over OpenSSL.
//
// A primitive either returns its full result or throws pl::Error: a failure
// means the cryptographic library itself is broken (no entropy source, no
// memory for a context), never that the input was wrong.
// ConstantTimeEquals and PasswordVerify never throw.
//
// All functions are reentrant and keep no state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace pl {

// 32-byte digest. An empty input is valid.
std::vector<uint8_t> Sha256(const void* data, size_t size);
std::vector<uint8_t> Sha256(const std::vector<uint8_t>& data);
std::vector<uint8_t> Sha256(std::string_view text);
// SHA-256 of a followed by b, without building the concatenation.
std::vector<uint8_t> Sha256Concat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// 32-byte HMAC-SHA-256 tag. An empty key is valid.
std::vector<uint8_t> HmacSha256(std::span<const uint8_t> key, const void* data, size_t size);
std::vector<uint8_t> HmacSha256(std::span<const uint8_t> key, const std::vector<uint8_t>& data);
std::vector<uint8_t> HmacSha256(std::span<const uint8_t> key, std::string_view text);

// n bytes from OpenSSL's generator; n = 0 gives an empty vector without
// touching it. There is no fallback generator.
std::vector<uint8_t> RandomBytes(size_t n);

// False when the lengths differ (lengths are not secret); otherwise the time
// depends only on the length, never on where the buffers differ.
bool ConstantTimeEquals(const void* a, size_t aLen, const void* b, size_t bLen);
bool ConstantTimeEquals(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// PBKDF2-HMAC-SHA-256 of the password bytes over `salt`, `keySize` bytes.
// Blocks for the whole derivation: never call it on a UI thread. Throws
// pl::Error "PBKDF2 failed" when OpenSSL fails, for 0 iterations or more
// than INT_MAX, and for a key size of 0 or more than 1024 bytes.
std::vector<uint8_t> Pbkdf2Sha256(std::string_view password, const std::vector<uint8_t>& salt,
                                  uint64_t iterations, size_t keySize);

// "pbkdf2_sha256$<iterations>$<salt hex>$<key hex>": 200000 iterations,
// 16 random salt bytes, 32-byte key (118 characters). Blocks for the whole
// derivation (tens of milliseconds).
std::string PasswordHash(std::string_view password);
// Verifies against a stored text with whatever parameters it names, within
// bounds: at most 10,000,000 iterations and a key of 1 to 64 bytes, so a
// tampered text cannot stall the caller. Every problem gives false.
bool PasswordVerify(std::string_view password, std::string_view stored);

}  // namespace pl
