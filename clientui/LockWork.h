// What the entry-lock workers share: one mutex that serialises every lock
// operation of the program with each other and with the secrets being
// stored (AppLock itself does not serialise writers, and the wrong-password
// count is a read-modify-write of the lock file), and the master key in
// memory as a secret.
// Any thread.
#pragma once

#include "foundation/Mutex.h"
#include "foundation/Secret.h"

namespace pl::clientui {

// Held by a worker for the whole of one lock operation: the entry lock's
// AppLock::ChangeMutex, which keyring::Store holds too.
pl::Mutex& LockWorkMutex();

// A copy of the master key in memory; empty when there is none.
pl::SecretBytes HeldMasterKey();

}  // namespace pl::clientui
