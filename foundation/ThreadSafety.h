// The lock annotations of clang's thread-safety analysis, which checks at
// compile time that each member marked PL_GUARDED_BY(m) is touched only
// where `m` is held, and that a function marked PL_REQUIRES(m) is called
// only with it held. Clang builds warn with -Wthread-safety (errors in the
// layers' own code under PL_WERROR); under gcc the marks expand to nothing.
// Only pl::Mutex and pl::MutexLock (Mutex.h) carry the capability marks.
#pragma once

#if defined(__clang__)
#define PL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PL_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (`kind` names them in the warnings).
#define PL_CAPABILITY(kind) PL_THREAD_ANNOTATION(capability(kind))
// An object that holds a lock for its own lifetime.
#define PL_SCOPED_CAPABILITY PL_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only with the lock held.
#define PL_GUARDED_BY(lock) PL_THREAD_ANNOTATION(guarded_by(lock))
// A lock that is never taken while this one (the one being declared) is
// held: fixes the order in which two locks nest.
#define PL_ACQUIRED_AFTER(...) PL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function called with the locks held, which it leaves held.
#define PL_REQUIRES(...) PL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the locks itself, so its caller must not hold them.
#define PL_EXCLUDES(...) PL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes or lets go of a lock (a scoped lock's own, when
// no lock is named).
#define PL_ACQUIRE(...) PL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PL_RELEASE(...) PL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
