// A keyring Backend that keeps the items in memory: one item per account,
// label and exact bytes. Used where no Secret Service may be touched (tests,
// the documentation tour). Values are wiped when replaced, cleared or
// destroyed.
// Owned by whoever plugs it in (keyring::SetBackend), which keeps it alive
// while keyring calls may run. Thread-safe: one mutex guards the items.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "lxc/Keyring.h"

namespace pl::lxc::keyring {

class MemoryKeyring : public Backend {
 public:
  MemoryKeyring() = default;
  ~MemoryKeyring() override;
  MemoryKeyring(const MemoryKeyring&) = delete;
  MemoryKeyring& operator=(const MemoryKeyring&) = delete;

  bool available(std::string* error) override;
  bool store(const std::string& account, const std::string& label, const std::string& data) override;
  bool lookup(const std::string& account, std::string& data) override;
  void clear(const std::string& account) override;

  // While false, available() answers false ("no keyring") and every store
  // and lookup fails, as with an unreachable daemon.
  void setReachable(bool reachable);
  // The label of the account's item (without the "Pellora: " prefix), or
  // empty text when there is none.
  std::string label(const std::string& account) const;
  size_t size() const;

 private:
  struct Item {
    std::string label;
    std::string data;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Item> items_;  // guarded by mutex_
  bool reachable_ = true;              // guarded by mutex_
};

}  // namespace pl::lxc::keyring
