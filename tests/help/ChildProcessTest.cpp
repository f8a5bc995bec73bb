// Starting and watching a hand-off program: standard input fed from a text,
// nothing else of ours inherited, SIGPIPE at its default even though this
// program ignores it, a program that cannot run reported at once, and the
// end and SIGTERM reaching exactly that child through its descriptor.
#include "help/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <iterator>
#include <thread>

#include "tests/foundation/TestUtil.h"
#include "tests/support/ChildState.h"

namespace pl::tessant {
namespace {

class ChildProcessTest : public pl::test::TempDirTest {
 protected:
  std::string Read(const std::string& name) const {
    std::ifstream f(Path(name));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

TEST_F(ChildProcessTest, FeedsInputAndReportsTheExit) {
  const std::string script = "cat > '" + Path("in") + "'; exit 3";
  std::string error;
  std::shared_ptr<ChildProcess> child = SpawnWithInput({"/bin/sh", "-c", script}, "the launch text", error);
  ASSERT_TRUE(child) << error;
  EXPECT_GT(child->pid(), 0);
  EXPECT_EQ(child->wait(), 3);
  EXPECT_EQ(Read("in"), "the launch text");
  // After the reap a signal reaches no one, whoever has the id now.
  child->terminate();
}

TEST_F(ChildProcessTest, PassesOnlyItsDescriptorsAndDefaultSignalsAndEndsOnTerminate) {
  ASSERT_NE(::signal(SIGPIPE, SIG_IGN), SIG_ERR);
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  std::string error;
  std::shared_ptr<ChildProcess> child = SpawnWithInput({"/bin/sleep", "60"}, "", error);
  ::close(leaky);
  ASSERT_TRUE(child) << error;
  // Read only once it sleeps: while it starts, its loader briefly holds its
  // libraries on descriptor 3.
  EXPECT_TRUE(test::WaitUntilAsleep(child->pid())) << "the child never went to sleep";
  EXPECT_EQ(test::OpenDescriptors(child->pid()), (std::set<int>{0, 1, 2}));
  EXPECT_EQ(test::SignalMask(child->pid(), "SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(test::SignalMask(child->pid(), "SigBlk"), 0u);

  int exit = 0;
  std::thread watcher([&] { exit = child->wait(); });
  child->terminate();
  watcher.join();
  EXPECT_EQ(exit, 128 + SIGTERM);
}

TEST_F(ChildProcessTest, ProgramsThatCannotRunAreFailures) {
  std::ofstream(Path("not-a-program")) << "plain text\n";
  ASSERT_EQ(::chmod(Path("not-a-program").c_str(), 0755), 0);
  std::ofstream(Path("not-executable")) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(Path("not-executable").c_str(), 0644), 0);
  struct Row {
    std::vector<std::string> argv;
    const char* error;
  };
  for (const Row& r : std::vector<Row>{{{Path("missing")}, "No such file or directory"},
                                       {{Path("not-a-program")}, "Exec format error"},
                                       {{Path("not-executable")}, "Permission denied"},
                                       {{"sh", "-c", "exit 0"}, "No such file or directory"},
                                       {{}, "no program"}}) {
    std::string error;
    EXPECT_EQ(SpawnWithInput(r.argv, "input", error), nullptr) << (r.argv.empty() ? "" : r.argv[0]);
    EXPECT_NE(error.find(r.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace pl::tessant
