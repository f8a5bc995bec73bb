// The entry lock of one data directory: no lock (kind 0), a master password
// (kind 1: every saved secret is sealed with a random master key, kept in the
// lock file wrapped under a key derived from the password) or a bound FIDO2
// key (kind 2: guards entry only). Its whole state is the file
// "applock.json"; there is no file while no lock is set.
//
// An AppLock holds only its directory, has no lock of its own and caches
// nothing: every operation reads the file afresh, and those that change it
// write it whole and atomically (mode 0600 from the start). Any thread may
// call; two writers at once are not serialised and the later rename wins.
// deriveKey runs a full PBKDF2 derivation (about 0.15 s at 600000
// iterations): never call it, nor anything that uses it, on a UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pl::lxc {

class AppLock {
 public:
  static constexpr int kNone = 0;
  static constexpr int kPassword = 1;
  static constexpr int kKey = 2;

  // The lock file's content. Byte fields are raw bytes (the file holds their
  // hexadecimal or Base64url text).
  struct Record {
    int method = kNone;
    std::vector<uint8_t> salt;        // password lock: PBKDF2 salt
    uint64_t iterations = 0;          // password lock: PBKDF2 rounds, 1000..100000000
    std::vector<uint8_t> wrap;        // password lock: sealed master key, 60 bytes
    std::vector<uint8_t> check;       // password lock: 16-byte check value of the master key
    int failed = 0;                   // password lock: wrong attempts since the last right one, 0..1000
    int64_t retryAt = 0;              // password lock: Unix seconds before which no attempt is taken
    std::vector<uint8_t> credentialId;  // key lock
    std::string publicKey;            // key lock: the credential's public key, JSON text form
    std::string label;                // key lock: the name given to the key
  };

  struct Info {
    int kind = kNone;
    bool damaged = false;  // the file exists but is no valid lock record (kind is then 0)
    std::string label;     // the bound key's name; empty otherwise
  };

  // `directory` is UTF-8. An empty directory (the data directory was
  // refused) gives a lock that reads as damaged and cannot be written.
  explicit AppLock(std::string directory);
  AppLock(const AppLock&) = default;
  AppLock& operator=(const AppLock&) = default;

  // The lock of the client data directory.
  static AppLock forClient();

  const std::string& directory() const { return dir_; }
  // directory + "/applock.json".
  std::string path() const;

  // No file: true with a default record and damaged false. A file that
  // cannot be read, is no object, names an unknown method or breaks a field
  // rule: false with damaged true (fields read before the broken one stay in
  // `out`). Never changes the file.
  bool load(Record& out, bool& damaged) const;
  // Writes the record (method 1 or 2) whole; false for method 0 (nothing is
  // written) or when the write fails.
  bool save(const Record& record) const;
  // True when no lock file is left.
  bool removeFile() const;
  Info info() const;

  // 32-byte PBKDF2-HMAC-SHA-256 of the password bytes (no normalisation).
  // Slow by design. Throws pl::Error "PBKDF2 failed".
  static std::vector<uint8_t> deriveKey(std::string_view password, const std::vector<uint8_t>& salt,
                                        unsigned long long iterations);
  // The first 16 bytes of HMAC-SHA-256 keyed with the master key over the
  // lock's check label.
  static std::vector<uint8_t> checkValue(const std::vector<uint8_t>& masterKey);
  // The key is this password lock's master key (constant-time comparison).
  // False for any key with no lock, a key lock or a damaged file.
  bool keyMatches(const std::vector<uint8_t>& key) const;

 private:
  std::string dir_;
};

}  // namespace pl::lxc
