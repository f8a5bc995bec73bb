/*
 * Tests how the client and gate data directories are chosen from environment variables, created
 * privately and vetted, together with helpers for the executable's path, the machine name,
 * os-release style text and file removal. EnvVar sets or unsets one variable for a scope and puts
 * back the old state on exit, so cases can nest and still clean up after a failed assertion. The
 * DataDirs fixture canonicalizes its temporary directory first, because the functions under test
 * return canonical paths. ModeOf uses lstat, so a link reports its own mode rather than its
 * target's.
 */
#include "foundation/DataDirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "foundation/Common.h"

#include "tests/foundation/TestUtil.h"

namespace {

namespace fs = std::filesystem;

// Sets or unsets one environment variable for the life of the object.
class EnvVar {
 public:
  // The old value is copied into a std::string because a later setenv may invalidate the pointer
  // that getenv returned.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  // A null value unsets the variable, so a variable that was absent before the scope is absent
  // after it.
  ~EnvVar() { Set(old_ ? old_->c_str() : nullptr); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  void Set(const char* v) {
    if (v) {
      ::setenv(name_, v, 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  // An empty optional means "was unset", which is different from a variable set to an empty
  // string.
  std::optional<std::string> old_;
};

class DataDirs : public pl::test::TempDirTest {
 protected:
  // The expectations spell the canonical path: the temporary directory may
  // itself lie behind a link.
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = fs::canonical(dir_).string();
  }
  // A missing path gives 0, which never equals an expected mode.
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
};

// Order of choice: an absolute config-dir variable (with its trailing slash dropped), then an
// absolute XDG_DATA_HOME plus the app's own subfolder, then HOME/.local/share plus that subfolder.
// Relative or empty values are skipped. Each chosen directory, and every level created for it,
// gets mode 0700.
TEST_F(DataDirs, ClientDirectoryChoosesByEnvironment) {
  const std::string home = dir_ + "/home";
  const std::string xdg = dir_ + "/xdg";
  const std::string conf = dir_ + "/conf/a/b/";
  struct Case {
    const char* name;
    const char* config;
    const char* xdgHome;
    std::string expect;
  } cases[] = {
      {"absolute config dir wins", conf.c_str(), xdg.c_str(), dir_ + "/conf/a/b"},
      {"relative config dir ignored", "rel/conf", xdg.c_str(), xdg + "/pellora"},
      {"empty config dir ignored", "", xdg.c_str(), xdg + "/pellora"},
      {"XDG_DATA_HOME", nullptr, xdg.c_str(), xdg + "/pellora"},
      {"relative XDG_DATA_HOME ignored", nullptr, "rel/xdg", home + "/.local/share/pellora"},
      {"HOME", nullptr, nullptr, home + "/.local/share/pellora"},
  };
  // HOME stays set for every case, so the last fallback is predictable.
  EnvVar h("HOME", home.c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar cfg("PELLORA_CONFIG_DIR", c.config);
    EnvVar x("XDG_DATA_HOME", c.xdgHome);
    EXPECT_EQ(pl::ClientDataDirectory(), pl::ToWide(c.expect));
    EXPECT_TRUE(fs::is_directory(c.expect));
    EXPECT_EQ(ModeOf(c.expect), 0700u);
  }
  // A relative value was never created relative to the working directory.
  EXPECT_FALSE(fs::exists("rel"));
  // Every level that had to be made is private too.
  EXPECT_EQ(ModeOf(dir_ + "/conf"), 0700u);
  EXPECT_EQ(ModeOf(home + "/.local"), 0700u);
}

// One directory, one name: whatever spelling the environment gives, the
// result is the directory's canonical path, so that its lock file, its saved
// files and the keyring items naming it all agree.
TEST_F(DataDirs, ClientDirectoryIsNamedByItsCanonicalPath) {
  const std::string canonical = dir_ + "/home/share/pellora";
  ASSERT_TRUE(fs::create_directories(dir_ + "/home/share"));
  ASSERT_EQ(::symlink((dir_ + "/home").c_str(), (dir_ + "/linked").c_str()), 0);
  const std::string share = dir_ + "/home/share/";
  const std::string linkedShare = dir_ + "/linked/share";
  const std::string configs[] = {
      canonical + "/",
      dir_ + "/home//share/pellora",
      dir_ + "/home/./share/../share/pellora//",
      dir_ + "/linked/share/pellora",
  };
  struct Case {
    const char* name;
    const char* config;
    const char* xdgHome;
  } cases[] = {
      {"config dir, trailing slash", configs[0].c_str(), nullptr},
      {"config dir, doubled slash", configs[1].c_str(), nullptr},
      {"config dir, '.' and '..'", configs[2].c_str(), nullptr},
      {"config dir, linked parent folder", configs[3].c_str(), nullptr},
      {"XDG_DATA_HOME, trailing slash", nullptr, share.c_str()},
      {"XDG_DATA_HOME, linked parent folder", nullptr, linkedShare.c_str()},
  };
  // HOME names a directory that must never appear, proving each case was resolved from the other
  // two variables.
  EnvVar h("HOME", (dir_ + "/unused-home").c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar cfg("PELLORA_CONFIG_DIR", c.config);
    EnvVar x("XDG_DATA_HOME", c.xdgHome);
    EXPECT_EQ(pl::ClientDataDirectory(), pl::ToWide(canonical));
  }
  EXPECT_TRUE(fs::is_directory(canonical));
  EXPECT_FALSE(fs::exists(dir_ + "/unused-home"));
}

// With HOME set but empty, the home comes from the password entry of the real user id. The test
// skips where that entry lacks an absolute home.
TEST_F(DataDirs, EmptyHomeFallsBackToThePasswordDatabase) {
  const struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') {
    GTEST_SKIP() << "this user has no home directory in the password database";
  }
  const std::string expect = std::string(pw->pw_dir) + "/.local/share/pellora";
  EnvVar cfg("PELLORA_CONFIG_DIR", nullptr);
  EnvVar x("XDG_DATA_HOME", nullptr);
  EnvVar h("HOME", "");
  const std::wstring got = pl::ClientDataDirectory();
  // The home may lie behind a link (/home on some systems): compare the
  // canonical path of the directory the password database names.
  EXPECT_EQ(got, pl::ToWide(fs::canonical(expect).string()));
}

// An existing directory keeps the mode it was found with, even though 0755 is wider than what a
// new directory gets.
TEST_F(DataDirs, ExistingPrivateDirectoryKeepsItsMode) {
  const std::string d = dir_ + "/existing";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  EnvVar cfg("PELLORA_CONFIG_DIR", d.c_str());
  EXPECT_EQ(pl::ClientDataDirectory(), pl::ToWide(d));
  EXPECT_EQ(ModeOf(d), 0755u);
}

// Refused: a link (also with a trailing slash), directories writable by the group or others, a
// regular file, and a path beneath a file. Each refusal returns an empty path and prints a message
// on stderr. The real directory behind the link is accepted at the end.
TEST_F(DataDirs, UnsafeDirectoriesAreRefused) {
  const std::string real = dir_ + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), (dir_ + "/link").c_str()), 0);
  for (const auto& [name, mode] : {std::pair{"open", 0777}, std::pair{"group", 0770}, std::pair{"others", 0702}}) {
    const std::string d = dir_ + "/" + name;
    // mkdir is subject to the umask, so chmod sets the exact unsafe mode afterwards.
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(d.c_str(), static_cast<mode_t>(mode)), 0);
  }
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"symbolic link", dir_ + "/link"},
      {"symbolic link with trailing slash", dir_ + "/link/"},
      {"writable by everyone", dir_ + "/open"},
      {"writable by the group", dir_ + "/group"},
      {"writable by others", dir_ + "/others"},
      {"a regular file", dir_ + "/file"},
      {"under a regular file", dir_ + "/file/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar cfg("PELLORA_CONFIG_DIR", c.path.c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(pl::ClientDataDirectory(), L"");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("data directory refused"), std::string::npos);
  }
  EnvVar cfg("PELLORA_CONFIG_DIR", real.c_str());
  EXPECT_EQ(pl::ClientDataDirectory(), pl::ToWide(real));
}

