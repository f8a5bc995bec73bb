// Compiled, never run, by ThreadSafetyCheck.cmake with the build's own
// warning options. With no case defined it must compile cleanly: the
// patterns the layers use (scoped locks, a stretch unlocked, a condition
// wait, a helper that needs the lock, two locks in their order). Each case
// adds one lock fault that the analysis must report as an error.
#include <chrono>
#include <condition_variable>

#include "foundation/Mutex.h"

namespace {

class Account {
 public:
  void deposit(int amount) PL_EXCLUDES(mutex_) {
    pl::MutexLock lock(mutex_);
    add(amount);
    changed_.notify_all();
  }

  void waitForFunds(int amount) PL_EXCLUDES(mutex_) {
    pl::MutexLock lock(mutex_);
    changed_.wait_for(lock.native(), std::chrono::milliseconds(1),
                      [this, amount]() PL_REQUIRES(mutex_) { return balance_ >= amount; });
    lock.unlock();
    Work();
    lock.lock();
    balance_ -= amount;
  }

  void record() PL_EXCLUDES(mutex_, logMutex_) {
    pl::MutexLock lock(mutex_);
    pl::MutexLock logLock(logMutex_);
    entries_ += balance_;
  }

#ifdef CASE_UNGUARDED_READ
  int peek() { return balance_; }
#endif
#ifdef CASE_HELPER_WITHOUT_LOCK
  void quickAdd(int amount) { add(amount); }
#endif
#ifdef CASE_TAKEN_TWICE
  void nested(int amount) PL_EXCLUDES(mutex_) {
    pl::MutexLock lock(mutex_);
    deposit(amount);
  }
#endif
#ifdef CASE_WRITE_WHILE_UNLOCKED
  void early(int amount) PL_EXCLUDES(mutex_) {
    pl::MutexLock lock(mutex_);
    lock.unlock();
    balance_ = amount;
  }
#endif
#ifdef CASE_WRONG_ORDER
  void backwards() PL_EXCLUDES(mutex_, logMutex_) {
    pl::MutexLock logLock(logMutex_);
    pl::MutexLock lock(mutex_);
    entries_ += balance_;
  }
#endif

 private:
  static void Work() {}
  void add(int amount) PL_REQUIRES(mutex_) { balance_ += amount; }

  pl::Mutex mutex_;
  pl::Mutex logMutex_ PL_ACQUIRED_AFTER(mutex_);
  int balance_ PL_GUARDED_BY(mutex_) = 0;
  int entries_ PL_GUARDED_BY(logMutex_) = 0;
  std::condition_variable changed_;
};

}  // namespace

// Keeps the class and its members in use, so no other warning appears.
void ThreadSafetyCheck() {
  Account account;
  account.deposit(1);
  account.waitForFunds(1);
  account.record();
}
