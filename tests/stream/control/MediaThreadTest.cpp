#include "stream/control/MediaThread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "stream/Clock.h"

namespace pl::stream {
namespace {

// A fake clock that the fake sleep and yield move forward.
struct FakeTime {
  int64_t now = 1000000;
  std::vector<int64_t> sleepsUs;
  int yields = 0;
  int interruptFirst = 0;  // sleeps that end early with EINTR, after half their time
  int64_t yieldStepUs = 30;

  static int64_t Now(void* c) { return static_cast<FakeTime*>(c)->now; }
  static int Sleep(void* c, const timespec* request, timespec* remaining) {
    auto* t = static_cast<FakeTime*>(c);
    const int64_t us = request->tv_sec * 1000000 + request->tv_nsec / 1000;
    t->sleepsUs.push_back(us);
    if (t->interruptFirst > 0) {
      --t->interruptFirst;
      t->now += us / 2;
      const int64_t left = us - us / 2;
      remaining->tv_sec = left / 1000000;
      remaining->tv_nsec = (left % 1000000) * 1000;
      errno = EINTR;
      return -1;
    }
    t->now += us;
    return 0;
  }
  static void Yield(void* c) {
    auto* t = static_cast<FakeTime*>(c);
    ++t->yields;
    t->now += t->yieldStepUs;
  }
  SleepHooks hooks() { return {Now, Sleep, Yield, this}; }
};

TEST(MediaThreadTest, SleepStepsOnAnInjectedClock) {
  struct Row {
    const char* name;
    int64_t aheadUs;
    int interrupts;
    std::vector<int64_t> sleeps;
  };
  const Row rows[] = {
      {"5 ms ahead: one sleep to 200 us before", 5000, 0, {4800}},
      {"100 us ahead: yields only", 100, 0, {}},
      {"exactly 200 us ahead: yields only", 200, 0, {}},
      {"in the past: nothing", -50, 0, {}},
      {"2.5 s ahead: whole seconds and the rest", 2500000, 0, {2499800}},
      {"interrupted twice: sleeps on for what remained", 10000, 2, {9800, 4900, 2450}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeTime t;
    t.interruptFirst = r.interrupts;
    const int64_t deadline = t.now + r.aheadUs;
    PreciseSleepUntil(deadline, t.hooks());
    EXPECT_EQ(t.sleepsUs, r.sleeps);
    EXPECT_GE(t.now, deadline);
    EXPECT_LT(t.now, std::max(deadline, int64_t{1000000}) + t.yieldStepUs);
  }
}

TEST(MediaThreadTest, RealSleepsNeverWakeEarlyAndLandCloseToTheDeadline) {
  // Never before the deadline, every time. How late depends on the load of
  // the machine (a yield can hand the processor away for a whole time
  // slice when every core is busy), so closeness is judged on the best of
  // the tries and only against a bound that a wrong unit or a missing
  // wake-up would break; the exact steps are tested on the injected clock.
  for (int64_t aheadUs : {100, 5000, 20000}) {
    SCOPED_TRACE(aheadUs);
    int64_t best = INT64_MAX;
    for (int i = 0; i < 15; ++i) {
      const int64_t deadline = NowUs() + aheadUs;
      PreciseSleepUntil(deadline);
      const int64_t late = NowUs() - deadline;
      ASSERT_GE(late, 0);
      EXPECT_LT(late, 10000000);  // one try may meet a stall of seconds
      best = std::min(best, late);
    }
    EXPECT_LT(best, 20000);
    std::printf("[ timing ] %lld us ahead: best wake-up %lld us after the deadline\n",
                static_cast<long long>(aheadUs), static_cast<long long>(best));
  }
  const int64_t before = NowUs();
  PreciseSleepUntil(before - 1000);
  EXPECT_LT(NowUs() - before, 10000000);
}

int Policy(int* priority) {
  int policy = -1;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  *priority = param.sched_priority;
  return policy;
}

TEST(MediaThreadTest, EnteringTwiceChangesSchedulingOnceAndLeavingRestoresIt) {
  bool permitted = true;
  std::thread worker([&] {
    int priority = 0;
    LeaveMediaThreadClass();  // never entered: nothing changes
    EXPECT_EQ(Policy(&priority), SCHED_OTHER);
    if (!EnterMediaThreadClass(L"Games")) {
      permitted = false;
      return;
    }
    EXPECT_EQ(Policy(&priority), SCHED_FIFO);
    EXPECT_EQ(priority, 10);
    // Moved to another priority behind the flag's back: a second enter
    // answers true from the flag without setting the policy again.
    sched_param other{};
    other.sched_priority = 5;
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &other), 0);
    EXPECT_TRUE(EnterMediaThreadClass(L"Games"));
    EXPECT_EQ(Policy(&priority), SCHED_FIFO);
    EXPECT_EQ(priority, 5);
    LeaveMediaThreadClass();
    EXPECT_EQ(Policy(&priority), SCHED_OTHER);
    EXPECT_EQ(priority, 0);
  });
  worker.join();
  if (!permitted) GTEST_SKIP() << "this process may not use real-time scheduling; the refusal is tested below";
  // The flag is per thread: this thread never entered.
  int priority = 0;
  EXPECT_EQ(Policy(&priority), SCHED_OTHER);
}

TEST(MediaThreadTest, WithoutTheRightEnteringFailsAndLeavingDoesNothing) {
  // A child without real-time rights: no RLIMIT_RTPRIO and, when the test
  // runs as root, an ordinary user id.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0) _exit(10);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(11);
    if (EnterMediaThreadClass(L"Games")) _exit(12);
    int priority = -1;
    if (Policy(&priority) != SCHED_OTHER) _exit(13);
    LeaveMediaThreadClass();
    if (Policy(&priority) != SCHED_OTHER || priority != 0) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}


}  // namespace
}  // namespace pl::stream
