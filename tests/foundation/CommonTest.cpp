/*
 * Exercises the shared foundation helpers: UTF-8 and wide-text conversion, trimming and
 * case-insensitive search, wide-argument formatting, path joining, whole-file reads and atomic
 * writes, version comparison, time formatting and secure wiping. The UTF-8 cases use the C
 * library's wcrtomb as an oracle, so they first assert that the locale really encodes UTF-8. File
 * cases run inside the per-test temporary directory of TempDirTest and build their inputs with
 * plain POSIX calls. Secrecy cases wrap a call in FreedCopiesOf and expect a result of 0, which
 * the tests read as no copy of the needle found in freed memory.
 */
#include "foundation/Common.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "tests/foundation/TestUtil.h"
#include "tests/support/FreedMemoryWatch.h"

namespace {
// A distinctive ASCII marker: 64 copies of it form the secret file, and a single copy is the
// needle searched for in freed memory.
constexpr char kMarker[] = "pl-secret-marker-5f3a9c0e7b21d846";
}  // namespace

namespace {

namespace fs = std::filesystem;
using pl::test::FreedCopiesOf;
using pl::test::Slurp;

// Builds a byte string from int values so that malformed UTF-8 can be written without hex escapes
// running into the next character; each value is narrowed to char, so 0xFF becomes the byte FF.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The C library's own UTF-8 encoder under C.UTF-8, as an independent oracle.
std::string LibcUtf8(wchar_t c) {
  // MB_LEN_MAX bounds any one multibyte character, so a single wcrtomb call cannot overflow buf.
  char buf[MB_LEN_MAX];
  // A fresh zeroed state for each call, so each character is encoded on its own with no shift
  // state carried over.
  std::mbstate_t st{};
  const size_t n = std::wcrtomb(buf, c, &st);
  // An unencodable value yields an empty string rather than whatever bytes happen to be in buf.
  if (n == static_cast<size_t>(-1)) return {};
  return std::string(buf, n);
}

// Adds wide-path and umask helpers to the temporary-directory fixture; Path and dir_ come from
// TempDirTest.
class Files : public pl::test::TempDirTest {
 protected:
  std::wstring WPath(const std::string& name) const { return pl::ToWide(Path(name)); }
  // umask can only be read by setting it, so this sets a throwaway 022 and restores the previous
  // mask straight away; the value predicts the mode a created file ends up with.
  static mode_t CurrentUmask() {
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }
};

TEST(Utf8, EveryScalarValueMatchesTheCLibraryAndRoundTrips) {
  // Until this passes, the oracle cannot be trusted: under a non-UTF-8 locale wcrtomb would
  // produce other bytes or fail.
  ASSERT_EQ(LibcUtf8(L'\u00e9'), "\xC3\xA9") << "test needs a UTF-8 LC_CTYPE";
  // Walks all 1,114,112 code points except the 2,048 surrogates, in both directions. FAIL is fatal
  // and returns, so the first mismatch stops the loop instead of flooding the log.
  for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const wchar_t w = static_cast<wchar_t>(c);
    const std::string u = pl::ToUtf8(std::wstring_view(&w, 1));
    if (u != LibcUtf8(w)) FAIL() << "encoding differs at U+" << std::hex << c;
    const std::wstring back = pl::ToWide(u);
    if (back.size() != 1 || back[0] != w) FAIL() << "round trip fails at U+" << std::hex << c;
  }
}

// Values no UTF-8 encoder may emit (either end of the surrogate range, above U+10FFFF, a negative
// wchar_t) must each become the three-byte U+FFFD, while U+10FFFF, the largest valid value, still
// gets its four-byte form.
TEST(Utf8, InvalidCodePointsBecomeReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    wchar_t in;
    std::string out;
  } cases[] = {
      {"low surrogate start", static_cast<wchar_t>(0xD800), fffd},
      {"high surrogate end", static_cast<wchar_t>(0xDFFF), fffd},
      {"above range", static_cast<wchar_t>(0x110000), fffd},
      {"negative", static_cast<wchar_t>(-1), fffd},
      {"largest", static_cast<wchar_t>(0x10FFFF), "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pl::ToUtf8(std::wstring_view(&c.in, 1)), c.out);
  }
}

