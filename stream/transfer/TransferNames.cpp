// Transfer names, folders and size texts.
#include "stream/transfer/TransferNames.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "foundation/Common.h"

namespace pl::stream {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsReplaced(unsigned char c) {
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

void TrimDotsAndSpaces(std::string& segment) {
  while (!segment.empty() && (segment.back() == '.' || segment.back() == ' ')) segment.pop_back();
}

// Ends one segment into `out`; false when the segment refuses the name.
bool EndSegment(std::string& segment, std::string& out) {
  if (segment == ".") {
    segment.clear();
    return true;
  }
  if (segment.size() >= 2 && segment.find_first_not_of('.') == std::string::npos) return false;
  TrimDotsAndSpaces(segment);
  // The device-name rule holds for the segment as it finally stands: the
  // cut and the trim after it can leave one ("CON", 197 spaces and "x" ends
  // as "CON"). A segment that begins with '_' is never one, so this takes
  // at most two rounds.
  while (!segment.empty()) {
    if (ReservedDeviceName(segment)) segment.insert(segment.begin(), '_');
    if (segment.size() <= kMaxNameSegmentBytes) break;
    // Cut at a character boundary, and trim again: a cut must not leave a
    // segment of only dots (".." among them) or a broken UTF-8 character.
    size_t cut = kMaxNameSegmentBytes;
    while (cut > 0 && (static_cast<unsigned char>(segment[cut]) & 0xC0) == 0x80) --cut;
    segment.resize(cut);
    TrimDotsAndSpaces(segment);
    if (!ReservedDeviceName(segment)) break;
  }
  if (segment.empty()) return true;
  if (!out.empty()) out.push_back('/');
  out += segment;
  segment.clear();
  return true;
}

// Nothing exists at `path` (following links), or its status cannot be read.
bool Free(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

// The XDG download folder named in the user-dirs file, or "".
std::string XdgDownloadFolder(const std::string& home) {
  std::string text;
  if (!ReadWholeFile(ToWide(home + "/.config/user-dirs.dirs"), text)) return {};
  const size_t key = text.find("XDG_DOWNLOAD_DIR=");
  if (key == std::string::npos) return {};
  const size_t open = text.find('"', key);
  if (open == std::string::npos) return {};
  const size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return {};
  std::string value = text.substr(open + 1, close - open - 1);
  if (value.compare(0, 5, "$HOME") == 0) value.replace(0, 5, home);
  return value;
}

// printf's "%.Nf" without the locale's decimal comma.
std::string Fixed(double value, int precision, const char* unit) {
  std::array<char, 64> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::fixed, precision);
  std::string text(buffer.data(), result.ec == std::errc() ? result.ptr : buffer.data());
  return text + unit;
}

}  // namespace

bool ReservedDeviceName(std::string_view segment) {
  static constexpr std::string_view kNames[] = {"CON", "PRN", "AUX", "NUL"};
  std::string base(segment.substr(0, segment.find('.')));
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  for (std::string_view name : kNames) {
    if (base == name) return true;
  }
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

std::string SanitizeRelativePath(std::string_view name) {
  if (name.empty() || name.size() > kMaxRelativeNameBytes) return {};
  if (name.size() >= 2 && name[1] == ':') return {};
  if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1])) return {};
  std::string out;
  std::string segment;
  for (char c : name) {
    if (IsSeparator(c)) {
      if (!EndSegment(segment, out)) return {};
      continue;
    }
    segment.push_back(IsReplaced(static_cast<unsigned char>(c)) ? '_' : c);
  }
  if (!EndSegment(segment, out)) return {};
  // The '_' put before reserved names can lengthen a name past the limit,
  // where no offer may carry it and a second pass would refuse it.
  if (out.size() > kMaxRelativeNameBytes) return {};
  return out;
}

std::filesystem::path NumberedPath(const std::filesystem::path& path, int n) {
  const std::string file = path.filename().string();
  // A name whose only dot leads it (".profile") has no extension.
  const size_t dot = file.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot != 0;
  const std::string stem = hasExtension ? file.substr(0, dot) : file;
  const std::string extension = hasExtension ? file.substr(dot) : std::string();
  return path.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
}

std::filesystem::path UniquePath(const std::filesystem::path& path) {
  if (Free(path)) return path;
  for (int n = 2; n <= 999; ++n) {
    std::filesystem::path candidate = NumberedPath(path, n);
    if (Free(candidate)) return candidate;
  }
  return {};
}

std::string DefaultIncomingDirectory() {
  const std::string home = HomeFolder();
  if (home.empty()) return {};
  std::string base = XdgDownloadFolder(home);
  if (base.empty() || !IsFolder(base)) {
    base = home + (home.back() == '/' ? "" : "/") + "Downloads";
    if (!IsFolder(base)) base = home;
  }
  if (base.back() != '/') base.push_back('/');
  return base + "Pellora";
}

std::string DefaultOutboxDirectory() {
  const std::string incoming = DefaultIncomingDirectory();
  return incoming.empty() ? std::string() : incoming + "/Outbox";
}

std::filesystem::path PathFromUtf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string PathToUtf8(const std::filesystem::path& path) { return path.native(); }

std::string FormatBytes(uint64_t count) {
  if (count <= 1023) return std::to_string(count) + " B";
  if (count < 1048576ull) return std::to_string(count / 1024) + " KB";
  if (count < 1073741824ull) return Fixed(double(count) / 1048576.0, 1, " MB");
  return Fixed(double(count) / 1073741824.0, 2, " GB");
}

std::string FormatRate(double bitsPerSecond) {
  const double bytesPerSecond = bitsPerSecond / 8;
  if (bytesPerSecond < 1048576.0) return Fixed(bytesPerSecond / 1024, 0, " KB/s");
  return Fixed(bytesPerSecond / 1048576.0, 1, " MB/s");
}

}  // namespace pl::stream
