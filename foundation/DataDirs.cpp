// Data directories and system identity on Linux.
#include "foundation/DataDirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/Common.h"

namespace pl {

namespace {

// Creates every missing level of `path`; levels that exist keep their mode.
void MakeDirs(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), mode);
  }
}

std::string PasswdHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return {};
  return found->pw_dir;
}

// Another local user must not be able to hand us a directory (pre-created
// under a shared parent, or a planted link) and so read what we store there.
bool CheckPrivateDirectory(const std::string& dir) {
  std::string p = dir;
  while (p.size() > 1 && p.back() == '/') p.pop_back();  // lstat would follow a link before '/'
  struct stat st {};
  const char* why = nullptr;
  if (::lstat(p.c_str(), &st) != 0) {
    why = "cannot be created";
  } else if (S_ISLNK(st.st_mode)) {
    why = "is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    why = "is not a directory";
  } else if (st.st_uid != ::geteuid()) {
    why = "is owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "is writable by others";
  }
  if (why == nullptr) return true;
  LogWrite(LogLevel::ERROR, "data directory refused: %s %s", p.c_str(), why);
  return false;
}

// Creates the directory and checks it; false when it is refused.
bool PrepareDirectory(const std::string& dir) {
  MakeDirs(dir, 0700);
  return CheckPrivateDirectory(dir);
}

// The prepared client directory by its one canonical name: whichever
// spelling the environment gives (a trailing or doubled '/', a linked parent
// folder), the lock file, the saved files and the keyring items that name
// their directory must all agree on which directory it is.
std::wstring PrepareClientDirectory(const std::string& dir) {
  if (!PrepareDirectory(dir)) return {};
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
  if (!real) {
    LogWrite(LogLevel::ERROR, "data directory refused: %s cannot be resolved", dir.c_str());
    return {};
  }
  return ToWide(real.get());
}

}  // namespace

std::wstring ClientDataDirectory() {
  const char* config = std::getenv("PELLORA_CONFIG_DIR");
  if (config != nullptr && config[0] == '/') return PrepareClientDirectory(config);

  std::string dir;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    dir = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string h = (home != nullptr && home[0] != '\0') ? std::string(home) : PasswdHome();
    if (h.empty()) h = "/tmp";
    dir = h + "/.local/share";
  }
  return PrepareClientDirectory(dir + "/pellora");
}

std::wstring GateDataDirectory() {
  const char* gate = std::getenv("PELLORA_GATE_DIR");
  const std::string dir = (gate != nullptr && gate[0] != '\0') ? std::string(gate) : "/var/lib/pellora-gate";
  return PrepareDirectory(dir) ? ToWide(dir) : std::wstring();
}

std::wstring GetModulePath() {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    if (buf.size() >= (1u << 16)) return {};
    buf.resize(buf.size() * 2);
  }
  std::string path(buf.begin(), buf.end());
  char resolved[PATH_MAX + 1] = {};
  if (::realpath(path.c_str(), resolved) != nullptr) path = resolved;
  return ToWide(path);
}

std::wstring GetModuleDirectory() {
  const std::wstring path = GetModulePath();
  const size_t slash = path.rfind(L'/');
  if (slash == std::wstring::npos) return {};
  return path.substr(0, slash);
}

std::string LocalMachineName() {
  char buf[256] = {};
  if (::gethostname(buf, 255) == 0 && buf[0] != '\0') {
    std::string name(buf);
    constexpr std::string_view kSuffix = ".local";
    if (name.size() > kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      name.resize(name.size() - kSuffix.size());
    }
    return name;
  }
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

std::string OsReleasePrettyName(std::string_view text) {
  return EnvFileValue(text, "PRETTY_NAME");
}

std::string EnvFileValue(std::string_view text, std::string_view key) {
  std::string found;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    std::string value;
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
      const char quote = v.front();
      for (size_t i = 1; i < v.size() && v[i] != quote; ++i) {
        if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
    } else {
      value.assign(v);
    }
    found = value;  // the last assignment wins, as in a shell
  }
  return found;
}

std::string OsDescription() {
  for (const wchar_t* file : {L"/etc/os-release", L"/usr/lib/os-release"}) {
    std::string text;
    if (!ReadWholeFile(file, text)) continue;
    const std::string pretty = OsReleasePrettyName(text);
    if (!pretty.empty()) return pretty;
  }
  struct utsname u {};
  if (::uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release;
}

bool RemoveFileW(const std::wstring& path) {
  if (::unlink(ToUtf8(path).c_str()) == 0) return true;
  return errno == ENOENT;
}

}  // namespace pl
