// What the entry-lock workers share: one mutex that serialises every lock
// operation of the program with each other and with the secrets being
// stored (AppLock itself does not serialise writers, and the wrong-password
// count is a read-modify-write of the lock file), the rule that none begins
// after the App's end, and the master key in memory as a secret.
// Any thread.
#pragma once

#include "foundation/Mutex.h"
#include "foundation/Secret.h"

namespace pl::clientui {

// Held by a worker for the whole of one lock operation: the entry lock's
// AppLock::ChangeMutex, which keyring::Store holds too.
pl::Mutex& LockWorkMutex();

// Whether the lock operation of a worker that has just taken LockWorkMutex
// may begin: not once the end signal of its thread has fired (the App is
// ending), so a quit never waits for a derivation and a reseal queued
// behind another operation, and changes nothing the user can no longer see
// the outcome of. An operation already begun finishes. A secret being
// stored is no lock operation: what the user saved is stored whatever the
// end.
bool LockWorkMayBegin();

// A copy of the master key in memory; empty when there is none.
pl::SecretBytes HeldMasterKey();

}  // namespace pl::clientui