// Each byte that cannot start or continue a sequence yields one U+FFFD, and decoding resumes at
// the next byte. For example, in E2 82 41, E2 expects two continuations but 41 is not one, so E2
// and 82 each give U+FFFD and the 'A' survives. The decoder checks structure only: overlong forms,
// encoded surrogates and values up to 0x1FFFFF decode to their raw value.
TEST(Utf8, MalformedInputDecodesByteByByte) {
  const wchar_t R = 0xFFFD;
  struct Case {
    const char* name;
    std::string in;
    std::wstring out;
  } cases[] = {
      {"truncated three-byte then A", Bytes({0xE2, 0x82, 0x41}), {R, R, L'A'}},
      {"overlong NUL accepted", Bytes({0xC0, 0x80}), std::wstring(1, L'\0')},
      {"encoded surrogate accepted", Bytes({0xED, 0xA0, 0x80}), {static_cast<wchar_t>(0xD800)}},
      {"above U+10FFFF accepted", Bytes({0xF7, 0xBF, 0xBF, 0xBF}), {static_cast<wchar_t>(0x1FFFFF)}},
      {"stray continuation", Bytes({0x80, 0x41}), {R, L'A'}},
      {"F8 lead", Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), {R, R, R, R, R}},
      {"FF", Bytes({0xFF}), {R}},
      {"four-byte cut at end", Bytes({0xF0, 0x9F, 0x98}), {R, R, R}},
      {"two-byte lead at end", Bytes({0x41, 0xC3}), {L'A', R}},
      {"lead followed by ASCII", Bytes({0xC3, 0x41}), {R, L'A'}},
      {"empty", "", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pl::ToWide(c.in), c.out);
  }
}

// Sixty-four two-byte characters give 128 UTF-8 bytes. Their first 32 bytes serve as a needle long
// enough not to turn up by chance. Both directions are watched, so no intermediate buffer inside
// ToUtf8 or ToWide may be freed while it still holds the text.
TEST(Utf8, ConversionLeavesNoPartialCopyInFreedMemory) {
  // A non-ASCII password converted for hashing: the only copy of its UTF-8
  // form is the result.
  const std::wstring password(64, L'\u0436');  // two UTF-8 bytes each
  std::string expected;
  for (wchar_t c : password) expected += LibcUtf8(c);
  // The size check doubles as the locale check: if wcrtomb fails, LibcUtf8 returns empty pieces
  // and the expected text comes out short.
  ASSERT_EQ(expected.size(), 128u) << "test needs a UTF-8 LC_CTYPE";
  const std::string needle = expected.substr(0, 32);
  std::string utf8;
  std::wstring wide;
  EXPECT_EQ(FreedCopiesOf(needle, [&] { utf8 = pl::ToUtf8(password); }), 0);
  EXPECT_EQ(utf8, expected);
  EXPECT_EQ(FreedCopiesOf(needle, [&] { wide = pl::ToWide(utf8); }), 0);
  EXPECT_EQ(wide, password);
}

