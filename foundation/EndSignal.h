// A one-way "give up now" for blocking calls to far ends (gates, the relay
// hub, programs such as curl): once fired it stays fired, and its
// descriptor stays readable, so a call that polls it beside its own socket
// or pipe wakes at once and reports that it was cancelled.
//
// A thread that does such work for an owner (the client's worker threads)
// runs under the owner's signal through a Scope; the calls it makes find it
// with Current() without every layer between having to pass it on.
//
// Owned by whoever fires it, which must outlive every thread working under
// it. Thread-safe: fire, fired and fd may be called from any thread.
#pragma once

#include <poll.h>

#include <atomic>

#include "foundation/UniqueFd.h"

namespace pl {

class EndSignal {
 public:
  // Throws pl::Error when the system gives no event descriptor.
  EndSignal();
  ~EndSignal() = default;
  EndSignal(const EndSignal&) = delete;
  EndSignal& operator=(const EndSignal&) = delete;

  // Idempotent; wakes every poll on fd().
  void fire();
  bool fired() const { return fired_.load(std::memory_order_acquire); }
  // Readable (POLLIN) once fired, never before; close-on-exec.
  int fd() const { return fd_.get(); }

  // The signal the calling thread works under; null outside any Scope.
  static const EndSignal* Current();
  // Whether the calling thread's signal has fired (false without one).
  static bool CurrentFired();

  // Puts the calling thread under `signal` (null: under none) until the
  // scope ends, when the previous one is back.
  class Scope {
   public:
    explicit Scope(const EndSignal* signal);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const EndSignal* previous_;
  };

 private:
  std::atomic<bool> fired_{false};
  UniqueFd fd_;
};

// poll() over `fds` and, when `end` is not null, its descriptor: the result
// of poll for `fds` alone, except that once `end` has fired it returns -1
// with errno ECANCELED, whatever else is ready. At most eight entries.
int PollUnlessEnded(pollfd* fds, nfds_t count, int timeoutMs, const EndSignal* end);

}  // namespace pl
