// Text, file, time and wiping helpers, and the process-wide log.
#include "foundation/Common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <filesystem>

#include "foundation/Mutex.h"
#include "foundation/Utf8.h"

namespace pl {

namespace {

constexpr uint64_t kMaxReadBytes = 64ull * 1024 * 1024;

bool IsCont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Saves errno on construction and puts it back on destruction, so clean-up
// calls on a failure path do not hide the cause.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

}  // namespace

std::string ToUtf8(std::wstring_view text) {
  // Sized exactly up front: passwords pass through here, and a buffer
  // outgrown on the way would be freed with part of one still in it.
  size_t length = 0;
  for (wchar_t ch : text) length += Utf8Length(static_cast<uint32_t>(ch));
  std::string out;
  out.reserve(length);
  for (wchar_t ch : text) AppendUtf8(out, static_cast<uint32_t>(ch));
  return out;
}

std::wstring ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      out.push_back(static_cast<wchar_t>(b0));
      i += 1;
    } else if ((b0 & 0xE0) == 0xC0 && i + 1 < n && IsCont(p[i + 1])) {
      out.push_back(static_cast<wchar_t>(((b0 & 0x1F) << 6) | (p[i + 1] & 0x3F)));
      i += 2;
    } else if ((b0 & 0xF0) == 0xE0 && i + 2 < n && IsCont(p[i + 1]) && IsCont(p[i + 2])) {
      out.push_back(static_cast<wchar_t>(((b0 & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F)));
      i += 3;
    } else if ((b0 & 0xF8) == 0xF0 && i + 3 < n && IsCont(p[i + 1]) && IsCont(p[i + 2]) &&
               IsCont(p[i + 3])) {
      out.push_back(static_cast<wchar_t>(((b0 & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) |
                                         ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F)));
      i += 4;
    } else {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      i += 1;
    }
  }
  return out;
}

std::wstring TrimW(std::wstring_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && std::iswspace(static_cast<wint_t>(text[b]))) ++b;
  while (e > b && std::iswspace(static_cast<wint_t>(text[e - 1]))) --e;
  return std::wstring(text.substr(b, e - b));
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string TrimA(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
  size_t b = 0;
  size_t e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

bool IEqualsW(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  }
  return true;
}

size_t IFindW(std::wstring_view hay, std::wstring_view needle) {
  if (needle.empty()) return 0;
  if (needle.size() > hay.size()) return std::wstring::npos;
  for (size_t pos = 0; pos + needle.size() <= hay.size(); ++pos) {
    bool match = true;
    for (size_t j = 0; j < needle.size(); ++j) {
      if (std::towlower(static_cast<wint_t>(hay[pos + j])) != std::towlower(static_cast<wint_t>(needle[j]))) {
        match = false;
        break;
      }
    }
    if (match) return pos;
  }
  return std::wstring::npos;
}

std::wstring Sprintf(const wchar_t* fmt, ...) {
  if (fmt == nullptr) return {};
  // The wide printf reads %s and %c as narrow; our callers pass wide ones.
  std::wstring f;
  const std::wstring_view in(fmt);
  size_t i = 0;
  while (i < in.size()) {
    const wchar_t c = in[i++];
    f.push_back(c);
    if (c != L'%') continue;
    if (i < in.size() && in[i] == L'%') {
      f.push_back(in[i++]);
      continue;
    }
    bool lengthModifier = false;
    while (i < in.size()) {
      const wchar_t d = in[i++];
      if (std::wcschr(L"diouxXeEfFgGaAcspn", d) != nullptr && d != 0) {
        if ((d == L'c' || d == L's') && !lengthModifier) f.push_back(L'l');
        f.push_back(d);
        break;
      }
      if (d == L'L' || d == L'h' || d == L'j' || d == L'l' || d == L't' || d == L'z') lengthModifier = true;
      f.push_back(d);
    }
  }

  std::vector<wchar_t> buf(256);
  for (;;) {
    va_list args;
    va_start(args, fmt);
    const int n = std::vswprintf(buf.data(), buf.size(), f.c_str(), args);
    va_end(args);
    if (n >= 0) return std::wstring(buf.data(), static_cast<size_t>(n));
    if (buf.size() > 1048576) return {};
    buf.assign(buf.size() * 2, 0);
  }
}

std::wstring PathJoin(std::wstring_view a, std::wstring_view b) {
  if (a.empty()) return std::wstring(b);
  if (b.empty()) return std::wstring(a);
  std::wstring out(a);
  if (out.back() != L'/' && out.back() != L'\\') out.push_back(L'/');
  if (b.front() == L'/' || b.front() == L'\\') b.remove_prefix(1);
  out.append(b);
  return out;
}