// TrimW counts wide Unicode spaces as blanks, while TrimA strips only bytes 9..13 and 32; text
// made only of blanks trims to empty.
TEST(Text, TrimAndCaseInsensitiveComparison) {
  EXPECT_EQ(pl::TrimW(L" \t\u3000x y\u2003\n"), L"x y");  // ideographic and em spaces are wide spaces
  EXPECT_EQ(pl::TrimW(L" \t\n"), L"");
  EXPECT_EQ(pl::TrimA("\t\n\v\f\r a b \r\n"), "a b");
  EXPECT_EQ(pl::TrimA("\xC2\xA0x"), "\xC2\xA0x");  // bytes outside 9..13 and 32 stay
  EXPECT_EQ(pl::TrimA("   "), "");

  // Case folding reaches beyond ASCII, as the Cyrillic pair shows; strings of different lengths
  // are never equal.
  EXPECT_TRUE(pl::IEqualsW(L"ABC", L"abc"));
  EXPECT_TRUE(pl::IEqualsW(L"", L""));
  EXPECT_TRUE(pl::IEqualsW(L"ПРИВЕТ", L"привет"));
  EXPECT_FALSE(pl::IEqualsW(L"abc", L"abcd"));
  EXPECT_FALSE(pl::IEqualsW(L"abc", L"abd"));

  // An empty needle is found at 0, and a needle longer than the text gives npos. The search must
  // restart after a partial match: in "aaab" the match for "aab" starts at 1, not at 0 where the
  // first "aa" begins.
  EXPECT_EQ(pl::IFindW(L"abc", L""), 0u);
  EXPECT_EQ(pl::IFindW(L"ab", L"abc"), std::wstring::npos);
  EXPECT_EQ(pl::IFindW(L"Hello World", L"WORLD"), 6u);
  EXPECT_EQ(pl::IFindW(L"ааБв", L"бВ"), 2u);
  EXPECT_EQ(pl::IFindW(L"aaab", L"aab"), 1u);
  EXPECT_EQ(pl::IFindW(L"abc", L"x"), std::wstring::npos);
}

// Bare %s and %c take wide arguments here. In %5.2s the precision first cuts "xyz" to "xy", and
// the width then pads it to five characters. In %05.1f the exact tie 2.25 becomes 2.2 under the C
// library's rounding and is zero-padded to five characters.
TEST(Sprintf, StringAndCharacterConversionsTakeWideArguments) {
  EXPECT_EQ(pl::Sprintf(L"[%s] [%5.2s] %% [%c]", L"wide", L"xyz", L'Ж'), L"[wide] [   xy] % [Ж]");
  EXPECT_EQ(pl::Sprintf(L"[%-8s]", L"ab"), L"[ab      ]");
  EXPECT_EQ(pl::Sprintf(L"%d-%lld-%05.1f", -3, 1234567890123LL, 2.25), L"-3-1234567890123-002.2");
  // An explicit length modifier is left alone: %hs still reads a narrow string.
  EXPECT_EQ(pl::Sprintf(L"%hs|%ls", "narrow", L"wide"), L"narrow|wide");
  EXPECT_EQ(pl::Sprintf(L"%*s", 4, L"a"), L"   a");
  EXPECT_EQ(pl::Sprintf(L"no conversions"), L"no conversions");
}

// 2097151 characters, one below 2^21, is the longest output accepted. One more gives an empty
// string rather than a truncated one.
TEST(Sprintf, GrowsUpToTheLimitThenGivesEmptyText) {
  EXPECT_EQ(pl::Sprintf(L"%300s", L"x").size(), 300u);  // past the first 256-character buffer
  const std::wstring biggest = pl::Sprintf(L"%2097151s", L"x");
  EXPECT_EQ(biggest.size(), 2097151u);
  EXPECT_EQ(biggest.back(), L'x');
  EXPECT_EQ(pl::Sprintf(L"%2097152s", L"x"), L"");
}

// Both sides meet at exactly one separator. A trailing separator on a is kept, and one leading
// separator of either kind on b is dropped before '/' is inserted, so "a" + "\\b" gives "a/b" and
// "/a" + "//b" keeps a doubled slash. An empty side returns the other side unchanged.
TEST(PathJoin, JoinsWithOneSeparator) {
  struct Case {
    const wchar_t *a, *b, *out;
  } cases[] = {
      {L"/a/", L"/b", L"/a/b"}, {L"/a", L"//b", L"/a//b"}, {L"", L"x", L"x"},    {L"x", L"", L"x"},
      {L"/a", L"b", L"/a/b"},   {L"a\\", L"b", L"a\\b"},   {L"a", L"\\b", L"a/b"}, {L"", L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pl::ToUtf8(c.a) + " + " + pl::ToUtf8(c.b));
    EXPECT_EQ(pl::PathJoin(c.a, c.b), c.out);
  }
}

