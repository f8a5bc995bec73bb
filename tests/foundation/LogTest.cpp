/*
 * Tests the process-wide log. LogWrite formats one line holding the time, a five-character level
 * tag and the message, and writes it to standard error. After LogInit it also appends the same
 * bytes to <name>.log in the given directory, moving the file to .1 once it passes 4 MiB.
 * LogSafeText escapes and cuts text for a log line. Only LogInit reads the debug switch from the
 * environment, so cases that turn DEBUG on, or that need a process exit, run in death-test child
 * processes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Common.h"

#include "tests/foundation/TestUtil.h"

namespace {

namespace fs = std::filesystem;
using pl::test::Slurp;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Line prefix. Groups 1 to 7 hold year, month, day, hour, minute, second and milliseconds, and
// group 8 holds the level padded to five characters, such as "INFO " or "ERROR". The message
// begins after the space that follows the bracket.
constexpr const char* kLineRe = R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) \[([A-Z ]{5})\] )";
// 4 MiB, which is 4 times 1024 times 1024 bytes: the rotation threshold.
constexpr uintmax_t kRotate = 4194304;

// Logs one line from a static destructor when armed. This file's statics are
// made before the library's, so this one is destroyed after the log's own
// state: the case of a detached thread that logs while the process exits.
std::atomic<bool> g_log_at_exit{false};
struct LogAtExit {
  ~LogAtExit() {
    if (g_log_at_exit) pl::LogWrite(pl::LogLevel::INFO, "logged during exit");
  }
} g_logAtExit;

// Whole seconds of CLOCK_REALTIME, used to bracket the stamp that a log line carries.
time_t RealtimeSeconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

class Log : public pl::test::TempDirTest {
 protected:
  // Threadsafe death tests start each child by running the test binary again, so a child's log
  // state starts fresh. TZ=UTC makes the printed time agree with timegm below.
  void SetUp() override {
    // The level is process-wide and only ever lowered: every case that turns
    // DEBUG on runs in a freshly started child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::unsetenv("PELLORA_DEBUG");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    TempDirTest::SetUp();
  }
  // Returns the bytes that one LogWrite put on standard error. The message goes through "%s", so a
  // % inside it is not read as a format.
  static std::string Capture(pl::LogLevel level, const std::string& message) {
    ::testing::internal::CaptureStderr();
    pl::LogWrite(level, "%s", message.c_str());
    return ::testing::internal::GetCapturedStderr();
  }
};

// Levels 1, 2 and 3 print as INFO, WARN and ERROR. Level 7, which no tag names, prints as INFO.
TEST_F(Log, LineCarriesTimeLevelAndMessage) {
  struct Case {
    int level;
    const char* name;
  } cases[] = {{1, "INFO "}, {2, "WARN "}, {3, "ERROR"}, {7, "INFO "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // The clock the log reads: time() may lag it by a tick, across a second.
    const time_t before = RealtimeSeconds();
    ::testing::internal::CaptureStderr();
    pl::LogWrite(static_cast<pl::LogLevel>(c.level), "peer says %s (%d)", "h\xC3\xA9llo", 42);
    const std::string line = ::testing::internal::GetCapturedStderr();
    const time_t after = RealtimeSeconds();

    std::smatch m;
    // regex_match requires the whole capture to be a single line that ends in a newline.
    ASSERT_TRUE(std::regex_match(line, m, std::regex(std::string(kLineRe) + "(.*)\n"))) << line;
    EXPECT_EQ(m[8].str(), c.name);
    EXPECT_EQ(m[9].str(), "peer says h\xC3\xA9llo (42)");
    struct tm tm {};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as UTC, the zone set in SetUp, so the stamp can be compared with
    // before and after.
    const time_t stamp = ::timegm(&tm);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
}

TEST_F(Log, DebugIsDroppedWithoutSetUp) {
  EXPECT_EQ(Capture(pl::LogLevel::DEBUG, "hidden"), "");
  ::setenv("PELLORA_DEBUG", "1", 1);  // only the set-up reads the switch
  EXPECT_EQ(Capture(pl::LogLevel::DEBUG, "hidden"), "");
}

// A 3000-byte message comes out as its first 2047 bytes, placed between the prefix and the
// newline.
TEST_F(Log, LongMessageIsCutAt2047Bytes) {
  const std::string line = Capture(pl::LogLevel::WARN, std::string(3000, 'x'));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(kLineRe)));
  EXPECT_EQ(line.substr(static_cast<size_t>(m.length(0))), std::string(2047, 'x') + "\n");
}

// LogInit creates the missing sub/dir directories. The file then holds exactly what standard error
// received, line for line.
TEST_F(Log, FileGetsTheSameLines) {
  pl::LogInit(pl::ToWide(dir_ + "/sub/dir"), L"app");
  const std::string e1 = Capture(pl::LogLevel::INFO, "first");
  const std::string e2 = Capture(pl::LogLevel::ERROR, "second");
  EXPECT_EQ(Slurp(dir_ + "/sub/dir/app.log"), e1 + e2);

  // A file removed from outside is simply created again.
  fs::remove(dir_ + "/sub/dir/app.log");
  const std::string e3 = Capture(pl::LogLevel::INFO, "third");
  EXPECT_EQ(Slurp(dir_ + "/sub/dir/app.log"), e3);

  // Calling the set-up again replaces the path.
  pl::LogInit(pl::ToWide(dir_), L"other");
  const std::string e4 = Capture(pl::LogLevel::INFO, "fourth");
  EXPECT_EQ(Slurp(dir_ + "/other.log"), e4);
  EXPECT_EQ(Slurp(dir_ + "/sub/dir/app.log"), e3);
}

// A log of exactly 4194304 bytes still takes the next line. At one byte more, the line goes to a
// fresh log and the old 4194305 bytes replace app.log.1. Both files are rewritten on each pass, so
// the two cases do not depend on each other.
TEST_F(Log, RotatesOnlyPastFourMiB) {
  const std::string log = dir_ + "/app.log";
  const std::string old = log + ".1";
  pl::LogInit(pl::ToWide(dir_), L"app");
  for (const uintmax_t size : {kRotate, kRotate + 1}) {
    SCOPED_TRACE(size);
    { std::ofstream(old) << "older file"; }
    { std::ofstream(log, std::ios::trunc) << std::string(size, 'o'); }
    const std::string line = Capture(pl::LogLevel::INFO, "next");
    if (size == kRotate) {
      EXPECT_EQ(fs::file_size(log), kRotate + line.size());
      EXPECT_EQ(Slurp(old), "older file");
    } else {
      EXPECT_EQ(Slurp(log), line);
      EXPECT_EQ(fs::file_size(old), kRotate + 1);  // the old contents replaced the older file
    }
  }
}

// /dev/null is not a directory, so nothing can be created under it, yet the line still reaches
// standard error.
TEST_F(Log, UncreatableDirectoryLeavesStandardErrorOnly) {
  pl::LogInit(L"/dev/null/logs", L"app");
  const std::string line = Capture(pl::LogLevel::ERROR, "still visible");
  EXPECT_THAT(line, HasSubstr("[ERROR] still visible\n"));
  EXPECT_FALSE(fs::exists("/dev/null/logs/app.log"));
}

// Only "1" and "10" turn DEBUG on. "0", empty text, " 1" with a leading space and an unset
// variable leave it off.
TEST_F(Log, DebugSwitchIsReadAtSetUp) {
  struct Case {
    const char* value;  // nullptr: unset
    bool debug;
  } cases[] = {{"1", true}, {"10", true}, {"0", false}, {"", false}, {" 1", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const std::string dir = dir_;
    // Runs in a child process. The exit code, 10 or 11, reports whether the debug line reached the
    // file, while the EXPECT_EXIT matcher checks standard error, so both outputs are tested.
    auto child = [&] {
      if (c.value) {
        ::setenv("PELLORA_DEBUG", c.value, 1);
      } else {
        ::unsetenv("PELLORA_DEBUG");
      }
      pl::LogInit(pl::ToWide(dir), L"dbg");
      pl::LogWrite(pl::LogLevel::DEBUG, "debug-line");
      pl::LogWrite(pl::LogLevel::INFO, "info-line");
      const std::string file = Slurp(dir + "/dbg.log");
      const bool inFile = file.find("[DEBUG] debug-line\n") != std::string::npos;
      std::error_code ec;
      fs::remove_all(dir, ec);  // the child's own directory: TearDown does not run here
      std::exit(inFile ? 10 : 11);
    };
    if (c.debug) {
      EXPECT_EXIT(child(), ::testing::ExitedWithCode(10), AllOf(HasSubstr("[DEBUG] debug-line\n"), HasSubstr("info-line")));
    } else {
      EXPECT_EXIT(child(), ::testing::ExitedWithCode(11), AllOf(Not(HasSubstr("debug-line")), HasSubstr("info-line")));
    }
    fs::remove(dir_ + "/dbg.log");
  }
}

// Arms the static destructor and exits. The test passes only if the child exits with 0 and the
// line logged during exit still reaches standard error.
TEST_F(Log, LoggingWhileTheProcessExitsIsSafe) {
  const std::string dir = dir_;
  auto child = [&] {
    pl::LogInit(pl::ToWide(dir + "/a-directory-name-long-enough-for-the-heap"), L"exit");
    std::error_code ec;
    fs::remove_all(dir, ec);  // the child's own directory: TearDown does not run here
    g_log_at_exit = true;
    std::exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), HasSubstr("[INFO ] logged during exit\n"));
}

// 8 threads write 200 lines each, 1600 in all. Every file line must match the whole pattern and
// standard error must hold 1600 newlines, so no line was split or merged.
TEST_F(Log, ConcurrentLinesStayWhole) {
  pl::LogInit(pl::ToWide(dir_), L"mt");
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) pl::LogWrite(pl::LogLevel::INFO, "thread %d line %d %s", t, i, std::string(100, 'p').c_str());
      });
    }
    for (auto& th : threads) th.join();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::ifstream f(dir_ + "/mt.log");
  const std::regex lineRe(std::string(kLineRe) + "thread \\d line \\d+ p{100}");
  int count = 0;
  for (std::string line; std::getline(f, line); ++count) ASSERT_TRUE(std::regex_match(line, lineRe)) << line;
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), kThreads * kLines);
}

// Control bytes, C1 controls, invalid or overlong UTF-8, surrogates and code points above U+10FFFF
// become upper-case \xHH escapes; \n, \r and \t are written by name, and a backslash is doubled.
// Valid printable UTF-8 stays. Past max bytes, the text is cut before any character that would
// cross the limit and "..." is added. For example, 7 'a' followed by the two-byte ж makes 9 bytes,
// so it becomes 7 'a' plus "...".
TEST(LogSafeText, EscapesAndCuts) {
  struct Row {
    const char* name;
    std::string input;
    size_t max;
    std::string expected;
  };
  const Row rows[] = {
      {"plain", "rate_limited: too many attempts", 512, "rate_limited: too many attempts"},
      {"empty", "", 512, ""},
      {"line ends and tab", "a\nb\r\nc\td", 512, "a\\nb\\r\\nc\\td"},
      {"escape sequence", "\x1b[2Jgone", 512, "\\x1B[2Jgone"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), 512, "a\\x00b\\x7F"},
      {"backslash", "C:\\gate\\x41", 512, "C:\\\\gate\\\\x41"},
      {"Cyrillic kept", "шлюз: отказ", 512, "шлюз: отказ"},
      {"emoji kept", "\xF0\x9F\x94\x91", 512, "\xF0\x9F\x94\x91"},
      {"stray byte", "a\xFFz", 512, "a\\xFFz"},
      {"truncated sequence", "a\xD0", 512, "a\\xD0"},
      {"overlong slash", "\xC0\xAF", 512, "\\xC0\\xAF"},
      {"surrogate", "\xED\xA0\x80", 512, "\\xED\\xA0\\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 512, "\\xF4\\x90\\x80\\x80"},
      {"C1 control CSI", "\xC2\x9B" "2J", 512, "\\xC2\\x9B2J"},
      {"no-break space kept", "\xC2\xA0", 512, "\xC2\xA0"},
      {"exactly the limit", std::string(8, 'a'), 8, std::string(8, 'a')},
      {"one past the limit", std::string(9, 'a'), 8, std::string(8, 'a') + "..."},
      {"character across the limit", std::string(7, 'a') + "ж", 8, std::string(7, 'a') + "..."},
      {"character at the limit", std::string(6, 'a') + "ж", 8, std::string(6, 'a') + "ж"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pl::LogSafeText(row.input, row.max), row.expected);
  }
}

}  // namespace
