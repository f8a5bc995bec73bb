#include "foundation/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/EndSignal.h"
#include "tests/foundation/TestUtil.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The limit for a child that ends on its own: only a hang reaches it, and a
// loaded machine may take seconds to start a program.
constexpr int kEndsOnItsOwnMs = 30000;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The processes of this one whose command is `name`, zombies included: a
// child keeps its /proc entry until it is reaped.
std::vector<pid_t> ChildrenNamed(const std::string& name) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;  // ended meanwhile
    // "pid (comm) state ppid ...", where comm may hold spaces and brackets.
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (stat.substr(open + 1, close - open - 1) == name && ppid == ::getpid()) out.push_back(std::stoi(pid));
  }
  return out;
}

class Process : public pl::test::TempDirTest {
 protected:
  std::string MakeFile(const std::string& name, const std::string& text, mode_t mode) {
    const std::string p = Path(name);
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
};

TEST_F(Process, FindProgramSearchesOnlyTheFixedDirectories) {
  const std::string sh = pl::lx::FindProgram("sh");
  ASSERT_FALSE(sh.empty());
  EXPECT_TRUE(sh == "/usr/bin/sh" || sh == "/bin/sh") << sh;  // /usr/sbin and /sbin hold no sh
  const std::string mine = MakeFile("pl-only-here", "#!/bin/sh\nexit 0\n", 0755);
  const std::string plain = MakeFile("plain", "data", 0644);
  fs::create_directory(dir_ + "/adir");

  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"outside the six directories", "pl-only-here", ""},
      {"full path", mine, mine},
      {"not executable", plain, ""},
      {"directory", dir_ + "/adir", ""},
      {"missing path", dir_ + "/none", ""},
      {"unknown name", "pl-no-such-program-xyz", ""},
  };
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir_ + ":" + oldPath).c_str(), 1);  // the caller's PATH plays no part
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pl::lx::FindProgram(c.in), c.out);
  }
  ::setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(Process, ExitCodesAndOutput) {
  const std::string badInterp = MakeFile("badinterp", "#!/nonexistent/interpreter\n", 0755);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool started;
    int exitCode;
    std::string output;
  } cases[] = {
      {"line and exit 0", {"printf", "hello %s\\n", "world"}, true, 0, "hello world\n"},
      {"standard error", {"sh", "-c", "echo oops >&2"}, true, 0, "oops\n"},
      {"both streams in order", {"sh", "-c", "echo a; echo b >&2; echo c"}, true, 0, "a\nb\nc\n"},
      {"exit 3", {"sh", "-c", "exit 3"}, true, 3, ""},
      {"SIGTERM", {"sh", "-c", "kill -TERM $$"}, true, 128 + SIGTERM, ""},
      {"exec fails", {badInterp}, true, 127, ""},
      {"not found", {"pl-no-such-program-xyz", "arg"}, false, -1, "pl-no-such-program-xyz: not found"},
      {"empty argument list", {}, false, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pl::lx::RunResult r = pl::lx::Run(c.argv, "", kEndsOnItsOwnMs);
    EXPECT_EQ(r.started, c.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST_F(Process, ChildSeesExactlyThreeEnvironmentEntries) {
  ::setenv("HOME", "/should/not/leak", 1);
  ::setenv("PL_SECRET_MARKER", "x", 1);
  const pl::lx::RunResult r = pl::lx::Run({"env"}, "", kEndsOnItsOwnMs);
  ASSERT_EQ(r.exitCode, 0);
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"LANG=C", "LC_ALL=C", "PATH=/usr/sbin:/sbin:/usr/bin:/bin"}));
  ::unsetenv("PL_SECRET_MARKER");
}