// FileExists follows links and accepts any non-directory: a link to a file and /dev/null count,
// but a dangling link, a missing name and a directory do not.
TEST_F(Files, FileExistsAndEnsureDirectory) {
  std::ofstream(Path("file")) << "x";
  ASSERT_EQ(::symlink(Path("missing").c_str(), Path("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(Path("file").c_str(), Path("link").c_str()), 0);
  EXPECT_TRUE(pl::FileExists(WPath("file")));
  EXPECT_TRUE(pl::FileExists(WPath("link")));
  EXPECT_TRUE(pl::FileExists(L"/dev/null"));
  EXPECT_FALSE(pl::FileExists(WPath("dangling")));
  EXPECT_FALSE(pl::FileExists(WPath("missing")));
  EXPECT_FALSE(pl::FileExists(pl::ToWide(dir_)));

  // EnsureDirectory creates every missing level and succeeds on an existing directory. It fails on
  // an empty path or where a regular file is in the way, whether as the target or as a parent.
  EXPECT_FALSE(pl::EnsureDirectory(L""));
  EXPECT_TRUE(pl::EnsureDirectory(pl::ToWide(dir_)));
  EXPECT_TRUE(pl::EnsureDirectory(WPath("n1/n2/n3")));
  EXPECT_TRUE(fs::is_directory(Path("n1/n2/n3")));
  EXPECT_FALSE(pl::EnsureDirectory(WPath("file")));
  EXPECT_FALSE(pl::EnsureDirectory(WPath("file/sub")));
}

// A sparse file reaches 64 MiB without using disk. Exactly 64 MiB is read whole. One byte more is
// refused, and the vector is emptied rather than left with its earlier {1, 2, 3}.
TEST_F(Files, ReadWholeFileCapsAt64MiB) {
  const off_t limit = 64ll * 1024 * 1024;
  for (const off_t size : {limit, limit + 1}) {
    SCOPED_TRACE(size);
    const std::string p = Path("sparse");
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "Z", 1, size - 1), 1);  // a sparse file ending in one known byte
    ::close(fd);
    std::vector<uint8_t> bytes = {1, 2, 3};
    const bool ok = pl::ReadWholeFile(pl::ToWide(p), bytes);
    if (size == limit) {
      ASSERT_TRUE(ok);
      ASSERT_EQ(bytes.size(), static_cast<size_t>(limit));
      // The 'Z' at the end and the zero from the hole at the front show that the whole file was
      // read, not just one end of it.
      EXPECT_EQ(bytes.back(), 'Z');
      EXPECT_EQ(bytes.front(), 0);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(bytes.empty());
    }
  }
}

// The string overload keeps its old text on every failure: a missing file, a directory, or a fifo
// without a writer. The vector overload clears its output instead. An empty file is a success that
// yields empty text, and NUL and 0xFF bytes come back unchanged.
TEST_F(Files, ReadWholeFileStringFormKeepsOldTextOnFailure) {
  std::ofstream(Path("f"), std::ios::binary) << std::string("a\0b\xff", 4);
  std::string s = "previous";
  EXPECT_FALSE(pl::ReadWholeFile(WPath("missing"), s));
  EXPECT_EQ(s, "previous");
  EXPECT_FALSE(pl::ReadWholeFile(pl::ToWide(dir_), s));  // a directory cannot be read
  EXPECT_EQ(s, "previous");
  ASSERT_TRUE(pl::ReadWholeFile(WPath("f"), s));
  EXPECT_EQ(s, std::string("a\0b\xff", 4));
  std::vector<uint8_t> v = {9};
  EXPECT_FALSE(pl::ReadWholeFile(WPath("missing"), v));
  EXPECT_TRUE(v.empty());
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  s = "previous";
  EXPECT_FALSE(pl::ReadWholeFile(WPath("fifo"), s));  // no writer: refused, not a hang
  EXPECT_EQ(s, "previous");
  std::ofstream(Path("empty"));
  s = "x";
  EXPECT_TRUE(pl::ReadWholeFile(WPath("empty"), s));
  EXPECT_EQ(s, "");
}

TEST_F(Files, ReadWholeFileLeavesNoCopyInFreedMemory) {
  // Files read whole hold keys and sealed secrets: the only copy left is the
  // caller's own.
  std::string secret;
  // Searching for one marker finds a freed copy of any chunk of the file that is at least one
  // marker long.
  for (int i = 0; i < 64; ++i) secret += kMarker;
  std::ofstream(Path("secret"), std::ios::binary) << secret;
  std::string text;
  std::vector<uint8_t> bytes;
  bool readText = false;
  bool readBytes = false;
  const std::string needle = kMarker;
  EXPECT_EQ(FreedCopiesOf(needle,
                          [&] {
                            readText = pl::ReadWholeFile(WPath("secret"), text);
                            readBytes = pl::ReadWholeFile(WPath("secret"), bytes);
                          }),
            0);
  ASSERT_TRUE(readText);
  ASSERT_TRUE(readBytes);
  EXPECT_EQ(text, secret);
  EXPECT_EQ(bytes.size(), secret.size());
}

// Each case starts from a longer old file, so a leftover tail would show in the result. The
// expected mode is the requested one minus the umask; for example, 0666 under umask 022 gives
// 0644. No ".tmp" sibling may remain, and the vector overload is checked with its default mode.
TEST_F(Files, WriteFileAtomicReplacesContentsWithTheGivenMode) {
  const mode_t mask = CurrentUmask();
  struct Case {
    const char* name;
    mode_t mode;
    std::string data;
  } cases[] = {
      {"secret", 0600, std::string("key\0bytes", 9)},
      {"default", 0666, "plain"},
      {"empty", 0640, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Path(c.name);
    std::ofstream(p) << "old contents that are longer";
    ASSERT_TRUE(pl::WriteFileAtomic(pl::ToWide(p), std::string_view(c.data), c.mode));
    EXPECT_EQ(Slurp(p), c.data);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode & ~mask);
    EXPECT_FALSE(fs::exists(p + ".tmp"));
  }
  const std::vector<uint8_t> bytes = {0, 1, 2, 255};
  ASSERT_TRUE(pl::WriteFileAtomic(WPath("vec"), bytes));
  EXPECT_EQ(Slurp(Path("vec")), std::string("\0\1\2\xff", 4));
}

TEST_F(Files, WriteFileAtomicReplacesAStaleTemporary) {
  // A leftover world-readable temporary must not give the secret its mode...
  const std::string p = Path("secret");
  std::ofstream(p + ".tmp") << "stale";
  ASSERT_EQ(::chmod((p + ".tmp").c_str(), 0644), 0);
  ASSERT_TRUE(pl::WriteFileAtomic(pl::ToWide(p), std::string_view("s3cret"), 0600));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Slurp(p), "s3cret");

  // ...and a planted link must not redirect the data elsewhere.
  const std::string victim = Path("victim");
  std::ofstream(victim) << "untouched";
  // The link sits exactly at "<target>.tmp", the name the temporary would take, so the write has
  // to replace it rather than write through it.
  ASSERT_EQ(::symlink(victim.c_str(), (Path("other") + ".tmp").c_str()), 0);
  ASSERT_TRUE(pl::WriteFileAtomic(WPath("other"), std::string_view("new")));
  EXPECT_EQ(Slurp(victim), "untouched");
  EXPECT_EQ(Slurp(Path("other")), "new");
}