TEST_F(DataDirs, DirectoryOfAnotherUserIsRefused) {
  // Only root can chown. Apart from its owner the directory is private, so ownership alone causes
  // the refusal.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  const std::string d = dir_ + "/foreign";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  EnvVar cfg("PELLORA_CONFIG_DIR", d.c_str());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(pl::ClientDataDirectory(), L"");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("owned by another user"), std::string::npos);
}

// Unlike the client directory, a relative gate value is returned as given and created under the
// working directory, which is restored afterwards.
TEST_F(DataDirs, GateDirectoryFromEnvironment) {
  const std::string abs = dir_ + "/gate/state";
  {
    EnvVar g("PELLORA_GATE_DIR", abs.c_str());
    EXPECT_EQ(pl::GateDataDirectory(), pl::ToWide(abs));
    EXPECT_EQ(ModeOf(abs), 0700u);
  }
  // A relative value is used unchanged, relative to the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  {
    EnvVar g("PELLORA_GATE_DIR", "relgate");
    EXPECT_EQ(pl::GateDataDirectory(), L"relgate");
    EXPECT_TRUE(fs::is_directory(dir_ + "/relgate"));
  }
  fs::current_path(cwd);
}

TEST(SystemIdentity, ModulePathIsThisProgram) {
  // The path the kernel was asked to execute, resolved independently.
  const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  ASSERT_NE(execfn, nullptr);
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(execfn, resolved), nullptr);
  const std::wstring path = pl::GetModulePath();
  EXPECT_EQ(path, pl::ToWide(resolved));
  // GetModuleDirectory must be the parent of that same resolved path.
  EXPECT_EQ(pl::GetModuleDirectory(), pl::ToWide(fs::path(resolved).parent_path().string()));
}

