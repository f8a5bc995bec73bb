// A keyring Backend that keeps the items in memory: one item per account,
// label and exact bytes. Used where no Secret Service may be touched (tests,
// the documentation tour). Values are wiped when replaced, cleared or
// destroyed. Tests can make it unreachable or locked, or make chosen stores
// and lookups fail as a Secret Service call that times out does. It keeps
// no data directory apart: one instance serves one directory.
// Owned by whoever plugs it in (keyring::SetBackend), which keeps it alive
// while keyring calls may run. Thread-safe: one mutex guards the items.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/Mutex.h"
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
  Outcome lookup(const std::string& account, std::string& data, std::string* error) override;
  bool clear(const std::string& account) override;
  bool accounts(std::vector<std::string>& out, std::string* error) override;

  // While false, available() answers false ("no keyring"), every store,
  // clear and search fails and every lookup cannot read, as with an
  // unreachable daemon.
  void setReachable(bool reachable);
  // While true, the keyring is there but locked, as a Secret Service whose
  // collection is locked with no one to unlock it: available() answers false
  // with kLockedReason, an existing item cannot be read or cleared (a
  // missing one is still no item), no store is taken, and the search still
  // lists the accounts.
  void setLocked(bool locked);
  // From now on stores (or lookups) are counted from 1, and those numbered
  // `from` to `to` (inclusive) fail: a store is refused, a lookup cannot
  // read with the reason "the call timed out" whether or not the item is
  // there. (0, -1) fails none.
  void failStores(int from, int to);
  void failLookups(int from, int to);
  // Stores (lookups) counted since the last failStores (failLookups).
  int stores() const;
  int lookups() const;
  // The label of the account's item (without the "Pellora: " prefix), or
  // empty text when there is none.
  std::string label(const std::string& account) const;
  size_t size() const;

 private:
  struct Item {
    std::string label;
    std::string data;
  };
  // Calls numbered from..to fail; `count` is the last number given.
  struct Failures {
    int count = 0;
    int from = 0;
    int to = -1;
    bool next() {
      ++count;
      return count >= from && count <= to;
    }
  };

  mutable pl::Mutex mutex_;
  std::map<std::string, Item> items_ PL_GUARDED_BY(mutex_);
  bool reachable_ PL_GUARDED_BY(mutex_) = true;
  bool locked_ PL_GUARDED_BY(mutex_) = false;
  Failures stores_ PL_GUARDED_BY(mutex_);
  Failures lookups_ PL_GUARDED_BY(mutex_);
};

}  // namespace pl::lxc::keyring
