/*
 * Implements the fire-once signal over a nonblocking eventfd counter, a per-thread pointer that
 * Scope installs and restores, and a poll wrapper that appends the signal's descriptor to the
 * caller's set.
 */
#include "foundation/EndSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/Error.h"

namespace pl {

namespace {

// Each thread has its own pointer, so Scopes on different threads never interfere; nested Scopes
// restore through previous_.
thread_local const EndSignal* t_current = nullptr;

// Caps the caller's entries so the combined set fits a stack array with one extra slot.
constexpr nfds_t kMaxPolled = 8;

}  // namespace

EndSignal::EndSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) throw Error(std::string("end signal: ") + std::strerror(errno));
}

void EndSignal::fire() {
  // Only the first caller writes; later calls return at once.
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  // Never read back: the counter stays above zero, so every later poll
  // finds the descriptor readable too.
  const uint64_t one = 1;
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

const EndSignal* EndSignal::Current() { return t_current; }

bool EndSignal::CurrentFired() { return t_current != nullptr && t_current->fired(); }

EndSignal::Scope::Scope(const EndSignal* signal) : previous_(t_current) { t_current = signal; }

EndSignal::Scope::~Scope() { t_current = previous_; }

int PollUnlessEnded(pollfd* fds, nfds_t count, int timeoutMs, const EndSignal* end) {
  if (end == nullptr) return ::poll(fds, count, timeoutMs);
  if (count > kMaxPolled) {
    errno = EINVAL;
    return -1;
  }
  if (end->fired()) {
    errno = ECANCELED;
    return -1;
  }
  pollfd all[kMaxPolled + 1];
  for (nfds_t i = 0; i < count; ++i) all[i] = fds[i];
  all[count] = pollfd{end->fd(), POLLIN, 0};
  const int rc = ::poll(all, count + 1, timeoutMs);
  if (rc < 0) return rc;
  // Checked after poll too, so a fire during the wait reports cancellation even when other
  // descriptors became ready; the caller's revents are then left untouched.
  if (all[count].revents != 0 || end->fired()) {
    errno = ECANCELED;
    return -1;
  }
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
  return rc;
}

}  // namespace pl
