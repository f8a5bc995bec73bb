// The descriptor owner closes exactly what it owns, once.
#include "foundation/UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace pl {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int NewFd() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  ::close(ends[1]);
  return ends[0];
}

TEST(UniqueFd, ClosesOnDestructionAndReset) {
  const int a = NewFd();
  ASSERT_GE(a, 0);
  { UniqueFd owner(a); EXPECT_EQ(owner.get(), a); }
  EXPECT_FALSE(IsOpen(a));

  UniqueFd owner(NewFd());
  const int b = owner.get();
  const int c = NewFd();
  owner.reset(c);
  EXPECT_FALSE(IsOpen(b));
  EXPECT_TRUE(IsOpen(c));
  owner.reset();
  EXPECT_FALSE(IsOpen(c));
  EXPECT_FALSE(owner.valid());
}

TEST(UniqueFd, ReleaseAndMoveHandOverOwnership) {
  UniqueFd first(NewFd());
  const int fd = first.get();
  UniqueFd second(std::move(first));
  EXPECT_EQ(first.get(), -1);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(second.get(), fd);

  UniqueFd third(NewFd());
  const int old = third.get();
  third = std::move(second);
  EXPECT_FALSE(IsOpen(old));  // the overwritten descriptor is closed
  EXPECT_EQ(third.get(), fd);
  EXPECT_TRUE(IsOpen(fd));

  const int released = third.release();
  EXPECT_EQ(released, fd);
  EXPECT_FALSE(third.valid());
  EXPECT_TRUE(IsOpen(fd));  // released, not closed
  ::close(released);
}

}  // namespace
}  // namespace pl
