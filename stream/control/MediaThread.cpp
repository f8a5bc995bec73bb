/*
 * Waits for a deadline by sleeping coarsely until 200 us before it, then yielding until the clock
 * reaches it. The clock, sleep and yield go through hooks, so tests can drive the wait without
 * real time. A per-thread flag records a successful switch to real-time scheduling, so leaving
 * undoes only what entering did.
 */
#include "stream/control/MediaThread.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>

#include "stream/Clock.h"

namespace pl::stream {

namespace {

constexpr int64_t kSpinMarginUs = 200;
constexpr int kMediaPriority = 10;

// Set only after pthread_setschedparam succeeded, so leaving on a thread that never entered
// changes nothing.
thread_local bool t_media = false;

int64_t RealNow(void*) { return NowUs(); }
int RealSleep(void*, const timespec* request, timespec* remaining) { return nanosleep(request, remaining); }
void RealYield(void*) { sched_yield(); }

}  // namespace

void PreciseSleepUntil(int64_t deadlineUs, const SleepHooks& hooks) {
  for (;;) {
    const int64_t remainingUs = deadlineUs - hooks.now(hooks.context);
    // Less than 1 us left counts as reached, which skips the yield loop as well.
    if (remainingUs < 1) return;
    if (remainingUs <= kSpinMarginUs) break;
    const int64_t sleepUs = remainingUs - kSpinMarginUs;
    // Example: 1,234,567 us left sleeps 1,234,367 us, split into 1 s and 234,367,000 ns.
    timespec request{static_cast<time_t>(sleepUs / 1000000), static_cast<long>(sleepUs % 1000000) * 1000};
    timespec left{};
    // An interrupted sleep goes on for what remained; any other error ends
    // the sleep phase and the loop looks at the clock again.
    while (hooks.sleep(hooks.context, &request, &left) != 0 && errno == EINTR) request = left;
  }
  while (hooks.now(hooks.context) < deadlineUs) hooks.yield(hooks.context);
}

void PreciseSleepUntil(int64_t deadlineUs) {
  PreciseSleepUntil(deadlineUs, SleepHooks{RealNow, RealSleep, RealYield, nullptr});
}

bool EnterMediaThreadClass(const wchar_t* /*className*/) {
  if (t_media) return true;
  sched_param param{};
  param.sched_priority = kMediaPriority;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) return false;
  t_media = true;
  return true;
}

void LeaveMediaThreadClass() {
  if (!t_media) return;
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
  t_media = false;
}

}  // namespace pl::stream
