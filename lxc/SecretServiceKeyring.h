// The keyring Backend over the Secret Service (gnome-keyring, KWallet's
// bridge and the like) through libsecret: items of the schema
// "org.pellora.Secret" with the attributes service = "Pellora", account and
// directory (the client data directory's canonical path, read at each call),
// in the default collection. A store replaces the matching item in place, so
// a failed store leaves the old secret; values are kept as exact bytes.
//
// Data directories sharing the keyring keep apart: every call touches only
// the items of its own directory, and items written before items named a
// directory (no directory attribute) through their account only: a lookup
// falls back to one, a clear deletes it, a store replaces it, the search of
// accounts leaves it out. An item whose directory is another spelling of
// this one (the same directory on disk, by device and inode: a trailing or
// doubled '/', a linked parent folder) is this directory's own: a lookup
// takes it when there is none under the canonical path, a clear deletes
// it, a store replaces it with one under the canonical path, the search of
// accounts lists it.
//
// Items are found by a search that never unlocks: a locked item is one that
// cannot be read (kLockedReason), not a missing one, and is neither written
// over nor deleted. No call ever shows an unlock prompt.
//
// Every call is bounded: it runs the asynchronous libsecret call on a main
// context of its own and cancels it when the time limit passes (an unlock
// prompt nobody answers, a daemon that does not reply), then fails.
// One process-wide instance (Default) serves the keyring when no other
// backend is plugged in; other instances may be made for other limits.
// Thread-safe: calls share nothing but libsecret's own service object.
#pragma once

#include <string>
#include <vector>

#include "lxc/Keyring.h"

namespace pl::lxc::keyring {

class SecretServiceKeyring : public Backend {
 public:
  static constexpr int kDefaultTimeoutMs = 25000;

  explicit SecretServiceKeyring(int timeoutMs = kDefaultTimeoutMs);
  SecretServiceKeyring(const SecretServiceKeyring&) = delete;
  SecretServiceKeyring& operator=(const SecretServiceKeyring&) = delete;

  static SecretServiceKeyring& Default();

  // The service answers and has a default collection that is not locked;
  // else false with "no keyring" and the reason, or with kLockedReason.
  bool available(std::string* error) override;
  bool store(const std::string& account, const std::string& label, const std::string& data) override;
  // kNoItem only when the service answered that no item matches; a locked
  // item is kCannotRead with kLockedReason, and any error, time-out or
  // cancel kCannotRead with GLib's message.
  Outcome lookup(const std::string& account, std::string& data, std::string* error) override;
  bool clear(const std::string& account) override;
  bool accounts(std::vector<std::string>& out, std::string* error) override;

 private:
  const int timeoutMs_;
};

}  // namespace pl::lxc::keyring
