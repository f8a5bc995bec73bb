// Exclusive creation and no-replace moves for file transfer.
#include "stream/transfer/TransferFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

#include "foundation/UniqueFd.h"
#include "stream/transfer/TransferNames.h"

namespace pl::stream {
namespace {

FilePtr Buffered(int fd, const char* mode) {
  std::FILE* file = ::fdopen(fd, mode);
  if (!file) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  FilePtr owned(file, FileCloser{std::make_unique_for_overwrite<char[]>(kTransferFileBuffer)});
  std::setvbuf(file, owned.get_deleter().buffer.get(), _IOFBF, kTransferFileBuffer);
  return owned;
}

// Writes all `size` bytes, going on after a partial write or a signal.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Copies what is left of `in` into `out`; false (errno set) on a read or
// write error.
bool CopyBytes(int in, int out) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kTransferFileBuffer);
  for (;;) {
    const ssize_t n = ::read(in, buffer.get(), kTransferFileBuffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!WriteAll(out, buffer.get(), size_t(n))) return false;
  }
}

bool Exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

mode_t UmaskFromStatusFile(const std::filesystem::path& status) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    const char* begin = line.c_str() + 6;
    while (*begin == ' ' || *begin == '\t') ++begin;
    const char* end = line.c_str() + line.size();
    unsigned value = 0;
    const auto parsed = std::from_chars(begin, end, value, 8);
    if (parsed.ec != std::errc() || parsed.ptr != end || parsed.ptr == begin || value > 0777) break;
    return static_cast<mode_t>(value);
  }
  // Unknown: owner only, so a failure never opens a file to others.
  return 077;
}

// Read where reading changes nothing: setting and restoring the umask would
// race other threads creating files.
mode_t FinishedFileMode(bool executable) {
  return (executable ? 0755 : 0666) & ~UmaskFromStatusFile("/proc/self/status");
}

void WalkFolder(const std::filesystem::path& root,
                const std::function<bool(const std::filesystem::path&, const struct stat&)>& visit) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!visit(path, st)) it.disable_recursion_pending();
  }
}

bool MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // No RENAME_NOREPLACE on this file system: link(2) never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

FilePtr OpenForReading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  return Buffered(fd, "rb");
}

FilePtr CreatePartFile(const std::filesystem::path& wanted, std::filesystem::path& final,
                       std::filesystem::path& part) {
  errno = EEXIST;
  for (int n = 1; n <= 999; ++n) {
    std::filesystem::path candidate = n == 1 ? wanted : NumberedPath(wanted, n);
    if (Exists(candidate)) continue;
    std::filesystem::path partName = candidate;
    partName += ".part";
    // O_EXCL: a ".part" of a running transfer, or anything else placed
    // there, is never truncated or written through.
    const int fd = ::open(partName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    FilePtr file = Buffered(fd, "wb");
    if (!file) {
      const int saved = errno;
      ::unlink(partName.c_str());
      errno = saved;
      return nullptr;
    }
    final = std::move(candidate);
    part = std::move(partName);
    return file;
  }
  return nullptr;
}

bool MoveToFreeName(const std::filesystem::path& from, const std::filesystem::path& wanted,
                    std::filesystem::path& final) {
  // A few rounds: each lost race means another writer took the name just
  // now, and UniquePath then sees it taken.
  for (int round = 0; round < 8; ++round) {
    const std::filesystem::path candidate = UniquePath(wanted);
    if (candidate.empty()) {
      errno = EEXIST;
      return false;
    }
    if (MoveNoReplace(from, candidate)) {
      final = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool CopyToFreeName(const std::filesystem::path& from, const std::filesystem::path& wanted,
                    std::filesystem::path& final) {
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return false;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  // Hidden, so nothing takes it for a finished file while it grows.
  std::string temporary = PathToUtf8(wanted.parent_path() / ".copy-XXXXXX");
  UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!out) return false;
  bool ok = CopyBytes(in.get(), out.get()) && ::fchmod(out.get(), st.st_mode & 07777) == 0 && ::fsync(out.get()) == 0;
  ok = ::close(out.release()) == 0 && ok;
  if (ok && MoveToFreeName(PathFromUtf8(temporary), wanted, final)) return true;
  const int saved = errno;
  ::unlink(temporary.c_str());
  errno = saved;
  return false;
}

}  // namespace pl::stream
