// The password side of the entry lock: setting, changing, checking and
// taking off the password, and resealing the saved secrets.
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/Common.h"
#include "foundation/Hash.h"
#include "lxc/AppLock.h"
#include "lxc/Keyring.h"
#include "lxc/MasterKey.h"

namespace pl::lxc {
namespace {

constexpr std::string_view kWrapAad = "pellora.client.applock.masterkey.v1";

// One listed secret as the reseal first read it, and what replaces it.
struct Slot {
  bool found = false;  // the first read found the item (oldValue holds it)
  bool moves = false;  // newValue is written in place of oldValue
  std::string oldValue;
  std::string newValue;
};

void Wipe(std::vector<Slot>& slots) {
  for (Slot& s : slots) {
    SecureClear(s.oldValue);
    SecureClear(s.newValue);
  }
}

std::string CannotRead(const std::string& why) { return "the keyring could not read a secret: " + why; }

// The stored value is what a lock with `key` expects: sealed under it, or
// plain when there is no key.
bool Fits(std::span<const uint8_t> key, const std::string& stored, const std::string& account) {
  if (MasterKey::isSealed(stored) == key.empty()) return false;
  std::string plain;
  const bool opens = MasterKey::open(key, stored, account, plain);
  SecureClear(plain);
  return opens;
}

// Reads every listed item once more after the writes: each must fit the new
// key, or still be the value first read when that was left as it was (one
// sealed under a key that is gone). Only an item found and read counts: one
// that was there and is not found now did not read back. The failure's
// text, or empty.
std::string ReadBack(const std::vector<AppLock::Entry>& entries, const std::vector<Slot>& slots,
                     std::span<const uint8_t> toKey) {
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string value, why;
    const keyring::Outcome read = keyring::raw::Read(entries[i].account, value, &why);
    if (read == keyring::Outcome::kCannotRead) return CannotRead(why);
    const bool right = read == keyring::Outcome::kNoItem
                           ? !slots[i].found
                           : Fits(toKey, value, entries[i].account) || (!slots[i].moves && value == slots[i].oldValue);
    SecureClear(value);
    if (!right) return "a secret did not read back as written";
  }
  return {};
}

void Report(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// The wait after `failed` wrong answers in a row: none up to four, then 30 s
// doubling per answer, never more than 900 s.
int WaitAfter(int failed) {
  if (failed < 5) return 0;
  const int doublings = std::min(failed, 15) - 5;
  return std::min(30 << doublings, AppLock::kMaxWaitSeconds);
}

}  // namespace

size_t PasswordLength(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 || b > 0xBF;
  }));
}

bool AppLock::setPassword(std::string_view password, std::span<const uint8_t> currentKey,
                          std::vector<uint8_t>& newKey, std::string* error) {
  if (PasswordLength(password) < kMinPasswordLength) {
    Report(error, "the password is too short");
    return false;
  }
  Record previous;
  bool damaged = false;
  load(previous, damaged);
  if (currentKey.empty() && previous.method == kPassword) {
    Report(error, "the lock already has a master key");
    return false;
  }
  std::vector<uint8_t> master;
  master.reserve(MasterKey::kKeySize);
  const bool fresh = currentKey.empty();
  if (fresh) {
    master = RandomBytes(MasterKey::kKeySize);
  } else {
    if (!keyMatches(currentKey)) {
      Report(error, "this is not the lock's master key");
      return false;
    }
    master.assign(currentKey.begin(), currentKey.end());
  }
  // What was there, byte for byte, to put back when the reseal is undone.
  std::string previousFile;
  const bool hadFile = ReadWholeFile(ToWide(path()), previousFile);

  Record record;
  record.method = kPassword;
  record.salt = RandomBytes(16);
  record.iterations = options_.iterations;
  record.check = checkValue(master);
  std::vector<uint8_t> wrapKey = deriveKey(password, record.salt, record.iterations);
  const bool sealed = MasterKey::aeadSeal(wrapKey, master, kWrapAad, record.wrap);
  SecureClear(wrapKey);
  if (!sealed || !save(record)) {
    SecureClear(master);
    SecureClear(previousFile);
    Report(error, "the lock file cannot be written");
    return false;
  }
  std::string resealError;
  if (fresh && resealSecrets({}, master, &resealError) == kResealUndone) {
    // Every secret is as it was: so must the lock be.
    const bool putBack = hadFile ? WriteFileAtomic(ToWide(path()), previousFile, 0600) : removeFile();
    if (putBack) {
      Report(error, resealError);
      SecureClear(master);
      SecureClear(previousFile);
      return false;
    }
    // The new lock stays in the file; its secrets are as they were (plain),
    // which any lock opens. Its key goes back to the caller: dropping it
    // would leave a lock that nothing opens.
    resealError += "; the lock file could not be put back, so the new password lock is set";
    LogWrite(LogLevel::WARN, "entry lock: %s", resealError.c_str());
  }
  if (!resealError.empty()) Report(error, resealError);
  SecureClear(previousFile);
  SecureClear(newKey);
  newKey.reserve(MasterKey::kKeySize);
  newKey.assign(master.begin(), master.end());
  SecureClear(master);
  return true;
}

