// A mutex that clang's thread-safety analysis knows about (ThreadSafety.h),
// and the scoped lock that holds it. libstdc++'s std::mutex and lock_guard
// carry no capability marks, so members guarded by one could not be
// checked; these wrap them and cost nothing more.
//
// A Mutex is owned by the object whose members it guards and is never
// copied. A MutexLock belongs to the one thread that made it, for one
// scope. Waiting on a std::condition_variable goes through
// MutexLock::native(): the wait lets the mutex go and holds it again before
// it returns, so the analysis may take it as held throughout.
#pragma once

#include <mutex>

#include "foundation/ThreadSafety.h"

namespace pl {

class PL_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to the end of its scope, except between
// unlock() and the next lock().
class PL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) PL_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() PL_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For a stretch of work that must run without the mutex.
  void unlock() PL_RELEASE() { lock_.unlock(); }
  void lock() PL_ACQUIRE() { lock_.lock(); }

  // The standard lock underneath, for std::condition_variable's waits only:
  // unlocking it directly would hide the gap from the analysis.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace pl