// Every failure returns false with errno still set by the failing step, even after cleanup; errno
// is zeroed first so that a stale value cannot pass. symlink_status also catches a leftover
// temporary that is a dangling link. A directory target gives EISDIR whether or not it is empty,
// and its contents stay.
TEST_F(Files, WriteFileAtomicFailuresKeepErrnoAndLeaveNoTemporary) {
  std::ofstream(Path("plainfile")) << "x";
  fs::create_directory(Path("dir"));
  std::ofstream(Path("dir/inside")) << "keep";
  fs::create_directory(Path("emptydir"));
  struct Case {
    const char* name;
    std::string target;
    int err;
  } cases[] = {
      {"missing parent", Path("nope/file"), ENOENT},
      {"parent is a file", Path("plainfile/file"), ENOTDIR},
      {"target is a non-empty directory", Path("dir"), EISDIR},
      {"target is an empty directory", Path("emptydir"), EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_FALSE(pl::WriteFileAtomic(pl::ToWide(c.target), std::string_view("data")));
    EXPECT_EQ(errno, c.err) << std::strerror(errno);
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.target + ".tmp")));
  }
  EXPECT_EQ(Slurp(Path("dir/inside")), "keep");
  EXPECT_TRUE(fs::is_directory(Path("emptydir")));
  EXPECT_EQ(Slurp(Path("plainfile")), "x");
}

