// The end signal: a poll beside it wakes when another thread fires it, stays
// woken afterwards, and a thread finds the signal it works under.
#include "foundation/EndSignal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/Clock.h"
#include "foundation/UniqueFd.h"

namespace pl {
namespace {

// A pipe whose ends close with the two UniqueFds. If pipe2 fails, both stay invalid, which tests
// check with read.valid() before use.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read.reset(ends[0]);
      write.reset(ends[1]);
    }
  }
};

// The idle pipe never becomes readable and the timeout is ten minutes, so only the signal can end
// this poll; the 60 s bound tells a wake-up from a timeout. An ended wait reports -1 with
// ECANCELED, and errno is saved at once because later calls may change it.
TEST(EndSignalTest, APollThatNothingElseWakesEndsWhenAnotherThreadFires) {
  EndSignal end;
  Pipe idle;
  ASSERT_TRUE(idle.read.valid());
  std::thread firing([&end] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    end.fire();
  });
  pollfd p{idle.read.get(), POLLIN, 0};
  const int64_t start = NowMs();
  errno = 0;
  const int rc = PollUnlessEnded(&p, 1, 600000, &end);
  const int error = errno;
  firing.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(error, ECANCELED);
  EXPECT_LT(ElapsedMs(start), 60000);
  EXPECT_TRUE(end.fired());
}

// A fired signal wins over a descriptor that is already ready. It stays fired, so each of the
// three polls ends, and its own descriptor remains readable.
TEST(EndSignalTest, OnceFiredEveryPollEndsAtOnceEvenWithItsOwnDescriptorReady) {
  EndSignal end;
  end.fire();
  end.fire();  // a second fire changes nothing
  Pipe ready;
  ASSERT_EQ(::write(ready.write.get(), "x", 1), 1);
  for (int round = 0; round < 3; ++round) {
    pollfd p{ready.read.get(), POLLIN, 0};
    errno = 0;
    EXPECT_EQ(PollUnlessEnded(&p, 1, 600000, &end), -1);
    EXPECT_EQ(errno, ECANCELED);
  }
  pollfd raw{end.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&raw, 1, 0), 1) << "the descriptor stays readable";
}

// With an unfired signal or none, results match plain poll: the write end never reads as ready,
// the read end has data, and a quiet 10 ms poll returns 0.
TEST(EndSignalTest, UnfiredOrAbsentSignalLeavesPollAsItWas) {
  Pipe ready;
  ASSERT_EQ(::write(ready.write.get(), "x", 1), 1);
  EndSignal end;
  const EndSignal* signals[] = {&end, nullptr};
  for (const EndSignal* signal : signals) {
    SCOPED_TRACE(signal ? "unfired" : "none");
    pollfd fds[2] = {{ready.write.get(), POLLIN, 0}, {ready.read.get(), POLLIN, 0}};
    EXPECT_EQ(PollUnlessEnded(fds, 2, 600000, signal), 1);
    EXPECT_EQ(fds[0].revents, 0);
    EXPECT_EQ(fds[1].revents, POLLIN);
    pollfd quiet{ready.write.get(), POLLIN, 0};
    EXPECT_EQ(PollUnlessEnded(&quiet, 1, 10, signal), 0);
  }
}

// Scope sets the calling thread's current signal and restores the previous one when it ends. A
// null scope hides any outer signal, and a new thread starts with no signal at all.
TEST(EndSignalTest, AThreadWorksUnderTheSignalOfItsInnermostScope) {
  EXPECT_EQ(EndSignal::Current(), nullptr);
  EXPECT_FALSE(EndSignal::CurrentFired());
  EndSignal outer;
  EndSignal inner;
  {
    EndSignal::Scope a(&outer);
    EXPECT_EQ(EndSignal::Current(), &outer);
    {
      EndSignal::Scope b(&inner);
      EXPECT_EQ(EndSignal::Current(), &inner);
      {
        EndSignal::Scope none(nullptr);
        EXPECT_EQ(EndSignal::Current(), nullptr);
      }
      inner.fire();
      EXPECT_TRUE(EndSignal::CurrentFired());
      // Another thread has a signal of its own, not this one's.
      const EndSignal* seen = &outer;
      std::thread([&seen] { seen = EndSignal::Current(); }).join();
      EXPECT_EQ(seen, nullptr);
    }
    EXPECT_EQ(EndSignal::Current(), &outer);
    EXPECT_FALSE(EndSignal::CurrentFired());
  }
  EXPECT_EQ(EndSignal::Current(), nullptr);
}

}  // namespace
}  // namespace pl
