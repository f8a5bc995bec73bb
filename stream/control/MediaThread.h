// Timing support for the stream session's network and send threads: a
// sleep that wakes close to a deadline of the monotonic clock (NowUs), the
// switch of the calling thread into real-time scheduling for media work and
// back, and a timer-resolution guard that has nothing to do on Linux.
// Each function acts on the calling thread only; any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace pl::stream {

// Sleeps until about 200 us before the deadline, then yields until
// NowUs() reaches it. Returns at once for a deadline already passed.
void PreciseSleepUntil(int64_t deadlineUs);

// The same steps over injected clock, sleep and yield functions, so that
// they can be driven without real time. `sleep` is nanosleep's contract:
// 0, or -1 with errno and the time left in `remaining`.
struct SleepHooks {
  int64_t (*now)(void* context);
  int (*sleep)(void* context, const timespec* request, timespec* remaining);
  void (*yield)(void* context);
  void* context;
};
void PreciseSleepUntil(int64_t deadlineUs, const SleepHooks& hooks);

// Moves the calling thread to SCHED_FIFO priority 10. True when it is now
// (or already was) in the media class; false, leaving the thread as it
// was, when the process lacks the right. `className` names the class on
// systems that have named ones; it is not used here.
bool EnterMediaThreadClass(const wchar_t* className);
// Back to SCHED_OTHER when this thread entered the media class; otherwise nothing.
void LeaveMediaThreadClass();

// The system timer already has the resolution the send loop needs, so the
// guard only marks its scope.
class TimerResolution {
 public:
  TimerResolution() : active_(true) {}
  TimerResolution(const TimerResolution&) = delete;
  TimerResolution& operator=(const TimerResolution&) = delete;

  bool active() const { return active_; }

 private:
  bool active_;
};

}  // namespace pl::stream