bool FileExists(const std::wstring& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(std::filesystem::path(ToUtf8(path)), ec);
  if (ec) return false;
  return st.type() != std::filesystem::file_type::not_found &&
         st.type() != std::filesystem::file_type::directory && st.type() != std::filesystem::file_type::none;
}

bool EnsureDirectory(const std::wstring& path) {
  if (path.empty()) return false;
  const std::filesystem::path p(ToUtf8(path));
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return true;
  std::filesystem::create_directories(p, ec);
  return std::filesystem::is_directory(p, ec);
}

bool ReadWholeFile(const std::wstring& path, std::vector<uint8_t>& out) {
  out.clear();
  // Non-blocking open: a FIFO without a writer fails below instead of
  // hanging here (a pipe has no size to ask for).
  const int fd = ::open(ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = false;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end >= 0 && static_cast<uint64_t>(end) <= kMaxReadBytes && ::lseek(fd, 0, SEEK_SET) == 0) {
    out.resize(static_cast<size_t>(end));
    size_t got = 0;
    ok = true;
    while (got < out.size()) {
      const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (r == 0) break;  // the file became shorter meanwhile
      got += static_cast<size_t>(r);
    }
    if (ok) {
      out.resize(got);
    } else {
      SecureClear(out);  // what was read before the error
    }
  }
  ErrnoKeeper keep;
  ::close(fd);
  return ok;
}

bool ReadWholeFile(const std::wstring& path, std::string& out) {
  std::vector<uint8_t> bytes;
  const bool ok = ReadWholeFile(path, bytes);
  // Files read whole hold keys and sealed secrets: the caller's copy is the
  // only one left. (Assigning from iterators would go through a temporary
  // string that is freed unwiped.)
  if (ok) out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  SecureClear(bytes);
  return ok;
}

namespace {

// The rename is only lasting once the directory entry is on disk: without
// this a power cut may bring back the old file, or none. The file is already
// in place when this runs, so a failure is logged, not reported: the caller's
// change has happened. File systems that cannot sync a directory say EINVAL.
void SyncDirectoryOf(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  ErrnoKeeper keep;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    LogWrite(LogLevel::WARN, "cannot open the directory of %s to sync it: %s", target.c_str(), std::strerror(errno));
    return;
  }
  if (::fsync(fd) != 0 && errno != EINVAL) {
    LogWrite(LogLevel::WARN, "cannot sync the directory of %s: %s", target.c_str(), std::strerror(errno));
  }
  ::close(fd);
}

}  // namespace

bool WriteFileAtomic(const std::wstring& path, const void* data, size_t size, mode_t mode) {
  const std::string target = ToUtf8(path);
  const std::string tmp = target + ".tmp";
  // A leftover temporary (an earlier crash) may carry a wider mode or be a
  // link planted by someone else: drop it and create a fresh file, so the
  // contents are never readable beyond `mode` and never land elsewhere.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    // Still try: the exclusive create below reports the real cause.
  }
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;

  auto fail = [&](bool opened) {
    ErrnoKeeper keep;
    if (opened) ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  };

  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, p + done, size - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(true);
    }
    if (w == 0) {
      errno = EIO;
      return fail(true);
    }
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) return fail(true);
  if (::close(fd) != 0) return fail(false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(false);
  SyncDirectoryOf(target);
  return true;
}

bool WriteFileAtomic(const std::wstring& path, std::string_view text, mode_t mode) {
  return WriteFileAtomic(path, text.data(), text.size(), mode);
}

bool WriteFileAtomic(const std::wstring& path, const std::vector<uint8_t>& bytes, mode_t mode) {
  return WriteFileAtomic(path, bytes.data(), bytes.size(), mode);
}

int CompareVersions(std::string_view a, std::string_view b) {
  size_t ia = 0;
  size_t ib = 0;
  // Unsigned accumulation: an overlong component wraps instead of overflowing.
  auto component = [](std::string_view s, size_t& i) -> uint64_t {
    uint64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    return v;
  };
  for (int step = 0; step < 4; ++step) {
    const uint64_t ca = component(a, ia);
    const uint64_t cb = component(b, ib);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ia < a.size() && a[ia] == '.') ++ia;
    if (ib < b.size() && b[ib] == '.') ++ib;
  }
  return 0;
}

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

std::wstring FormatUnixTimeLocal(int64_t t) {
  if (t < 1) return {};
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (::localtime_r(&tt, &tm) == nullptr) return {};
  return Sprintf(L"%02u.%02u.%04u %02u:%02u", static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_mon + 1),
                 static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_hour),
                 static_cast<unsigned>(tm.tm_min));
}

