#include "lxc/MemoryKeyring.h"

#include "foundation/Common.h"

namespace pl::lxc::keyring {

MemoryKeyring::~MemoryKeyring() {
  for (auto& [account, item] : items_) SecureClear(item.data);
}

bool MemoryKeyring::available(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reachable_ && error) *error = "no keyring";
  return reachable_;
}

bool MemoryKeyring::store(const std::string& account, const std::string& label, const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reachable_) return false;
  Item& item = items_[account];
  SecureClear(item.data);
  item.label = label;
  item.data.reserve(data.size());
  item.data.assign(data);
  return true;
}

bool MemoryKeyring::lookup(const std::string& account, std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reachable_) return false;
  auto it = items_.find(account);
  if (it == items_.end()) return false;
  SecureClear(data);
  data.reserve(it->second.data.size());
  data.assign(it->second.data);
  return true;
}

void MemoryKeyring::clear(const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reachable_) return;
  auto it = items_.find(account);
  if (it == items_.end()) return;
  SecureClear(it->second.data);
  items_.erase(it);
}

void MemoryKeyring::setReachable(bool reachable) {
  std::lock_guard<std::mutex> lock(mutex_);
  reachable_ = reachable;
}

std::string MemoryKeyring::label(const std::string& account) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = items_.find(account);
  return it == items_.end() ? std::string() : it->second.label;
}

size_t MemoryKeyring::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

}  // namespace pl::lxc::keyring
