// The master-key hand-over: the parent's pipe, the console child's side,
// and that no other child ever holds the pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/Base64.h"
#include "lxc/AppLock.h"
#include "lxc/MasterKey.h"
#include "lxc/TerminalDoor.h"
#include "tests/lxc/SecretsHarness.h"

extern char** environ;

namespace pl::lxc {
namespace {

using test::Bytes;

struct Report {
  std::map<std::string, std::string> fields;  // entry, key, args, said, fd3
  std::vector<std::string> fds;                // "n->target"
};

Report ReadReport(const std::string& text) {
  Report r;
  std::istringstream in(text);
  std::string line;
  bool inFds = false;
  while (std::getline(in, line)) {
    if (line == "fds:") {
      inFds = true;
    } else if (inFds) {
      r.fds.push_back(line);
    } else if (const size_t eq = line.find('='); eq != std::string::npos) {
      r.fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return r;
}

class HandOverTest : public test::SecretsTest {
 protected:
  // Runs the stand-in console program through the hand-over and reads its
  // report.
  Report RunDoor(const std::vector<std::string>& extra = {"--verbose"}) {
    const std::string report = Path("report-" + std::to_string(++runs_));
    std::vector<std::string> argv = {PL_TEST_CONSOLE_CHILD, "door", report};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string error;
    const pid_t pid = SpawnWithHandOver(argv, argv.size(), error);
    EXPECT_GT(pid, 0) << error;
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return ReadReport(Read("report-" + std::to_string(runs_)));
  }
  void SetPasswordLock() { ASSERT_TRUE(Lock().save(test::PasswordRecord("pass", master_))); }
  void SetKeyLock() {
    Write("applock.json",
          "{\"v\":2,\"method\":\"key\",\"credentialId\":\"AQ\",\"publicKey\":\"{\\\"alg\\\":-7,\\\"kty\\\":"
          "\\\"EC2\\\",\\\"crv\\\":1,\\\"x\\\":\\\"AQ\\\",\\\"y\\\":\\\"Ag\\\"}\",\"label\":\"k\"}");
    ASSERT_EQ(Lock().info().kind, AppLock::kKey);
  }

  const Bytes master_ = RandomBytes(32);
  int runs_ = 0;
};

TEST_F(HandOverTest, TheConsoleChildReadsTheOpenLocksKey) {
  SetPasswordLock();
  MasterKey::set(master_);
  const Report r = RunDoor({"--verbose", "host"});
  EXPECT_EQ(r.fields.at("entry"), "1");
  EXPECT_EQ(r.fields.at("key"), HexEncode(master_));
  EXPECT_EQ(r.fields.at("args"), "--verbose|host|");  // the pair is gone, the rest in order
  EXPECT_EQ(r.fields.at("said"), "");
  // It holds its standard descriptors and the pipe on 3, nothing else, and
  // the door closes the pipe once read.
  ASSERT_EQ(r.fds.size(), 4u);
  EXPECT_EQ(r.fds[3].rfind("3->pipe:[", 0), 0u) << r.fds[3];
  EXPECT_EQ(r.fields.at("fd3after"), "closed");
}

TEST_F(HandOverTest, WithoutALockNoPipeIsMade) {
  EXPECT_EQ(HandDoorOver(), -1);
  const Report r = RunDoor();
  EXPECT_EQ(r.fields.at("entry"), "1");
  EXPECT_EQ(r.fields.at("fd3"), "none");
  EXPECT_EQ(r.fields.at("args"), "--verbose|");
  EXPECT_EQ(r.fds.size(), 3u);
}

TEST_F(HandOverTest, AKeyLockHandsOverAnEmptyPipe) {
  SetKeyLock();
  const int fd = HandDoorOver();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0);  // nothing in it, and its end is reached
  ::close(fd);
  const Report r = RunDoor();
  EXPECT_EQ(r.fields.at("entry"), "1");
  EXPECT_EQ(r.fields.at("key"), "");
  EXPECT_EQ(r.fields.at("fd3after"), "closed");
}

TEST_F(HandOverTest, AMissingOrForeignKeyFallsBackToTheTerminal) {
  SetPasswordLock();
  struct Row {
    const char* name;
    Bytes inMemory;
  } rows[] = {{"no key in memory", {}}, {"another key", RandomBytes(32)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MasterKey::set(row.inMemory);
    const Report r = RunDoor();
    // No terminal in the child and nothing on its input: refused, silently.
    EXPECT_EQ(r.fields.at("entry"), "0");
    EXPECT_EQ(r.fields.at("key"), "");
  }
}

// A descriptor that is not a pipe (here /dev/null, which reads to its end
// at once) never counts as a hand-over, even for a key lock.
TEST_F(HandOverTest, OnlyAPipeCarriesAHandOver) {
  SetKeyLock();
  const std::string report = Path("report-null");
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null, 3);
  std::vector<std::string> args = {PL_TEST_CONSOLE_CHILD, "door", report, "--master-key-fd", "3"};
  std::vector<char*> cargs;
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(null);
  ::waitpid(pid, nullptr, 0);
  const Report r = ReadReport(Read("report-null"));
  EXPECT_EQ(r.fields.at("entry"), "0");
  EXPECT_EQ(r.fields.at("args"), "");
  EXPECT_NE(r.fields.at("fd3"), "none");
  EXPECT_EQ(r.fields.at("fd3after"), "closed");  // not read, but closed all the same
}

TEST_F(HandOverTest, TheFlagPairIsRemovedOnce) {
  // No lock: the door opens without asking, whatever the arguments hold.
  struct Row {
    const char* name;
    std::vector<std::string> args, want;
  } rows[] = {
      {"flag last", {"a", "--master-key-fd"}, {"a"}},
      {"only the first pair", {"--master-key-fd", "7", "b", "--master-key-fd", "9"}, {"b", "--master-key-fd", "9"}},
      {"not a number", {"x", "--master-key-fd", "seven", "y"}, {"x", "y"}},
      {"below 3", {"--master-key-fd", "0"}, {}},
      {"no flag", {"a", "b"}, {"a", "b"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    EXPECT_TRUE(ConsoleDoor(args, [](const std::string&) {}));
    EXPECT_EQ(args, row.want);
  }
  // Descriptor 0 was named but neither read nor closed.
  EXPECT_NE(::fcntl(0, F_GETFD), -1);
}

// While hand-overs run on one thread, other children are started on
// another thread with a plain spawn that closes nothing: none of them may
// ever hold a hand-over pipe.
TEST_F(HandOverTest, NoOtherChildEverHoldsThePipe) {
  SetPasswordLock();
  MasterKey::set(master_);
  std::set<std::string> handOverPipes;
  std::atomic<bool> done{false};
  std::vector<std::string> strangerReports;
  std::thread strangers([&] {
    for (int i = 0; !done.load() || i < 20; ++i) {
      const std::string report = Path("stranger-" + std::to_string(i));
      std::vector<std::string> args = {PL_TEST_CONSOLE_CHILD, "fds", report};
      std::vector<char*> cargs;
      for (std::string& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      pid_t pid = -1;
      if (::posix_spawn(&pid, cargs[0], nullptr, nullptr, cargs.data(), environ) == 0) {
        ::waitpid(pid, nullptr, 0);
        strangerReports.push_back(report);
      }
    }
  });
  for (int i = 0; i < 20; ++i) {
    const Report r = RunDoor();
    EXPECT_EQ(r.fields.at("entry"), "1");
    handOverPipes.insert("pipe:[" + r.fields.at("fd3") + "]");
  }
  done = true;
  strangers.join();
  ASSERT_FALSE(strangerReports.empty());
  for (const std::string& report : strangerReports) {
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
      const std::string target = line.substr(line.find("->") + 2);
      EXPECT_EQ(handOverPipes.count(target), 0u) << report << ": " << line;
    }
  }
}

}  // namespace
}  // namespace pl::lxc
