// The client's worker threads and their end.
#include "clientui/Workers.h"

#include <chrono>
#include <exception>
#include <utility>

#include "foundation/Common.h"
#include "lxc/Authenticator.h"

namespace pl::clientui {

// The last owner of the set can be a worker's own lambda, so this destructor may run on that very
// thread, where a join could not succeed. Detaching lets it return without blocking, whichever
// thread it runs on.
Workers::~Workers() {
  pl::MutexLock lock(mutex_);
  for (auto& [id, thread] : threads_) {
    if (thread.joinable()) thread.detach();
  }
}

bool Workers::start(std::function<void()> body) {
  pl::MutexLock lock(mutex_);
  // Once end() has set ending_, no thread is made. The body goes away with this call's argument,
  // so nothing it captured runs.
  if (ending_) return false;
  // Each start() first joins the threads that reported since the last reap, so threads_ holds only
  // running threads and the few not yet joined.
  reap();
  // Thread ids and onEnd tokens come from one counter, so they never collide, and the first value
  // is 1.
  const uint64_t id = ++lastId_;
  // The thread keeps the set alive: one let go by end() still reports here.
  threads_.emplace(id, std::thread([self = shared_from_this(), id, body = std::move(body)]() mutable {
                     try {
                       // Makes the set's end signal the current one for everything the body calls,
                       // so end()'s fire() reaches the calls it is blocked in.
                       const pl::EndSignal::Scope scope(&self->endSignal_);
                       // A body that throws is logged, not allowed to escape the thread (which
                       // would end the program), so finished(id) still runs.
                       body();
                     } catch (const std::exception& e) {
                       pl::LogWrite(pl::LogLevel::ERROR, "worker: %s", e.what());
                     } catch (...) {
                       pl::LogWrite(pl::LogLevel::ERROR, "worker: unknown exception");
                     }
                     // What the work holds (keys, handles, answers) goes
                     // before the thread counts as finished.
                     body = nullptr;
                     // The last thing the thread does with the set: after this, end() and reap()
                     // may count it done and join it.
                     self->finished(id);
                   }));
  return true;
}

// A thread cannot join itself, so it only queues its id; a later reap() in start() or end() joins
// it. The notify comes after the lock is released, so the woken end() need not wait for the mutex.
void Workers::finished(uint64_t id) {
  {
    pl::MutexLock lock(mutex_);
    done_.push_back(id);
  }
  changed_.notify_all();
}

void Workers::reap() {
  for (const uint64_t id : done_) {
    auto it = threads_.find(id);
    // Absent when end() already let it go.
    if (it == threads_.end()) continue;
    // Returns almost at once: the thread has passed finished(id) and only unwinds its lambda.
    it->second.join();
    threads_.erase(it);
  }
  done_.clear();
}

// wait_for returns the predicate's value, so this gives false as soon as ending_ is set and true
// when the full time passed. A negative value waits 0 ms: pause(-5) returns true at once unless
// end() began.
bool Workers::pause(int milliseconds) {
  pl::MutexLock lock(mutex_);
  return !changed_.wait_for(lock.native(), std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0),
                            [this]() PL_REQUIRES(mutex_) { return ending_; });
}

void Workers::track(const std::shared_ptr<pl::lxc::Authenticator>& key) {
  {
    pl::MutexLock lock(mutex_);
    if (!ending_) {
      // Keys whose worker already dropped them are pruned on each call, so keys_ does not grow
      // over a long run.
      std::erase_if(keys_, [](const auto& k) { return k.expired(); });
      keys_.push_back(key);
      return;
    }
  }
  // Cancelled outside the mutex, for the same reason end() cancels outside it.
  key->cancel();
}

uint64_t Workers::onEnd(std::function<void()> release) {
  {
    pl::MutexLock lock(mutex_);
    if (!ending_) {
      const uint64_t token = ++lastId_;
      releases_.emplace(token, std::move(release));
      return token;
    }
  }
  // Runs on the calling thread, outside the mutex; the returned 0 is never a stored token, because
  // the counter starts at 1.
  release();
  return 0;
}

void Workers::forget(uint64_t token) {
  pl::MutexLock lock(mutex_);
  // An unknown token, or one end() already took, erases nothing.
  releases_.erase(token);
}

bool Workers::end(int boundMs) {
  std::vector<std::weak_ptr<pl::lxc::Authenticator>> keys;
  std::map<uint64_t, std::function<void()>> releases;
  {
    pl::MutexLock lock(mutex_);
    // Set under the mutex, so any start, track or onEnd that takes the mutex afterwards sees it
    // and refuses or acts at once.
    ending_ = true;
    // The lists are moved out, so the cancels and releases run without the mutex and nothing is
    // added to them later.
    keys.swap(keys_);
    releases.swap(releases_);
  }
  // Wakes every pause(), whose predicate now sees ending_.
  changed_.notify_all();
  endSignal_.fire();
  // Outside the mutex: a cancel reaches into the key library, and a release
  // may drop what a worker is about to report.
  for (const auto& weak : keys) {
    if (auto key = weak.lock()) key->cancel();
  }
  for (auto& [token, release] : releases) release();

  std::map<uint64_t, std::thread> left;
  {
    pl::MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    // Waits until every thread still in threads_ has reported. With 3 threads of which 2 have
    // reported, it waits for the third or the deadline.
    changed_.wait_until(lock.native(), deadline, [this]() PL_REQUIRES(mutex_) {
      return done_.size() == threads_.size();
    });
    reap();
    // What remains after the reap are the threads that did not report in time. Each still holds
    // the set, so the set outlives them.
    left.swap(threads_);
  }
  for (auto& [id, thread] : left) thread.detach();
  if (!left.empty()) {
    pl::LogWrite(pl::LogLevel::ERROR, "%zu worker thread(s) still running at the end, left behind", left.size());
  }
  return left.empty();
}

}  // namespace pl::clientui
