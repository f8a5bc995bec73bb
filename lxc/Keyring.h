// The client's secret store: every saved password and other secret lives in
// the keyring under an account name (a session id, "console-<id>",
// "account-token" ...), never in the data directory's files.
//
// Two layers:
// - raw::Store, raw::Read, raw::Lookup, raw::Accounts, Clear and Available
//   keep the bytes they are given as they are;
// - Store, Read and Lookup seal a secret with the entry lock's master key
//   before storing it and open it after reading, and record on a per-thread
//   flag (Locked) whether a refusal came from the entry lock.
//
// Items live in the Secret Service (service "Pellora", the account and the
// data directory as attributes, label "Pellora: <label>") unless a Backend
// is plugged in. A keyring that is there but locked is never taken for an
// empty one: a locked item cannot be read (kCannotRead with kLockedReason),
// not "no item".
// Any thread may call every function. Store holds AppLock::ChangeMutex, so
// it waits while the lock is being changed. Each call is a D-Bus round trip
// that may wait (bounded) for the keyring daemon, and Store reads the lock
// file: keep them off the UI thread where that matters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/Secret.h"

namespace pl::lxc::keyring {

// What a lookup found: the item, no item for the account, or nothing known
// because the keyring could not be asked or did not answer.
enum class Outcome { kFound, kNoItem, kCannotRead };

// The reason a backend gives when the keyring is there but locked (and not
// unlocked without asking the user): its items cannot be read, written or
// deleted until the keyring is unlocked.
inline constexpr char kLockedReason[] = "the keyring is locked";

// Where items go: one item per account, a store replaces the item in place
// (a failed store leaves the old one), a lookup returns the exact bytes.
// Implementations must be safe to call from several threads at once.
class Backend {
 public:
  virtual ~Backend() = default;
  // False with a reason (when `error` is given) when the store cannot be used.
  virtual bool available(std::string* error) = 0;
  virtual bool store(const std::string& account, const std::string& label, const std::string& data) = 0;
  // kFound fills `data`; otherwise `data` is untouched. kCannotRead (a
  // failed, timed-out or cancelled call) gives the reason in `error` when
  // one is given: the item may well be there.
  virtual Outcome lookup(const std::string& account, std::string& data, std::string* error) = 0;
  // Deletes the account's item; true when none is left (a missing item is
  // no failure; a locked one is).
  virtual bool clear(const std::string& account) = 0;
  // Every account that has an item of this program's service; false with a
  // reason (when `error` is given) when the keyring could not be searched.
  virtual bool accounts(std::vector<std::string>& out, std::string* error) = 0;
};

// Plugs a backend in (null returns to the Secret Service). Set it before
// other keyring calls and keep it alive while any may run; never owned.
void SetBackend(Backend* backend);

// False with kLockedReason when the keyring is locked: nothing could be read.
bool Available(std::string* error = nullptr);
// True when the account has no item left.
bool Clear(const std::string& account);

namespace raw {
bool Store(const std::string& account, const std::string& label, const std::string& data);
// The stored bytes unchanged (sealed or not), telling a missing item from
// one that could not be read (with the keyring's reason in `error`).
Outcome Read(const std::string& account, std::string& data, std::string* error);
// Read, true only when found: false, `data` untouched, when there is no item
// or it cannot be read.
bool Lookup(const std::string& account, std::string& data);
// Backend::accounts of the keyring in use.
bool Accounts(std::vector<std::string>& out, std::string* error);
}  // namespace raw

// Seals with the master key while a password lock is set. False with
// Locked() true when the lock is set and the master key in memory is missing
// or not the lock's own (nothing is written); false with Locked() false when
// the keyring refused.
bool Store(const std::string& account, const std::string& label, std::string_view secret);
// kFound with the secret (opened when sealed); kNoItem; kCannotRead with
// Locked() true when a sealed value does not open (no key, another key,
// another account, damage), or with Locked() false and the keyring's reason
// in `error` (when given) when the item could not be read.
Outcome Read(const std::string& account, pl::SecretString& secret, std::string* error);
// Read, true only when found and opened.
bool Lookup(const std::string& account, pl::SecretString& secret);
// The last Store or Lookup on this thread was refused by the entry lock.
bool Locked();

}  // namespace pl::lxc::keyring
