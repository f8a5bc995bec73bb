/*
 * These tests check the helpers that make received names and folders usable on disk. They cover
 * how an incoming relative path is sanitized, how a free numbered name is picked, and how part
 * files are created, buffered, moved and copied without replacing anything already there. They
 * also check how the umask is read from a status file, which files may be opened for sending, how
 * the default folders follow HOME and the user-dirs file, and how sizes and rates are formatted.
 * Tests that change the file system get a fresh TransferDirTest folder through Path(). Tests that
 * change process state (HOME, umask, locale, file size limit) restore it or run in a child
 * process.
 */
#include "stream/transfer/TransferNames.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream/transfer/TransferFiles.h"
#include "tests/stream/transfer/TransferTestUtil.h"

namespace pl::stream {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TransferDirTest;
using test::WriteFile;

// name labels the row in SCOPED_TRACE output.
struct NameRow {
  const char* name;
  std::string input;
  std::string expected;  // "" when refused
};

TEST(SanitizeRelativePath, Table) {
  // seg300 exceeds the 200-byte segment cut. With 199 'a' followed by ". tail", the cut keeps the
  // 200-byte prefix, and its trailing dot is then trimmed, leaving 199 bytes. Cutting 199 'a' +
  // "ФФ" at 200 would split a two-byte character, so the whole character is dropped instead.
  const std::string seg300(300, 'x');
  // Five folders of 199 bytes and a file of 19: 1019 bytes, segments uncut.
  std::string tail1019;
  // The whole-path limit is checked on the input and again after prefixing. 1024 'a' is accepted
  // and then cut to 200, while 1025 is refused. "con/" + tail1019 is 1023 bytes and becomes 1024
  // with the underscore, so it is kept; one more byte makes it 1025 and it is refused.
  for (int i = 0; i < 5; ++i) tail1019 += std::string(199, 'b') + "/";
  tail1019 += std::string(19, 'b');
  // "LPT9" + these 196 bytes + "zz" is 202 bytes. The cut at 200 leaves LPT9 followed by spaces
  // and dots, which are trimmed, so the reserved-name check sees LPT9 and prefixes it.
  std::string spacesAndDots;  // 196 bytes of " ."
  for (int i = 0; i < 98; ++i) spacesAndDots += " .";
  // These rows show that the reserved-name check runs after the cut and trim. "CON" + 197 spaces +
  // "x" is 201 bytes; cut to 200 and trimmed, it becomes "CON" and then "_CON". "aux." + 300 'e'
  // is prefixed first and then cut to 200 bytes, which leaves 195 'e'.
  const NameRow rows[] = {
      {"backslashes separate", "a\\b/c", "a/b/c"},
      {"absolute becomes relative", "/abs/x", "abs/x"},
      {"doubled and trailing separators", "a//b/", "a/b"},
      {"trailing dot", "name.", "name"},
      {"trailing dots and spaces", "report . .", "report"},
      {"reserved name with extension", "con.txt", "_con.txt"},
      {"reserved name in any case", "dir/Aux.tar.gz", "dir/_Aux.tar.gz"},
      {"reserved LPT9", "LPT9", "_LPT9"},
      {"reserved COM1 in a folder", "x/com1", "x/_com1"},
      {"LPT10 is not reserved", "LPT10", "LPT10"},
      {"COM0 is not reserved", "COM0", "COM0"},
      {"console is not reserved", "console", "console"},
      {"three dots refuse", "...", ""},
      {"parent segment refuses", "a/../b", ""},
      {"parent segment at the start", "../etc/passwd", ""},
      {"backslash parent refuses", "a\\..\\b", ""},
      {"dot segment dropped", "a/./b", "a/b"},
      {"drive prefix", "C:\\Windows", ""},
      {"second byte colon", "x:y", ""},
      {"network path slashes", "//server/share", ""},
      {"network path backslashes", "\\\\server\\share", ""},
      {"network path mixed", "/\\server", ""},
      {"control character", std::string("a\x01" "b"), "a_b"},
      {"newline and escape", std::string("line\nbreak\x1b[31m"), "line_break_[31m"},
      {"delete byte", std::string("a\x7f"), "a_"},
      {"question mark and friends", "w?h*a<t>|\"x", "w_h_a_t___x"},
      {"colon after the second byte", "abc:def", "abc_def"},
      {"Cyrillic survives", "Фото/отпуск 2024.jpg", "Фото/отпуск 2024.jpg"},
      {"CJK and emoji survive", "資料/😀.txt", "資料/😀.txt"},
      {"only separators", "///", ""},
      {"dots and spaces segments", "./ ./. . /", ""},
      {"space-padded parent is dropped", "a/ .. /b", "a/b"},
      {"dots then space dropped", "a/.. /b", "a/b"},
      {"leading dots kept", "..hidden", "..hidden"},
      {"empty", "", ""},
      {"segment cut to 200", seg300, std::string(200, 'x')},
      {"cut inside a folder", "d/" + seg300 + "/f", "d/" + std::string(200, 'x') + "/f"},
      {"cut leaves only dots", std::string(200, '.') + "x", ""},
      {"cut trims trailing dots", std::string(199, 'a') + ". tail" + std::string(10, 'b'), std::string(199, 'a')},
      {"cut keeps whole characters", std::string(199, 'a') + "ФФ", std::string(199, 'a')},
      {"device name left by the cut", "CON" + std::string(197, ' ') + "x", "_CON"},
      {"device name left by the cut in a folder", "d/com1" + std::string(196, ' ') + "tail", "d/_com1"},
      {"device name left by the cut and dots", "LPT9" + spacesAndDots + "zz", "_LPT9"},
      {"device name left by a cut inside a character", "PRN" + std::string(196, ' ') + "Ф", "_PRN"},
      {"device name with a long extension, prefixed then cut", "aux." + std::string(300, 'e'),
       "_aux." + std::string(195, 'e')},
      {"long name that is no device name after the cut", "CONX" + std::string(196, ' ') + "x", "CONX"},
      {"1024 bytes accepted", std::string(1024, 'a'), std::string(200, 'a')},
      {"1025 bytes refused", std::string(1025, 'a'), ""},
      {"grown by a reserved name to 1024 bytes", "con/" + tail1019, "_con/" + tail1019},
      {"grown by a reserved name past 1024 bytes", "con/" + tail1019 + "b", ""},
  };
  for (const NameRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SanitizeRelativePath(row.input), row.expected);
  }
}