TEST_F(Process, ChildGetsOnlyItsThreeDescriptorsAndDefaultSigpipe) {
  // A descriptor opened without close-on-exec must still not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const int high = ::dup2(leaked, 57);
  ASSERT_EQ(high, 57);
  const pl::lx::RunResult fds = pl::lx::Run(
      {"sh", "-c", "for n in 0 1 2; do [ -e /proc/$$/fd/$n ] || exit 1; done; [ -e /proc/$$/fd/57 ] && exit 2; "
                   "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && exit 3; exit 0"},
      "", kEndsOnItsOwnMs);
  ::close(high);
  ::close(leaked);
  EXPECT_EQ(fds.exitCode, 0) << fds.output;

  // This process ignores SIGPIPE; the child must start with the default.
  const pl::lx::RunResult st = pl::lx::Run({"grep", "^SigIgn:", "/proc/self/status"}, "", kEndsOnItsOwnMs);
  ASSERT_EQ(st.exitCode, 0) << st.output;
  const unsigned long long ignored = std::stoull(st.output.substr(st.output.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << st.output;
}

TEST_F(Process, StandardInputIsFedWhileOutputIsRead) {
  EXPECT_EQ(pl::lx::Run({"cat"}, "short input", kEndsOnItsOwnMs).output, "short input");
  // Larger than both pipe buffers: writing first and reading after would
  // deadlock with a child that echoes as it reads.
  std::string big(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const pl::lx::RunResult r = pl::lx::Run({"cat"}, big, 20000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.output == big) << "output size " << r.output.size();
  // Empty input: the child sees end of input at once.
  EXPECT_EQ(pl::lx::Run({"wc", "-c"}, "", kEndsOnItsOwnMs).output, "0\n");
}

TEST_F(Process, ChildThatNeverReadsLargeInputDoesNotOutliveTheDeadline) {
  const auto start = Clock::now();
  const pl::lx::RunResult r = pl::lx::Run({"sleep", "60"}, std::string(8 * 1024 * 1024, 'x'), 300);
  const long long ms = MsSince(start);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 30000);  // the child would sleep 60 s
}

TEST_F(Process, ChildExitingWithoutReadingInputIsNoSignalForUs) {
  // With the default action a SIGPIPE from writing to the closed pipe would
  // end this test program.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  pl::lx::RunResult r;
  for (int i = 0; i < 5; ++i) r = pl::lx::Run({"true"}, std::string(4 * 1024 * 1024, 'x'), kEndsOnItsOwnMs);
  // The run left the process's signal handling as it found it: the action
  // is still the default one and the thread does not block SIGPIPE.
  struct sigaction after {};
  ::sigaction(SIGPIPE, &old, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_EQ(::sigismember(&mask, SIGPIPE), 0);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
}

TEST_F(Process, DeadlineEndsTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int limit;
    long long minMs, maxMs;
  } cases[] = {
      // The upper bounds only tell "stopped at the deadline" from "waited for
      // the child" (60 s), with room for a loaded machine.
      {"sleeps beyond the limit", {"sleep", "60"}, 300, 250, 30000},
      {"closes its output and keeps running", {"sh", "-c", "exec >&- 2>&-; sleep 60"}, 300, 250, 30000},
      {"limit of 0", {"sleep", "60"}, 0, 0, 30000},
      {"negative limit", {"sleep", "60"}, -5, 0, 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    const pl::lx::RunResult r = pl::lx::Run(c.argv, "", c.limit);
    const long long ms = MsSince(start);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
  }
  // Output read before the deadline is kept. The deadline leaves the start
  // and the echo time on a loaded machine; the sleep still outlasts it.
  const pl::lx::RunResult partial = pl::lx::Run({"sh", "-c", "echo early; sleep 10"}, "", 5000);
  EXPECT_TRUE(partial.timedOut);
  EXPECT_EQ(partial.output, "early\n");
}

TEST_F(Process, EndSignalKillsAndReapsTheChildAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  } cases[] = {
      {"never ends and keeps its output open", {"sleep", "600"}},
      // Run then waits for its exit with no output left to poll.
      {"closes its output and keeps running", {"sh", "-c", "exec >&- 2>&-; exec sleep 600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pl::EndSignal end;
    pl::lx::RunResult r;
    Clock::time_point returned;
    const auto start = Clock::now();
    // The limit only ends a run that the signal failed to stop.
    std::thread runner([&] {
      r = pl::lx::Run(c.argv, "", 60000, &end);
      returned = Clock::now();
    });
    // Fired one second in, once the child is sleep.
    bool running = false;
    while (!(running = !ChildrenNamed("sleep").empty()) && MsSince(start) < 60000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(1));
    const auto fired = Clock::now();
    end.fire();
    runner.join();
    EXPECT_TRUE(running) << "the child never became sleep";
    // The run's limit is 60 s and the child sleeps 600 s.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - fired).count(), 10000);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(ChildrenNamed("sleep"), std::vector<pid_t>{}) << "the child was left running or unreaped";
  }
}

TEST_F(Process, AFiredEndSignalStartsNothing) {
  const std::string marker = Path("started");
  const std::vector<std::string> argv = {"touch", marker};
  pl::EndSignal end;
  // Not yet fired, the signal changes nothing: the program leaves its mark.
  const pl::lx::RunResult ran = pl::lx::Run(argv, "", kEndsOnItsOwnMs, &end);
  EXPECT_EQ(ran.exitCode, 0) << ran.output;
  EXPECT_FALSE(ran.cancelled);
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  end.fire();
  struct Case {
    const char* name;
    std::function<pl::lx::RunResult()> run;
  } cases[] = {
      {"given", [&] { return pl::lx::Run(argv, "", kEndsOnItsOwnMs, &end); }},
      {"the calling thread's, by default",
       [&] {
         const pl::EndSignal::Scope scope(&end);
         return pl::lx::Run(argv, "", kEndsOnItsOwnMs);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pl::lx::RunResult r = c.run();
    EXPECT_FALSE(r.started);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(Process, OutputIsCappedNearFourMiB) {
  const pl::lx::RunResult r = pl::lx::Run({"head", "-c", "10485760", "/dev/zero"}, "", 30000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_GE(r.output.size(), 4194304u);
  EXPECT_LE(r.output.size(), 4198399u);
  EXPECT_EQ(r.output.find_first_not_of('\0'), std::string::npos);
}

TEST_F(Process, ConcurrentRunsKeepTheirOwnPipes) {
  // A stdin write end leaking into another run's child would keep that
  // child's cat waiting for end of input until its deadline: it would end
  // timed out instead of by itself.
  constexpr int kThreads = 8;
  std::vector<pl::lx::RunResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &results] {
      for (int i = 0; i < 5; ++i) results[t] = pl::lx::Run({"cat"}, "run " + std::to_string(t), 10000);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(results[t].exitCode, 0);
    EXPECT_FALSE(results[t].timedOut);
    EXPECT_EQ(results[t].output, "run " + std::to_string(t));
  }
}

}  // namespace
