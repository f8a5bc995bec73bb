/*
 * Moves an unreadable file aside to a fresh timestamped name in the same directory, trying
 * numbered suffixes when a name is taken, and logs the outcome either way.
 */
#include "foundation/CorruptFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "foundation/Common.h"

namespace pl {

bool SetAsideCorruptFile(const std::wstring& path, const char* logPrefix) {
  const std::string from = ToUtf8(path);
  struct stat st;
  // A missing file already counts as set aside; any other lstat failure returns false, unlogged,
  // with lstat's errno.
  if (::lstat(from.c_str(), &st) != 0) return errno == ENOENT;
  const std::string base = from + ".corrupt-" + std::to_string(UnixNow());
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const std::string to = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    // RENAME_NOREPLACE: an earlier copy set aside in the same second stays.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      LogWrite(LogLevel::ERROR, "%s%s cannot be read; kept as %s", logPrefix, from.c_str(), to.c_str());
      return true;
    }
    // Only a taken name moves on to the next suffix, so after 100 taken names errno is still
    // EEXIST.
    if (errno != EEXIST) break;
  }
  // Saved so the caller sees the rename's error even if logging changes errno.
  const int saved = errno;
  LogWrite(LogLevel::ERROR, "%s%s cannot be read and cannot be set aside: %s", logPrefix, from.c_str(),
           ::strerror(saved));
  errno = saved;
  return false;
}

}  // namespace pl
