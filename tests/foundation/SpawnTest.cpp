// Starting a program: each descriptor on its number and nothing else of
// ours, whatever numbers the sources sit on; default SIGPIPE, no blocked
// signals, its own process group and environment on request; the input
// pipe; programs that cannot run reported at once; spawns from several
// threads keeping their own pipes.
#include "foundation/Spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "tests/foundation/TestUtil.h"
#include "tests/support/ChildState.h"

namespace pl {
namespace {

// Fixture for SpawnProgram tests. It records each sleeper it starts so that TearDown can kill and
// reap it.
class SpawnTest : public test::TempDirTest {
 protected:
  void TearDown() override {
    // SIGKILL followed by waitpid ends and reaps every sleeper, even when an assertion stopped the
    // test early.
    for (pid_t pid : sleepers_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    TempDirTest::TearDown();
  }
  // /bin/sleep started with `options`, once it has finished starting.
  pid_t Sleeper(const SpawnOptions& options) {
    SpawnedChild child;
    std::string error;
    if (!SpawnProgram({"/bin/sleep", "60"}, options, child, error)) {
      ADD_FAILURE() << error;
      return -1;
    }
    // The pid is recorded before waiting, so the child is killed in TearDown even if it never
    // falls asleep.
    sleepers_.push_back(child.pid);
    // The checks below read the child's /proc entries, so they must see sleep itself running and
    // not the child part way through starting.
    EXPECT_TRUE(test::WaitUntilAsleep(child.pid)) << "the child never went to sleep";
    return child.pid;
  }
  int Open(const std::string& name) {
    // There is no O_CLOEXEC here, so these descriptors would survive exec; only SpawnProgram's own
    // handling can keep them out of the child.
    const int fd = ::open(Path(name).c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_GE(fd, 0) << name;
    return fd;
  }

  std::vector<pid_t> sleepers_;
};

// What a descriptor of `pid` refers to ("/tmp/...", "pipe:[123]" ...).
std::string Target(pid_t pid, int fd) {
  std::error_code ec;
  // The error_code overload returns an empty path for a descriptor that does not exist instead of
  // throwing, so a missing descriptor fails the comparison.
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

TEST_F(SpawnTest, PlacesEachDescriptorAndPassesNothingElse) {
  // Sources on awkward numbers: on the very number they go to, on the number
  // another one goes to, and below the hand-over; plus one without
  // close-on-exec that must stay behind.
  const int a = Open("a"), b = Open("b"), c = Open("c"), leaky = Open("leaky");
  ASSERT_EQ(::dup2(a, 20), 20);
  ASSERT_EQ(::dup2(b, 21), 21);
  ASSERT_EQ(::dup2(c, 5), 5);
  struct Row {
    const char* name;
    SpawnOptions options;
    std::map<int, int> placed;  // child's number -> our descriptor
  };
  // A value of -1 leaves that descriptor inherited.
  auto options = [](int in, int out, int handOver, int at) {
    SpawnOptions o;
    o.stdinFd = in;
    o.outFd = out;
    o.handOverFd = handOver;
    o.handOverAt = at;
    return o;
  };
  // Output also goes to descriptor 2. In the last row the output source sits on 5, the number the
  // hand-over goes to, so it must reach 1 and 2 before 21 is placed on 5.
  const Row rows[] = {
      {"all inherited", options(-1, -1, -1, 3), {}},
      {"input and output", options(20, 21, -1, 3), {{0, 20}, {1, 21}, {2, 21}}},
      {"hand-over on 3", options(-1, -1, 20, 3), {{3, 20}}},
      {"hand-over already on its number", options(-1, -1, 5, 5), {{5, 5}}},
      {"hand-over far above every open descriptor", options(-1, -1, 20, 40), {{40, 20}}},
      {"output on the hand-over's number", options(20, 5, 21, 5), {{0, 20}, {1, 5}, {2, 5}, {5, 21}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const pid_t pid = Sleeper(row.options);
    ASSERT_GT(pid, 0);
    std::set<int> expected = {0, 1, 2};
    for (const auto& [number, ours] : row.placed) {
      expected.insert(number);
      EXPECT_EQ(Target(pid, number), Target(::getpid(), ours)) << number;
    }
    for (int number : {0, 1, 2}) {
      if (!row.placed.count(number)) {
        EXPECT_EQ(Target(pid, number), Target(::getpid(), number)) << number;
      }
    }
    // The comparison is exact: a, b, c, leaky and any other descriptor of ours must be absent
    // unless the row placed it.
    EXPECT_EQ(test::OpenDescriptors(pid), expected);
  }
  for (int fd : {a, b, c, leaky, 20, 21, 5}) ::close(fd);
}

TEST_F(SpawnTest, SignalsStartAtTheirDefaultsAndGroupAndEnvironmentOnRequest) {
  // The parent ignores SIGPIPE and blocks SIGUSR1 only around the spawn, so the child must reset
  // both itself.
  ASSERT_NE(::signal(SIGPIPE, SIG_IGN), SIG_ERR);
  sigset_t usr1, old;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  const pid_t plain = Sleeper({});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GT(plain, 0);
  // In /proc status, signal n is bit n - 1 of the mask.
  EXPECT_EQ(test::SignalMask(plain, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(test::SignalMask(plain, "SigBlk"), 0u);
  // Without newGroup the child stays in our process group, and with envp unset it inherits our
  // environment byte for byte.
  EXPECT_EQ(::getpgid(plain), ::getpgrp());
  EXPECT_EQ(test::Slurp("/proc/" + std::to_string(plain) + "/environ"), test::Slurp("/proc/self/environ"));

  char a[] = "A=1", b[] = "B=two";
  char* env[] = {a, b, nullptr};
  SpawnOptions own;
  own.newGroup = true;
  own.envp = env;
  const pid_t leader = Sleeper(own);
  ASSERT_GT(leader, 0);
  EXPECT_EQ(::getpgid(leader), leader);
  // The explicit length of 10 (4 for "A=1" with its NUL, 6 for "B=two" with its NUL) keeps the
  // embedded NULs.
  EXPECT_EQ(test::Slurp("/proc/" + std::to_string(leader) + "/environ"), std::string("A=1\0B=two\0", 10));
}

TEST_F(SpawnTest, InputPipeFeedsTheProgramAndThePidfdWatchesIt) {
  SpawnOptions options;
  options.stdinPipe = true;
  SpawnedChild child;
  std::string error;
  ASSERT_TRUE(SpawnProgram({"/bin/sh", "-c", "cat > '" + Path("in") + "'; exit 7"}, options, child, error)) << error;
  ASSERT_TRUE(child.input.valid());
  // Our ends are close-on-exec, so later children cannot inherit them.
  EXPECT_TRUE(::fcntl(child.input.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(child.pidfd.get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(::write(child.input.get(), "input text", 10), 10);
  // Closing the input gives cat end of file; without this the shell never exits and waitid blocks.
  child.input.reset();
  siginfo_t info{};
  ASSERT_EQ(::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd.get()), &info, WEXITED), 0);
  EXPECT_EQ(info.si_pid, child.pid);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 7);
  EXPECT_EQ(test::Slurp(Path("in")), "input text");
}

TEST_F(SpawnTest, ProgramsThatCannotRunAreFailures) {
  std::ofstream(Path("not-a-program")) << "plain text\n";
  ASSERT_EQ(::chmod(Path("not-a-program").c_str(), 0755), 0);
  std::ofstream(Path("not-executable")) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(Path("not-executable").c_str(), 0644), 0);
  SpawnOptions handOverOnTwo;
  handOverOnTwo.handOverFd = STDIN_FILENO;
  handOverOnTwo.handOverAt = 2;
  struct Row {
    std::vector<std::string> argv;
    SpawnOptions options;
    const char* error;
  };
  // Each failure is reported by SpawnProgram itself, with the exec error text. A bare "sh" fails
  // because there is no PATH search, and a hand-over onto a standard number is refused.
  const Row rows[] = {{{Path("missing")}, {}, "No such file or directory"},
                      {{Path("not-a-program")}, {}, "Exec format error"},
                      {{Path("not-executable")}, {}, "Permission denied"},
                      {{"sh", "-c", "exit 0"}, {}, "No such file or directory"},  // no search of PATH
                      {{}, {}, "no program"},
                      {{"/bin/true"}, handOverOnTwo, "hand-over descriptor on a standard number"}};
  for (const Row& r : rows) {
    SpawnedChild child;
    std::string error;
    EXPECT_FALSE(SpawnProgram(r.argv, r.options, child, error)) << (r.argv.empty() ? "" : r.argv[0]);
    EXPECT_NE(error.find(r.error), std::string::npos) << error;
    // A failed spawn leaves no pid and no pidfd.
    EXPECT_EQ(child.pid, -1);
    EXPECT_FALSE(child.pidfd.valid());
  }
}

// Children started at the same time from several threads each get their own
// pipes: every output pipe ends (no other child holds its write end) with
// exactly its own text.
TEST_F(SpawnTest, ConcurrentSpawnsKeepTheirOwnPipes) {
  constexpr int kThreads = 4, kRounds = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string text = "thread " + std::to_string(t) + " round " + std::to_string(round);
        int out[2];
        // O_CLOEXEC keeps this write end out of children that other threads start at the same
        // moment.
        if (::pipe2(out, O_CLOEXEC) != 0) {
          failures[t] = "pipe";
          return;
        }
        UniqueFd outRead(out[0]), outWrite(out[1]);
        SpawnOptions options;
        options.stdinPipe = true;
        options.outFd = outWrite.get();
        SpawnedChild child;
        std::string error;
        if (!SpawnProgram({"/bin/cat"}, options, child, error)) {
          failures[t] = error;
          return;
        }
        // Our copy of the write end is dropped so that the read loop ends once cat exits.
        outWrite.reset();
        if (::write(child.input.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
          failures[t] = "write";
        }
        child.input.reset();
        std::string got;
        char buf[256];
        // The read sees end of file only when every write end is closed, so a leaked copy in
        // another child would hang this loop.
        for (ssize_t n; (n = ::read(outRead.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        if (got != text) failures[t] = "got \"" + got + "\" for \"" + text + "\"";
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failures[t] = "cat failed";
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace pl
