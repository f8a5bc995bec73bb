#include "lxc/Keyring.h"

#include <atomic>
#include <vector>

#include "foundation/Common.h"
#include "foundation/Mutex.h"
#include "lxc/AppLock.h"
#include "lxc/MasterKey.h"
#include "lxc/SecretServiceKeyring.h"

namespace pl::lxc::keyring {
namespace {

// Read without a lock by every call; atomic so that a test swapping it
// between runs is not a data race.
std::atomic<Backend*> g_backend{nullptr};
thread_local bool t_locked = false;

Backend& Current() {
  Backend* plugged = g_backend.load(std::memory_order_acquire);
  return plugged ? *plugged : SecretServiceKeyring::Default();
}

}  // namespace

void SetBackend(Backend* backend) { g_backend.store(backend, std::memory_order_release); }

bool Available(std::string* error) { return Current().available(error); }

bool Clear(const std::string& account) { return Current().clear(account); }

bool raw::Store(const std::string& account, const std::string& label, const std::string& data) {
  return Current().store(account, label, data);
}

Outcome raw::Read(const std::string& account, std::string& data, std::string* error) {
  return Current().lookup(account, data, error);
}

bool raw::Lookup(const std::string& account, std::string& data) {
  return raw::Read(account, data, nullptr) == Outcome::kFound;
}

bool raw::Accounts(std::vector<std::string>& out, std::string* error) { return Current().accounts(out, error); }

bool Store(const std::string& account, const std::string& label, std::string_view secret) {
  t_locked = false;
  // The lock and its key must not change between reading them here and the
  // write: a reseal running meanwhile would miss this secret.
  pl::MutexLock hold(AppLock::ChangeMutex());
  const AppLock lock = AppLock::forClient();
  std::vector<uint8_t> key;
  const AppLock::Info info = lock.info();
  // A lock file that cannot be read may be a password lock: storing plain
  // then would put a secret in the clear beside sealed ones.
  if (info.damaged) {
    t_locked = true;
    return false;
  }
  if (info.kind == AppLock::kPassword) {
    key = MasterKey::get();
    if (!lock.keyMatches(key)) {
      SecureClear(key);
      t_locked = true;
      return false;
    }
  }
  std::string sealed;
  bool ok = MasterKey::seal(key, secret, account, sealed);
  if (ok) ok = raw::Store(account, label, sealed);
  SecureClear(key);
  SecureClear(sealed);
  return ok;
}

Outcome Read(const std::string& account, pl::SecretString& secret, std::string* error) {
  t_locked = false;
  std::string stored;
  const Outcome read = raw::Read(account, stored, error);
  if (read != Outcome::kFound) return read;
  std::vector<uint8_t> key = MasterKey::get();
  std::string opened;
  const bool ok = MasterKey::open(key, stored, account, opened);
  if (ok) {
    secret = pl::SecretString::TakeFrom(opened);
  } else {
    t_locked = true;
  }
  SecureClear(key);
  SecureClear(stored);
  return ok ? Outcome::kFound : Outcome::kCannotRead;
}

bool Lookup(const std::string& account, pl::SecretString& secret) {
  return Read(account, secret, nullptr) == Outcome::kFound;
}

bool Locked() { return t_locked; }

}  // namespace pl::lxc::keyring
