// The threads the client runs beside its main loop (request workers, the
// connect flows and their pictures, delayed calls) and what they may be
// blocked on (a call to a gate, the relay hub or the account server, a key
// waiting for its touch, a dialog's answer, a delay), so that none of them
// outlives the application: end() takes no new thread, fires the end signal
// its threads work under (which cuts their calls to far ends short), cancels
// every key operation, releases every waiting worker and waits for the
// running threads, within a bound.
//
// Made by the App and shared with its handles; a running thread keeps it
// alive. Any thread may call it, except end(): the thread that ends the App,
// once. A thread it runs must not call end().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/EndSignal.h"
#include "foundation/Mutex.h"

namespace pl::lxc {
class Authenticator;
}  // namespace pl::lxc

namespace pl::clientui {

class Workers : public std::enable_shared_from_this<Workers> {
 public:
  Workers() = default;
  // Lets go of any thread end() did not wait for (end() comes first).
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `body` on a thread of its own, under the set's end signal
  // (pl::EndSignal::Current() there). False, with `body` dropped, once end()
  // has begun; throws std::system_error when no thread can be made.
  bool start(std::function<void()> body) PL_EXCLUDES(mutex_);

  // Blocks the calling thread for `milliseconds`: false, at once, when
  // end() begins first.
  bool pause(int milliseconds) PL_EXCLUDES(mutex_);

  // A key whose operation end() cancels; one given after end() began is
  // cancelled at once. Held weakly: its worker keeps it alive.
  void track(const std::shared_ptr<pl::lxc::Authenticator>& key) PL_EXCLUDES(mutex_);

  // Something a worker waits for from the main thread (a dialog's answer):
  // `release` gives it up and runs once, on end() unless forget(token) came
  // first, or at once (token 0) when end() has begun.
  uint64_t onEnd(std::function<void()> release) PL_EXCLUDES(mutex_);
  void forget(uint64_t token) PL_EXCLUDES(mutex_);

  // Takes no new thread, fires the end signal, cancels the tracked keys, runs
  // every release and wakes every pause, then waits up to `boundMs` for the
  // running threads.
  // True when all ended; the others are let go with an ERROR line.
  bool end(int boundMs) PL_EXCLUDES(mutex_);

 private:
  void finished(uint64_t id) PL_EXCLUDES(mutex_);
  // Joins the threads that have finished their work.
  void reap() PL_REQUIRES(mutex_);

  pl::EndSignal endSignal_;  // the one the set's threads work under
  pl::Mutex mutex_;
  std::condition_variable changed_;  // a thread finished, or end() began
  bool ending_ PL_GUARDED_BY(mutex_) = false;
  uint64_t lastId_ PL_GUARDED_BY(mutex_) = 0;
  std::vector<std::weak_ptr<pl::lxc::Authenticator>> keys_ PL_GUARDED_BY(mutex_);
  std::map<uint64_t, std::function<void()>> releases_ PL_GUARDED_BY(mutex_);
  std::vector<uint64_t> done_ PL_GUARDED_BY(mutex_);  // finished, not yet joined
  std::map<uint64_t, std::thread> threads_ PL_GUARDED_BY(mutex_);
};

}  // namespace pl::clientui