// Sanitizing its own output again changes nothing. No result contains ".." anywhere, and none
// starts with '/'.
TEST(SanitizeRelativePath, ResultIsAFixedPointWithoutUnsafeSegments) {
  const char* inputs[] = {"a\\b/../c", "/x/./y/", "con/aux.txt/nul", "a?b/c*d", "Фото\\..\\x", " . /a/ b. "};
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    const std::string once = SanitizeRelativePath(input);
    EXPECT_EQ(SanitizeRelativePath(once), once);
    EXPECT_EQ(once.find(".."), std::string::npos);
    EXPECT_TRUE(once.empty() || once[0] != '/');
  }
}

class UniquePathTest : public TransferDirTest {};

// Each row works in its own subfolder named after the row, so one row's taken names do not affect
// another.
TEST_F(UniquePathTest, NumberedNamesTable) {
  struct Row {
    const char* name;
    std::vector<std::string> taken;
    std::string wanted;
    std::string expected;
  };
  const Row rows[] = {
      {"free name is kept", {}, "new.txt", "new.txt"},
      {"second copy", {"report.pdf"}, "report.pdf", "report (2).pdf"},
      {"third copy", {"r.pdf", "r (2).pdf"}, "r.pdf", "r (3).pdf"},
      {"last extension only", {"archive.tar.gz"}, "archive.tar.gz", "archive.tar (2).gz"},
      {"hidden name has no extension", {".profile"}, ".profile", ".profile (2)"},
      {"folder name", {"Photos/"}, "Photos", "Photos (2)"},
      {"Unicode name", {"отчёт.doc"}, "отчёт.doc", "отчёт (2).doc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path base = Path(row.name);
    fs::create_directories(base);
    for (const std::string& t : row.taken) {
      // A trailing '/' marks a taken folder rather than a file, which shows that folders block a
      // name too.
      if (t.back() == '/') {
        fs::create_directories(base / t);
      } else {
        WriteFile(base / t, "x");
      }
    }
    EXPECT_EQ(UniquePath(base / row.wanted), base / row.expected);
  }
}

// With f.bin and every number from 2 to 999 taken, the result is empty, so no number past 999 is
// tried. Freeing 500 then yields exactly (500).
TEST_F(UniquePathTest, AllNumbersTakenGivesNoPath) {
  WriteFile(Path("f.bin"), "x");
  for (int n = 2; n <= 999; ++n) WriteFile(NumberedPath(Path("f.bin"), n), "x");
  EXPECT_TRUE(UniquePath(Path("f.bin")).empty());
  fs::remove(NumberedPath(Path("f.bin"), 500));
  EXPECT_EQ(UniquePath(Path("f.bin")), Path("f (500).bin"));
}

class TransferFilesTest : public TransferDirTest {};

TEST_F(TransferFilesTest, PartFileNeverReplacesAnythingInItsWay) {
  WriteFile(Path("a.txt.part"), "someone else's part");
  WriteFile(Path("a (2).txt"), "taken final name");
  WriteFile(Path("outside"), "must stay");
  fs::create_symlink(Path("outside"), Path("a (3).txt.part"));
  fs::path final, part;
  FilePtr file = CreatePartFile(Path("a.txt"), final, part);
  ASSERT_TRUE(file);
  EXPECT_EQ(final, Path("a (4).txt"));
  EXPECT_EQ(part, Path("a (4).txt.part"));
  EXPECT_EQ(ReadFile(Path("a.txt.part")), "someone else's part");
  EXPECT_EQ(ReadFile(Path("outside")), "must stay");
  struct stat st;
  ASSERT_EQ(::stat(part.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// 200,000 bytes is below kTransferFileBuffer, so the data stays in the stream buffer until fflush.
TEST_F(TransferFilesTest, ReadAndWriteGoThroughA256KiBBuffer) {
  // Written: 200,000 bytes stay in the buffer, nothing reaches the file
  // until the flush.
  fs::path final, part;
  FilePtr out = CreatePartFile(Path("big.bin"), final, part);
  ASSERT_TRUE(out);
  const std::string data = test::Pattern(300000, 7);
  ASSERT_EQ(std::fwrite(data.data(), 1, 200000, out.get()), 200000u);
  EXPECT_EQ(fs::file_size(part), 0u);
  ASSERT_EQ(std::fflush(out.get()), 0);
  EXPECT_EQ(fs::file_size(part), 200000u);
  out.reset();

  // Read: one byte fills the whole buffer from the file.
  WriteFile(Path("src.bin"), data);
  FilePtr in = OpenForReading(Path("src.bin"));
  ASSERT_TRUE(in);
  ASSERT_NE(std::fgetc(in.get()), EOF);
  // The source is 300,000 bytes, larger than the buffer, so reading one byte moves the file offset
  // by exactly one buffer.
  EXPECT_EQ(::lseek(::fileno(in.get()), 0, SEEK_CUR), static_cast<off_t>(kTransferFileBuffer));
}

TEST_F(TransferFilesTest, MoveTakesTheNextFreeName) {
  WriteFile(Path("x.part"), "new");
  WriteFile(Path("x.txt"), "old");
  fs::path final;
  // x.txt keeps "old", and the part file is renamed to the next free number rather than over it.
  ASSERT_TRUE(MoveToFreeName(Path("x.part"), Path("x.txt"), final));
  EXPECT_EQ(final, Path("x (2).txt"));
  EXPECT_EQ(ReadFile(Path("x.txt")), "old");
  EXPECT_EQ(ReadFile(Path("x (2).txt")), "new");
  EXPECT_FALSE(fs::exists(Path("x.part")));
}

// Where the umask cannot be read, a received file is for its owner only.
TEST_F(TransferFilesTest, UmaskFromStatusFallsBackToOwnerOnly) {
  struct Row {
    const char* name;
    const char* status;  // null: no such file
    mode_t expected;
  };
  const Row rows[] = {
      {"read", "Name:\tx\nUmask:\t0027\nState:\tR\n", 027},
      {"read without a leading zero", "Umask:\t2\n", 02},
      {"an open umask", "Umask:\t0000\n", 0},
      {"no such file", nullptr, 077},
      {"no Umask line (kernels before 4.7)", "Name:\tx\nState:\tR\n", 077},
      {"not octal", "Umask:\t0089\n", 077},
      {"no digits", "Umask:\t\n", 077},
      {"trailing text", "Umask:\t0022 x\n", 077},
      {"out of range", "Umask:\t01777\n", 077},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // &row - rows is the row's index, which gives each row its own status file; rows with a null
    // status leave their file missing.
    const fs::path status = Path(std::string("status-") + std::to_string(&row - rows));
    if (row.status) WriteFile(status, row.status);
    EXPECT_EQ(UmaskFromStatusFile(status), row.expected);
  }
  // This process's own, as the kernel reports it.
  const mode_t saved = ::umask(023);
  const mode_t own = UmaskFromStatusFile("/proc/self/status");
  ::umask(saved);
  EXPECT_EQ(own, 023u);
}

TEST_F(TransferFilesTest, CopyIsWholeUnderAFreeNameOrLeavesNothing) {
  const std::string data = test::Pattern(300000, 9);
  WriteFile(Path("src.bin"), data);
  ASSERT_EQ(::chmod(Path("src.bin").c_str(), 0750), 0);
  WriteFile(Path("dst/x.bin"), "taken");
  fs::path final;
  // The copy keeps the source's 0750 mode, and the directory count confirms that dst holds only
  // x.bin and the new copy.
  ASSERT_TRUE(CopyToFreeName(Path("src.bin"), Path("dst/x.bin"), final));
  EXPECT_EQ(final, Path("dst/x (2).bin"));
  EXPECT_EQ(ReadFile(final), data);
  EXPECT_EQ(fs::status(final).permissions(), fs::perms(0750));
  EXPECT_EQ(ReadFile(Path("dst/x.bin")), "taken");
  EXPECT_EQ(ReadFile(Path("src.bin")), data);
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("dst")), fs::directory_iterator()), 2);

  // Writes past 64 KiB fail, as on a full disk: nothing new beside the
  // destination, the source untouched.
  const auto child = [&]() {
    std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is 64 KiB. The copy must fail with EFBIG, and the count of 2 shows that
    // no partial y.bin or part file remains.
    struct rlimit limit = {65536, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
    fs::path ignored;
    if (CopyToFreeName(Path("src.bin"), Path("dst/y.bin"), ignored) || errno != EFBIG) std::_Exit(4);
    const bool ok = std::distance(fs::directory_iterator(Path("dst")), fs::directory_iterator()) == 2 &&
                    ReadFile(Path("src.bin")) == data;
    std::_Exit(ok ? 0 : 5);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A symlink, a folder and a missing path are each refused; only the regular file opens.
TEST_F(TransferFilesTest, ReadingRefusesLinksAndFolders) {
  WriteFile(Path("real"), "data");
  fs::create_symlink(Path("real"), Path("link"));
  EXPECT_TRUE(OpenForReading(Path("real")));
  EXPECT_FALSE(OpenForReading(Path("link")));
  EXPECT_FALSE(OpenForReading(dir_));
  EXPECT_FALSE(OpenForReading(Path("missing")));
}

// Sets HOME for one test and restores it.
class DefaultFolders : public TransferDirTest {
 protected:
  void SetUp() override {
    TransferDirTest::SetUp();
    const char* home = std::getenv("HOME");
    // This records whether HOME was set at all, so TearDown can unset it again rather than leave
    // it as an empty string.
    hadHome_ = home != nullptr;
    if (home) savedHome_ = home;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (hadHome_) {
      ::setenv("HOME", savedHome_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    TransferDirTest::TearDown();
  }
  bool hadHome_ = false;
  std::string savedHome_;
};

TEST_F(DefaultFolders, XdgDownloadFolderFromUserDirs) {
  fs::create_directories(Path("Dl"));
  // The first occurrence points at "nope", which does not exist and there is no Downloads folder,
  // so the result falls back to HOME/Pellora.
  WriteFile(Path(".config/user-dirs.dirs"), "# XDG_DOWNLOAD_DIR=\"nope\" is not this one?\n");
  // The first occurrence counts, comment or not: here the comment's.
  EXPECT_EQ(DefaultIncomingDirectory(), dir_.string() + "/Pellora");
  WriteFile(Path(".config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
  // $HOME in the value is expanded to the test's HOME. The outbox is the Outbox folder inside the
  // incoming folder.
  EXPECT_EQ(DefaultIncomingDirectory(), dir_.string() + "/Dl/Pellora");
  EXPECT_EQ(DefaultOutboxDirectory(), dir_.string() + "/Dl/Pellora/Outbox");
}

TEST_F(DefaultFolders, MissingXdgFolderFallsBackToDownloadsThenHome) {
  // Fallback order: the XDG folder if it exists, then HOME/Downloads, then HOME itself, each with
  // Pellora appended.
  WriteFile(Path(".config/user-dirs.dirs"), "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n");
  EXPECT_EQ(DefaultIncomingDirectory(), dir_.string() + "/Pellora");
  fs::create_directories(Path("Downloads"));
  EXPECT_EQ(DefaultIncomingDirectory(), dir_.string() + "/Downloads/Pellora");
}

// An empty HOME is not used. The home folder then comes from the account record returned by
// getpwuid, and the test is skipped when that record has none.
TEST_F(DefaultFolders, EmptyHomeUsesTheAccountRecord) {
  ::setenv("HOME", "", 1);
  struct passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_dir || !*pw->pw_dir) GTEST_SKIP() << "this user has no home folder in its account record";
  const std::string result = DefaultIncomingDirectory();
  EXPECT_EQ(result.compare(0, std::strlen(pw->pw_dir), pw->pw_dir), 0) << result;
  // "/Pellora" is 8 bytes, so the result's last 8 bytes must be exactly that folder name.
  EXPECT_EQ(result.substr(result.size() - 8), "/Pellora");
}

TEST(PathUtf8, BytesPassUnchanged) {
  // \xff is not valid UTF-8, so the round trip must keep the raw bytes instead of replacing them.
  const std::string name = "dir/Ф\xff.bin";
  EXPECT_EQ(PathToUtf8(PathFromUtf8(name)), name);
}

// The size texts read the same in an English and a Russian session: the
// decimal point never follows the locale.
TEST(SizeTexts, ThresholdsInBothLanguages) {
  struct Row {
    uint64_t bytes;
    const char* text;
  };
  // Below 1024 bytes the unit is B, KB has no decimals, MB has one and GB has two. 1073741823 is
  // one byte short of 1 GiB, so it is still shown in MB and rounds to 1024.0 MB. 5905580032 is 5.5
  // × 2^30.
  const Row bytes[] = {{0, "0 B"},           {1023, "1023 B"},        {1024, "1 KB"},
                       {1048575, "1023 KB"}, {1048576, "1.0 MB"},     {1572864, "1.5 MB"},
                       {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {5905580032ull, "5.50 GB"}};
  struct RateRow {
    double bps;
    const char* text;
  };
  // Rates are in bits per second: 8192 bits is 1024 bytes, or 1 KB/s. 8388600 bits is 1048575
  // bytes, which rounds to 1024 KB/s but stays below 1.0 MB/s. 100e6 bits is 12,500,000 bytes, or
  // 11.9 MB/s.
  const RateRow rates[] = {{0, "0 KB/s"}, {8192, "1 KB/s"}, {8388600, "1024 KB/s"}, {8388608, "1.0 MB/s"},
                           {100e6, "11.9 MB/s"}};
  const char* locales[] = {"C", "ru_RU.UTF-8"};
  // The name is copied into a string, because later setlocale calls may overwrite the buffer it
  // was returned in.
  std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : locales) {
    SCOPED_TRACE(locale);
    // A locale that is not installed is skipped with a note instead of failing the test.
    if (!std::setlocale(LC_ALL, locale)) {
      std::printf("skipped the %s locale: it is not installed here\n", locale);
      continue;
    }
    for (const Row& row : bytes) EXPECT_EQ(FormatBytes(row.bytes), row.text) << row.bytes;
    for (const RateRow& row : rates) EXPECT_EQ(FormatRate(row.bps), row.text) << row.bps;
  }
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace pl::stream
