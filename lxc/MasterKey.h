// The process-wide master key of an open password lock, and the sealing of
// secrets with it: AES-256-GCM blobs (12-byte nonce, ciphertext, 16-byte
// tag; 28 bytes more than the plaintext) and their text form "pellora-mk1:"
// followed by unpadded Base64url, bound to the keyring account through the
// additional data "pellora/secret/v1/<account>".
//
// The key is one static value behind one mutex, empty (no lock, a key lock,
// or a password lock not yet opened) or exactly 32 bytes; it has no
// instances. Any thread may call every operation: set, present and get take
// the mutex for their own duration only, the sealing operations work on the
// key the caller passes, so a long derivation or a keyring call never holds
// it. Keys returned by get and every plaintext produced here are the
// caller's to wipe (pl::SecureClear).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pl::lxc {

class MasterKey {
 public:
  MasterKey() = delete;

  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;
  static constexpr std::string_view kPrefix = "pellora-mk1:";

  // Wipes the stored key, then keeps a copy of `key` when it is exactly 32
  // bytes; any other length (an empty key to clear) leaves no key.
  static void set(std::span<const uint8_t> key);
  static bool present();
  // A copy of the key, empty when there is none.
  static std::vector<uint8_t> get();

  // Seals `plain` under a 32-byte key with a fresh random nonce. False with
  // `out` empty when the key is not 32 bytes; throws pl::Error when no
  // random nonce can be drawn.
  static bool aeadSeal(std::span<const uint8_t> key, const std::vector<uint8_t>& plain,
                       std::string_view aad, std::vector<uint8_t>& out);
  // False with `out` empty for a short blob, a key that is not 32 bytes, a
  // wrong key, a changed byte or different additional data.
  static bool aeadOpen(std::span<const uint8_t> key, const std::vector<uint8_t>& sealed,
                       std::string_view aad, std::vector<uint8_t>& out);

  // The text has the sealed form: the prefix, then Base64url of at least 28
  // bytes. Any other text is a plain secret.
  static bool isSealed(std::string_view text);
  // With an empty key `out` becomes the plaintext (plain storage); else the
  // sealed text for `account`. False (out untouched) only when sealing fails.
  static bool seal(std::span<const uint8_t> key, std::string_view plain, std::string_view account,
                   std::string& out);
  // A plain text comes out unchanged. A sealed one opens only with its key
  // and account; on failure (also with an empty key) `out` is untouched.
  static bool open(std::span<const uint8_t> key, std::string_view stored, std::string_view account,
                   std::string& out);
};

}  // namespace pl::lxc