std::wstring FormatRelativeAge(int64_t t) { return FormatRelativeAge(t, UnixNow()); }

std::wstring FormatRelativeAge(int64_t t, int64_t now) {
  if (t < 1) return L"never";
  int64_t age = now - t;
  if (age < 0) age = 0;
  const long long a = static_cast<long long>(age);
  if (age < 60) return L"just now";
  if (age < 3600) return Sprintf(L"%lld min ago", a / 60);
  if (age < 86400) return Sprintf(L"%lld h ago", a / 3600);
  if (age < 172800) return L"yesterday";
  if (age < 2592000) return Sprintf(L"%lld d ago", a / 86400);
  return FormatUnixTimeLocal(t);
}

void SecureZero(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  ::explicit_bzero(p, n);
}

// Growing to the capacity never reallocates, so the whole buffer (also the
// bytes left there by a longer earlier value, or by a text that was cleared
// or moved out) is wiped in place, whether or not the container is empty.
void SecureClear(std::wstring& s) {
  s.resize(s.capacity());
  SecureZero(s.data(), s.size() * sizeof(wchar_t));
  s.clear();
}

void SecureClear(std::string& s) {
  s.resize(s.capacity());
  SecureZero(s.data(), s.size());
  s.clear();
}

void SecureClear(std::vector<uint8_t>& v) {
  v.resize(v.capacity());
  SecureZero(v.data(), v.size());
  v.clear();
}

// ---- Log -------------------------------------------------------------------

namespace {

void AppendByteEscape(std::string& out, unsigned char byte) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02X", byte);
  out += buf;
}


constexpr off_t kLogRotateBytes = 4 * 1024 * 1024;

// Made on first use and never destroyed: detached threads and static
// destructors may still log while the process exits. The mutex serialises
// the set-up and every append to the file.
struct LogFile {
  pl::Mutex mutex;
  std::wstring path PL_GUARDED_BY(mutex);  // empty: no file
};
LogFile& Log() {
  static LogFile* const g_log = new LogFile;
  return *g_log;
}
// Read on every line without the mutex; only LogInit lowers it.
std::atomic<int> g_min_level{static_cast<int>(LogLevel::INFO)};

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::INFO:
      return "INFO ";
    case LogLevel::WARN:
      return "WARN ";
    case LogLevel::ERROR:
      return "ERROR";
  }
  return "INFO ";
}

}  // namespace

void LogInit(const std::wstring& dir, const std::wstring& name) {
  LogFile& log = Log();
  pl::MutexLock lock(log.mutex);
  EnsureDirectory(dir);
  log.path = PathJoin(dir, name + L".log");
  const char* debug = std::getenv("PELLORA_DEBUG");
  if (debug != nullptr && debug[0] == '1') {
    g_min_level.store(static_cast<int>(LogLevel::DEBUG), std::memory_order_relaxed);
  }
}

void LogWrite(LogLevel level, const char* fmt, ...) {
  if (static_cast<int>(level) < g_min_level.load(std::memory_order_relaxed)) return;
  if (fmt == nullptr) return;
  char message[2048];
  message[0] = '\0';
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(message, sizeof message, fmt, args);
  va_end(args);

  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  const time_t secs = ts.tv_sec;
  ::localtime_r(&secs, &tm);
  char line[2200];
  std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%s] %s\n", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(ts.tv_nsec / 1000000),
                LevelName(level), message);
  std::fputs(line, stderr);

  LogFile& log = Log();
  pl::MutexLock lock(log.mutex);
  if (log.path.empty()) return;
  const std::string path = ToUtf8(log.path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogRotateBytes) {
    const std::string old = path + ".1";
    std::remove(old.c_str());
    std::rename(path.c_str(), old.c_str());
  }
  FILE* f = std::fopen(path.c_str(), "abe");
  if (f == nullptr) return;
  std::fputs(line, f);
  std::fclose(f);
}

std::string LogSafeText(std::string_view text, size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + 8);
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (c >= 0x80) {
      len = Utf8SequenceLength(text.substr(i));
      if (len == 0) len = 1;
    }
    if (i + len > maxBytes) break;
    if (c >= 0x80) {
      // C1 controls (U+0080..U+009F) act on terminals like ESC sequences.
      const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
      if (len == 1 || c1) {
        for (size_t k = 0; k < len; ++k) AppendByteEscape(out, static_cast<unsigned char>(text[i + k]));
      } else {
        out.append(text.substr(i, len));
      }
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      AppendByteEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
    i += len;
  }
  if (i < text.size()) out += "...";
  return out;
}

}  // namespace pl
