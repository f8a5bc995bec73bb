#include "foundation/StateFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "foundation/Common.h"

namespace pl {

StateRead ReadStateFile(const std::wstring& path, json::Value& root) {
  const std::string target = ToUtf8(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    return errno == ENOENT ? StateRead::kMissing : StateRead::kUnreadable;
  }
  std::string text;
  if (!ReadWholeFile(path, text)) return StateRead::kUnreadable;
  std::string_view view(text);
  if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  json::Value parsed;
  const bool ok = json::Value::tryParse(view, parsed) && parsed.isObject();
  // State files can hold key material (the wrapped master key, tokens).
  SecureClear(text);
  if (!ok) return StateRead::kCorrupt;
  root = std::move(parsed);
  return StateRead::kOk;
}

bool WriteStateFile(const std::wstring& path, const json::Value& root, mode_t mode) {
  std::string text = root.dump(2);
  const bool ok = WriteFileAtomic(path, text, mode);
  const int saved = errno;
  SecureClear(text);
  errno = saved;
  return ok;
}

bool MoveAsideCorrupt(const std::wstring& path) {
  const std::string from = ToUtf8(path);
  const std::string base = from + ".corrupt-" + std::to_string(UnixNow());
  for (int n = 0; n < 100; ++n) {
    const std::string to = n == 0 ? base : base + "-" + std::to_string(n);
    // Never replaces an existing copy set aside earlier.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      LogWrite(LogLevel::ERROR, "%s cannot be read; moved aside to %s", from.c_str(), to.c_str());
      return true;
    }
    if (errno == ENOENT) return true;
    if (errno != EEXIST) break;
  }
  LogWrite(LogLevel::ERROR, "%s cannot be read and cannot be moved aside: %s", from.c_str(), std::strerror(errno));
  return false;
}

}  // namespace pl
