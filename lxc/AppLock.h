// The entry lock of one data directory: no lock (kind 0), a master password
// (kind 1: every saved secret is sealed with a random master key, kept in the
// lock file wrapped under a key derived from the password) or a bound FIDO2
// key (kind 2: guards entry only). Its whole state is the file
// "applock.json"; there is no file while no lock is set.
//
// An AppLock holds only its directory, has no lock of its own and caches
// nothing: every operation reads the file afresh, and those that change it
// write it whole and atomically (mode 0600 from the start). Any thread may
// call; AppLock does not serialise writers itself (the later rename wins):
// whoever changes the lock holds ChangeMutex for the whole change.
//
// Slow calls, never for a UI thread: deriveKey, setPassword and
// checkPassword run a full PBKDF2 derivation (about 0.15 s at 600000 rounds
// on a desktop CPU, much more under sanitizers); resealSecrets, setPassword,
// remove and resetAndWipe make keyring calls (a D-Bus round trip each,
// possibly waiting for an unlock prompt up to the keyring's time limit).
// info, load, waitSeconds and keyMatches only read the small lock file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Mutex.h"
#include "lxc/Authenticator.h"
#include "lxc/FidoError.h"

namespace pl::lxc {

// Code points of UTF-8 text: the bytes that are not continuation bytes
// (0x80..0xBF).
size_t PasswordLength(std::string_view text);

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

  // One saved secret of the inventory: its keyring account and label.
  struct Entry {
    std::string account;
    std::string label;
  };

  static constexpr uint64_t kIterations = 600000;
  // The key lock's own WebAuthn relying party, unrelated to any gate's (a
  // reserved name that no real host can have). Fixed for good: a lock file
  // bound under it opens only under it.
  static constexpr const char* kKeyLockRpId = "entry-lock.pellora.invalid";
  static constexpr const char* kKeyLockOrigin = "https://entry-lock.pellora.invalid";
  static constexpr size_t kMinPasswordLength = 4;  // code points
  static constexpr int kMaxWaitSeconds = 900;

  // What tests change: the wall clock (Unix seconds) and the rounds of new
  // password records.
  struct Options {
    int64_t (*now)() = nullptr;  // null: pl::UnixNow
    uint64_t iterations = kIterations;
  };

  // Results of resealSecrets.
  static constexpr int kResealDone = 0;
  static constexpr int kResealUndone = 1;    // failed; every secret as before
  static constexpr int kResealPartial = 2;   // failed; some secrets could not be restored (all stay readable)

  // Results of checkPassword.
  static constexpr int kOpened = 0;
  static constexpr int kWrongPassword = 1;
  static constexpr int kMustWait = 2;
  static constexpr int kNoPasswordLock = 3;

  // `directory` is UTF-8. An empty directory (the data directory was
  // refused) gives a lock that reads as damaged and cannot be written.
  explicit AppLock(std::string directory);
  AppLock(std::string directory, Options options);
  AppLock(const AppLock&) = default;
  AppLock& operator=(const AppLock&) = default;

  // The lock of the client data directory.
  static AppLock forClient();
  // Held for the whole of every change of the lock (set, change, remove,
  // bind, reset, and the reseal after an unlock) and by keyring::Store, so a
  // secret stored meanwhile is sealed under the key that holds afterwards.
  // Never held while taking it again: it is not recursive.
  static pl::Mutex& ChangeMutex();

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
  static std::vector<uint8_t> checkValue(std::span<const uint8_t> masterKey);
  // The key is this password lock's master key (constant-time comparison).
  // False for any key with no lock, a key lock or a damaged file.
  bool keyMatches(std::span<const uint8_t> key) const;

  // --- Password lock ---

  // Sets a password lock (a new random master key when `currentKey` is
  // empty) or changes the password of the present one (`currentKey` must be
  // its master key; the key stays). A new master key seals every saved
  // secret; when that fails with every secret restored, the lock file is
  // put back as it was and the call fails. True with the master key in
  // `newKey`; after a partly undone reseal also true, with its text in
  // `error`, and so when the lock file could not be put back (the new lock
  // then holds, and its key must not be lost). Slow: one derivation plus
  // keyring calls.
  bool setPassword(std::string_view password, std::span<const uint8_t> currentKey,
                   std::vector<uint8_t>& newKey, std::string* error);
  // Moves every saved secret of the inventory from one key to another (an
  // empty key means plain), then reads every listed item back: each must be
  // sealed under `toKey` (plain when it is empty), or be left as it was
  // because no key here opens it. A secret that cannot be read, a refused
  // write or a wrong read-back puts back what was already written:
  // kResealUndone when all of that worked, else kResealPartial; the error
  // text carries the keyring's reason. Without a reachable keyring nothing
  // happens: done from plain, undone from a key (sealed secrets would stay
  // under it).
  int resealSecrets(std::span<const uint8_t> fromKey, std::span<const uint8_t> toKey,
                    std::string* error) const;
  // kOpened with the master key (when `masterKey` is given), kWrongPassword,
  // kMustWait with the seconds left (nothing derived, nothing counted), or
  // kNoPasswordLock. Wrong answers are counted in the lock file; from the
  // fifth in a row each sets a wait of 30 s doubling up to 900 s. A wait that
  // lies further ahead than 900 s (the clock was set back) is cut to 900 s
  // from now. Slow: one derivation.
  int checkPassword(std::string_view password, int& waitSeconds, std::vector<uint8_t>* masterKey);
  // Seconds until the next attempt is taken, 0..900. Fast.
  int waitSeconds() const;
  // Takes the lock off: a password lock needs its master key and makes the
  // saved secrets plain first (a reseal that is not done keeps the lock);
  // a key lock or a damaged non-password file goes without one.
  bool remove(std::span<const uint8_t> currentKey, std::string* error);

  // --- Key lock ---

  // Makes a credential on the key for the lock's relying party (user
  // verification required) and records it as the lock, after checking the
  // attestation: the relying party's hash, the credential and its key, and
  // that the key verified its user. Over a password lock it needs that
  // lock's master key and makes the saved secrets plain first. Blocks while
  // the key waits for its user (up to 120 s): never on a UI thread; cancel
  // through the authenticator from another thread.
  bool bindKey(Authenticator& authenticator, const std::string& label, std::span<const uint8_t> masterKey,
               FidoError& err, std::string* error);
  // Asks the bound key to sign a fresh random challenge (user verification
  // required) and checks the answer: the bound credential, the relying
  // party's hash, the user present and verified flags and the signature
  // under the recorded public key. The signature counter is neither kept nor
  // compared. Writes nothing. Blocks like bindKey.
  bool unlockWithKey(Authenticator& authenticator, FidoError& err, std::string* error) const;

  // --- Reset ---

  // The saved secrets the lock guards: the sessions' passwords, the console
  // vault entries and the console's assistant key, from the files of
  // `directory` (UTF-8).
  static std::vector<Entry> SavedEntries(const std::string& directory);
  // Deletes every listed keyring item and every sealed item of this
  // program's service that the inventory does not list (left by a lost or
  // replaced sessions.json), empties the console vault and its assistant
  // key, deletes "console-chats.json" and the lock file (damaged or not).
  // Plain unlisted items (the account token) stay. `keyringUnreachable`
  // tells that keyring items may have stayed: the keyring could not be
  // reached, searched or read, or an item could not be deleted (a locked
  // keyring's items are never deleted). Only this data directory's items
  // are touched, and old items without a directory only when listed.
  bool resetAndWipe(std::string* error, bool* keyringUnreachable);

 private:
  int64_t now() const;

  std::string dir_;
  Options options_;
};

}  // namespace pl::lxc
