// Exclusive creation and no-replace moves for file transfer.
#include "stream/transfer/TransferFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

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

bool Exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The process's umask, read where reading it changes nothing: setting and
// restoring it would race other threads creating files.
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  }
  return 022;
}

}  // namespace

mode_t FinishedFileMode(bool executable) { return (executable ? 0755 : 0666) & ~CurrentUmask(); }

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

}  // namespace pl::stream
