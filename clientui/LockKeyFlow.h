// The entry lock's key operations as the pages ask for them: open a lock
// bound to a FIDO2 key, or bind a key as the lock, and the page's answer.
// RunLockKey blocks while the key waits for its user (never on the main
// thread); LockKeyReply is pure. Any thread.
#pragma once

#include <string>

#include "foundation/Json.h"
#include "lxc/Authenticator.h"
#include "lxc/FidoError.h"

namespace pl::clientui {

struct LockKeyOutcome {
  bool ok = false;
  bool bind = false;
  pl::lxc::FidoError fido;  // kind None when the key itself did not fail
  std::string error;        // the lock's text
};

// Binds the key as the entry lock (over a password lock with the master key
// in memory, whose secrets then become plain) or opens a key lock with it.
// A successful operation leaves no master key in memory: a key lock seals
// nothing. Binding holds LockWorkMutex, and ends cancelled without asking
// the key when it may not begin; an unlock only reads the lock file.
LockKeyOutcome RunLockKey(pl::lxc::Authenticator& authenticator, bool bind, const std::string& label);

// {"ok", "cancelled", "rejected", "damaged", "message"}: "rejected" when the
// lock refused the key or the key holds no credential or wants a PIN;
// "message" is the key failure's user text, else the lock's text.
pl::json::Value LockKeyReply(const LockKeyOutcome& outcome, bool damaged);

}  // namespace pl::clientui