// At most four dot-separated numeric components are compared. Missing or empty components count as
// 0, parsing stops at the first character that is neither a digit nor a dot (so "1.2beta.3" equals
// "1.2"), and a fifth component is ignored. A component at the largest 64-bit value does not wrap.
// Each case is checked in both orders, which proves antisymmetry.
TEST(CompareVersions, ComparesAtMostFourNumericComponents) {
  struct Case {
    const char *a, *b;
    int out;
  } cases[] = {
      {"1.10", "1.9", 1},        {"1.9", "1.10", -1},     {"2", "2.0.0", 0},
      {"", "0.0.1", -1},         {"1.2.3.4.5", "1.2.3.4.6", 0}, {"1.2beta", "1.2", 0},
      {"1.2", "1.2.0.0", 0},     {"1.2beta.3", "1.2", 0}, {"10.0", "9.99", 1},
      {"1..2", "1.0.2", 0},      {"a", "0", 0},           {"0.0.0.1", "0.0.0.2", -1},
      {"18446744073709551615", "1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(pl::CompareVersions(c.a, c.b), c.out);
    EXPECT_EQ(pl::CompareVersions(c.b, c.a), -c.out);
  }
}

// TZ is forced to UTC, so gmtime_r and strftime can build the expected day.month.year hour:minute
// text independently. Zero or negative times format as empty.
TEST(Times, LocalTimeAndRelativeAge) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const int64_t t = 1741338300;  // a Friday morning in March 2025
  char expect[64];
  const time_t tt = t;
  struct tm tm {};
  ::gmtime_r(&tt, &tm);
  std::strftime(expect, sizeof expect, "%d.%m.%Y %H:%M", &tm);
  EXPECT_EQ(pl::FormatUnixTimeLocal(t), pl::ToWide(expect));
  EXPECT_EQ(pl::FormatUnixTimeLocal(0), L"");
  EXPECT_EQ(pl::FormatUnixTimeLocal(-5), L"");

  // Ages below 60 s, including negative ones, read "just now". Then come minutes, hours,
  // "yesterday" from 24 to 48 hours, and days up to one second short of 30 days; from 2592000 s
  // (30 days) the absolute local date is shown. Each boundary is tested from both sides, for
  // example 3599 s gives 59 min and 3600 s gives 1 h.
  const int64_t now = 1800000000;
  struct Case {
    int64_t age;
    std::wstring out;
  } cases[] = {
      {-100, L"just now"},  {0, L"just now"},       {59, L"just now"},         {60, L"1 min ago"},
      {3599, L"59 min ago"}, {3600, L"1 h ago"},    {86399, L"23 h ago"},      {86400, L"yesterday"},
      {172799, L"yesterday"}, {172800, L"2 d ago"}, {2591999, L"29 d ago"},
      {2592000, pl::FormatUnixTimeLocal(now - 2592000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    EXPECT_EQ(pl::FormatRelativeAge(now - c.age, now), c.out);
  }
  // A zero timestamp reads "never" rather than an age of decades. The one-argument form measures
  // against UnixNow, which must agree with time() to within a second.
  EXPECT_EQ(pl::FormatRelativeAge(0, now), L"never");
  EXPECT_EQ(pl::FormatRelativeAge(pl::UnixNow() - 120), L"2 min ago");
  EXPECT_LE(std::abs(pl::UnixNow() - static_cast<int64_t>(std::time(nullptr))), 1);
}

// SecureClear must zero the whole allocation, including the 90 bytes past size() left by the
// resize. It must keep the same buffer and capacity, so the memory checked afterwards is the
// memory that was wiped. SecureZero zeroes only the given count and accepts null or a count of
// zero.
TEST(SecureClear, WipesTheWholeBufferAndKeepsCapacity) {
  std::string s(100, 'S');
  s.resize(10);  // the 90 bytes past the size still hold secret bytes
  const size_t cap = s.capacity();
  const char* sp = s.data();
  pl::SecureClear(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.capacity(), cap);
  EXPECT_EQ(s.data(), sp);
  // Reading through sp is valid only because the buffer is unchanged and still owned by s.
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(sp[i], 0) << i;

  std::wstring w(80, L'W');
  const size_t wcap = w.capacity();
  const wchar_t* wp = w.data();
  pl::SecureClear(w);
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(w.capacity(), wcap);
  for (size_t i = 0; i < 80; ++i) ASSERT_EQ(wp[i], 0) << i;

  std::vector<uint8_t> v(64, 0xAB);
  const uint8_t* vp = v.data();
  pl::SecureClear(v);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), 64u);
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(vp[i], 0) << i;

  std::vector<uint8_t> empty;
  pl::SecureClear(empty);
  EXPECT_TRUE(empty.empty());
  uint8_t raw[16];
  std::memset(raw, 0x5A, sizeof raw);
  pl::SecureZero(raw, 8);
  pl::SecureZero(nullptr, 8);
  pl::SecureZero(raw, 0);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(raw[i], i < 8 ? 0 : 0x5A) << i;
}