TEST(SystemIdentity, MachineNameAndOsDescription) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  std::string node = u.nodename;
  // A trailing ".local" is dropped only when a name precedes it: "box.local" gives "box", while a
  // bare ".local" stays as it is.
  if (node.size() > 6 && node.ends_with(".local")) node.resize(node.size() - 6);
  EXPECT_EQ(pl::LocalMachineName(), node);
  EXPECT_FALSE(pl::OsDescription().empty());
}

// PRETTY_NAME may be double-quoted with backslash escapes, single-quoted or unquoted, and lines
// may end in CRLF or lack a final newline. The last assignment wins. A key that merely ends in
// PRETTY_NAME does not count.
TEST(SystemIdentity, OsReleasePrettyName) {
  struct Case {
    const char* name;
    const char* text;
    const char* out;
  } cases[] = {
      {"double quotes", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"unquoted", "PRETTY_NAME=Gentoo\n", "Gentoo"},
      {"escapes", "PRETTY_NAME=\"Say \\\"hi\\\" \\\\o/\"\n", "Say \"hi\" \\o/"},
      {"CRLF and no final newline", "ID=x\r\nPRETTY_NAME=\"X OS\"\r", "X OS"},
      {"last assignment wins", "PRETTY_NAME=\"one\"\nPRETTY_NAME=\"two\"\n", "two"},
      {"missing", "NAME=Debian\nXPRETTY_NAME=\"no\"\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pl::OsReleasePrettyName(c.text), c.out);
  }
}

// The key must match the whole name, so PRETTY_HOSTNAMES and PRETTY do not answer for
// PRETTY_HOSTNAME. A single quote inside double quotes is kept, and an empty value and a missing
// key both give empty text.
TEST(SystemIdentity, EnvFileValueMatchesTheWholeKey) {
  const char* machineInfo = "PRETTY_HOSTNAMES=\"no\"\nPRETTY_HOSTNAME=\"Anna's laptop\"\nPRETTY=x\nCHASSIS=laptop\n";
  EXPECT_EQ(pl::EnvFileValue(machineInfo, "PRETTY_HOSTNAME"), "Anna's laptop");
  EXPECT_EQ(pl::EnvFileValue(machineInfo, "CHASSIS"), "laptop");
  EXPECT_EQ(pl::EnvFileValue(machineInfo, "PRETTY"), "x");
  EXPECT_EQ(pl::EnvFileValue(machineInfo, "ICON_NAME"), "");
  EXPECT_EQ(pl::EnvFileValue("PRETTY_HOSTNAME=\n", "PRETTY_HOSTNAME"), "");
}

// Removing a missing file counts as success. A directory, or a path through a regular file, fails
// and leaves everything as it was.
TEST_F(DataDirs, RemoveFileW) {
  const std::string f = dir_ + "/f";
  std::ofstream(f) << "x";
  EXPECT_TRUE(pl::RemoveFileW(pl::ToWide(f)));
  EXPECT_FALSE(fs::exists(f));
  EXPECT_TRUE(pl::RemoveFileW(pl::ToWide(f)));  // already gone
  fs::create_directory(dir_ + "/d");
  EXPECT_FALSE(pl::RemoveFileW(pl::ToWide(dir_ + "/d")));  // EISDIR
  EXPECT_TRUE(fs::is_directory(dir_ + "/d"));
  std::ofstream(f) << "x";
  EXPECT_FALSE(pl::RemoveFileW(pl::ToWide(f + "/below")));  // ENOTDIR
  EXPECT_TRUE(fs::exists(f));
}

}  // namespace