int AppLock::resealSecrets(std::span<const uint8_t> fromKey, std::span<const uint8_t> toKey,
                           std::string* error) const {
  const std::vector<Entry> entries = SavedEntries(dir_);
  std::string why;
  if (!keyring::Available(&why)) {
    // Plain secrets open under any lock; sealed ones would stay under a key
    // that is about to go.
    if (fromKey.empty() || entries.empty()) return kResealDone;
    Report(error, why);
    return kResealUndone;
  }
  std::vector<Slot> slots(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& account = entries[i].account;
    Slot& slot = slots[i];
    const keyring::Outcome read = keyring::raw::Read(account, slot.oldValue, &why);
    // A secret that cannot be read cannot be moved: going on would leave it
    // under a key the new lock does not hold.
    if (read == keyring::Outcome::kCannotRead) {
      Wipe(slots);
      Report(error, CannotRead(why));
      return kResealUndone;
    }
    slot.found = read == keyring::Outcome::kFound;
    if (!slot.found || Fits(toKey, slot.oldValue, account)) continue;
    std::string plain;
    // A value sealed under a key that is gone cannot move; it stays as is.
    if (!MasterKey::open(fromKey, slot.oldValue, account, plain)) continue;
    const bool sealed = MasterKey::seal(toKey, plain, account, slot.newValue);
    SecureClear(plain);
    if (!sealed) {
      Wipe(slots);
      Report(error, "a secret could not be sealed");
      return kResealUndone;
    }
    slot.moves = true;
  }
  size_t written = 0;
  std::string failure;
  for (; written < slots.size(); ++written) {
    if (!slots[written].moves) continue;
    if (!keyring::raw::Store(entries[written].account, entries[written].label, slots[written].newValue)) {
      failure = "the keyring did not take a secret";
      break;
    }
  }
  if (failure.empty()) failure = ReadBack(entries, slots, toKey);
  if (failure.empty()) {
    Wipe(slots);
    return kResealDone;
  }
  Report(error, failure);
  bool restored = true;
  for (size_t j = 0; j < written; ++j) {
    if (!slots[j].moves) continue;
    if (!keyring::raw::Store(entries[j].account, entries[j].label, slots[j].oldValue)) restored = false;
  }
  Wipe(slots);
  return restored ? kResealUndone : kResealPartial;
}

int AppLock::checkPassword(std::string_view password, int& waitSeconds, std::vector<uint8_t>* masterKey) {
  waitSeconds = 0;
  Record record;
  bool damaged = false;
  if (!load(record, damaged) || record.method != kPassword) return kNoPasswordLock;
  const int64_t t = now();
  if (t < record.retryAt) {
    // No wait this code sets lies further ahead than 900 s: the clock was
    // set back. Without this cut the lock would stay shut until the clock
    // caught up again, however far that is.
    if (record.retryAt - t > kMaxWaitSeconds) {
      record.retryAt = t + kMaxWaitSeconds;
      save(record);
    }
    waitSeconds = static_cast<int>(record.retryAt - t);
    return kMustWait;
  }
  std::vector<uint8_t> wrapKey = deriveKey(password, record.salt, record.iterations);
  std::vector<uint8_t> master;
  const bool opened = MasterKey::aeadOpen(wrapKey, record.wrap, kWrapAad, master);
  SecureClear(wrapKey);
  if (opened && master.size() == MasterKey::kKeySize) {
    if (record.failed != 0 || record.retryAt != 0) {
      record.failed = 0;
      record.retryAt = 0;
      save(record);
    }
    if (masterKey) {
      SecureClear(*masterKey);
      masterKey->reserve(MasterKey::kKeySize);
      masterKey->assign(master.begin(), master.end());
    }
    SecureClear(master);
    return kOpened;
  }
  SecureClear(master);
  record.failed = std::min(record.failed + 1, 1000);
  const int wait = WaitAfter(record.failed);
  if (wait > 0) {
    record.retryAt = t + wait;
    waitSeconds = wait;
  }
  save(record);
  return kWrongPassword;
}

int AppLock::waitSeconds() const {
  Record record;
  bool damaged = false;
  if (!load(record, damaged) || record.method != kPassword) return 0;
  const int64_t t = now();
  if (t >= record.retryAt) return 0;
  return static_cast<int>(std::min<int64_t>(record.retryAt - t, kMaxWaitSeconds));
}

bool AppLock::remove(std::span<const uint8_t> currentKey, std::string* error) {
  Record record;
  bool damaged = false;
  load(record, damaged);
  if (record.method == kPassword) {
    if (!keyMatches(currentKey)) {
      Report(error, "the master key is needed to take a password lock off");
      return false;
    }
    if (resealSecrets(currentKey, {}, error) != kResealDone) return false;
  }
  if (!removeFile()) {
    Report(error, "the lock file cannot be removed");
    return false;
  }
  return true;
}

}  // namespace pl::lxc
