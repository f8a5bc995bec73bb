/*
 * Keeps keyring items in an account-ordered map behind one mutex. Each method takes the mutex,
 * then checks the reachable and locked switches and, for stores and lookups, their Failures
 * counter before touching the map. Stores and lookups advance their counter on every call, even
 * one refused for another reason, so the numbers given to failStores and failLookups count calls
 * exactly as they were made.
 */
#include "lxc/MemoryKeyring.h"

#include "foundation/Common.h"

namespace pl::lxc::keyring {

MemoryKeyring::~MemoryKeyring() {
  pl::MutexLock lock(mutex_);
  for (auto& [account, item] : items_) SecureClear(item.data);
}

bool MemoryKeyring::available(std::string* error) {
  pl::MutexLock lock(mutex_);
  if (error) {
    if (!reachable_) {
      *error = "no keyring";
    } else if (locked_) {
      *error = kLockedReason;
    }
  }
  return reachable_ && !locked_;
}

bool MemoryKeyring::store(const std::string& account, const std::string& label, const std::string& data) {
  pl::MutexLock lock(mutex_);
  // next() comes first so that the count advances even when the keyring is unreachable or locked.
  if (stores_.next() || !reachable_ || locked_) return false;
  Item& item = items_[account];
  SecureClear(item.data);
  item.label = label;
  item.data.reserve(data.size());
  item.data.assign(data);
  return true;
}

Outcome MemoryKeyring::lookup(const std::string& account, std::string& data, std::string* error) {
  pl::MutexLock lock(mutex_);
  // A counted failure reports a timeout only while the keyring is reachable; otherwise it reports
  // no keyring.
  if (lookups_.next() || !reachable_) {
    if (error) *error = reachable_ ? "the call timed out" : "no keyring";
    return Outcome::kCannotRead;
  }
  auto it = items_.find(account);
  // Checked before the lock, so a locked keyring still tells a missing item (kNoItem) from one
  // that cannot be read.
  if (it == items_.end()) return Outcome::kNoItem;
  if (locked_) {
    if (error) *error = kLockedReason;
    return Outcome::kCannotRead;
  }
  // data is wiped and refilled only on kFound; every other outcome leaves it untouched.
  SecureClear(data);
  data.reserve(it->second.data.size());
  data.assign(it->second.data);
  return Outcome::kFound;
}

bool MemoryKeyring::clear(const std::string& account) {
  pl::MutexLock lock(mutex_);
  if (!reachable_) return false;
  auto it = items_.find(account);
  // Clearing a missing account succeeds even when locked, since nothing is left.
  if (it == items_.end()) return true;
  if (locked_) return false;
  SecureClear(it->second.data);
  items_.erase(it);
  return true;
}

bool MemoryKeyring::accounts(std::vector<std::string>& out, std::string* error) {
  pl::MutexLock lock(mutex_);
  out.clear();
  if (!reachable_) {
    if (error) *error = "no keyring";
    return false;
  }
  // The map is ordered, so the accounts come out sorted.
  for (const auto& [account, item] : items_) out.push_back(account);
  return true;
}

void MemoryKeyring::setReachable(bool reachable) {
  pl::MutexLock lock(mutex_);
  reachable_ = reachable;
}

void MemoryKeyring::setLocked(bool locked) {
  pl::MutexLock lock(mutex_);
  locked_ = locked;
}

void MemoryKeyring::failStores(int from, int to) {
  pl::MutexLock lock(mutex_);
  stores_ = Failures{0, from, to};
}

void MemoryKeyring::failLookups(int from, int to) {
  pl::MutexLock lock(mutex_);
  lookups_ = Failures{0, from, to};
}

int MemoryKeyring::stores() const {
  pl::MutexLock lock(mutex_);
  return stores_.count;
}

int MemoryKeyring::lookups() const {
  pl::MutexLock lock(mutex_);
  return lookups_.count;
}

std::string MemoryKeyring::label(const std::string& account) const {
  pl::MutexLock lock(mutex_);
  auto it = items_.find(account);
  return it == items_.end() ? std::string() : it->second.label;
}

size_t MemoryKeyring::size() const {
  pl::MutexLock lock(mutex_);
  return items_.size();
}

}  // namespace pl::lxc::keyring