// An empty container is wiped too: one that was cleared, cut to nothing or
// moved from (a short text stays in its own small buffer) still holds the
// bytes it had.
TEST(SecureClear, AnEmptyTextThatHeldSecretsIsWipedToo) {
  const std::string secret = "pin-8642 long enough for the heap";
  std::string cleared = secret;
  cleared.clear();
  std::string cut = secret;
  cut.resize(0);
  std::string small = "pin-8642";
  std::string taken = std::move(small);
  std::vector<uint8_t> bytes(secret.begin(), secret.end());
  bytes.clear();
  std::wstring wide(40, L'W');
  wide.clear();
  // Each wipe covers the full capacity, so zero bytes across p[0..cap) prove that nothing of the
  // old text remained, even though size() was already 0.
  for (std::string* s : {&cleared, &cut, &small}) {
    ASSERT_TRUE(s->empty());
    const char* p = s->data();
    const size_t cap = s->capacity();
    pl::SecureClear(*s);
    EXPECT_TRUE(s->empty());
    for (size_t i = 0; i < cap; ++i) ASSERT_EQ(p[i], 0) << i;
  }
  const uint8_t* bp = bytes.data();
  pl::SecureClear(bytes);
  for (size_t i = 0; i < secret.size(); ++i) ASSERT_EQ(bp[i], 0) << i;
  const wchar_t* wp = wide.data();
  pl::SecureClear(wide);
  for (size_t i = 0; i < 40; ++i) ASSERT_EQ(wp[i], 0) << i;
  // And nothing of it is left when the buffer goes.
  EXPECT_EQ(pl::test::FreedCopiesOf(secret, [&] {
              std::string held = secret;
              held.clear();
              pl::SecureClear(held);
            }),
            0);
  // The moved-to string still holds its value, so wiping the moved-from one did not reach it.
  EXPECT_EQ(taken, "pin-8642");
}

}  // namespace
