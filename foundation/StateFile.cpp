/*
 * Loads and saves one JSON object per state file. The text is wiped once parsed or written because
 * it can hold key material. ReadStateFile sorts each outcome so callers can tell an absent file
 * from one they must set aside.
 */
#include "foundation/StateFile.h"

#include <sys/stat.h>

#include <cerrno>

#include "foundation/Common.h"

namespace pl {

StateRead ReadStateFile(const std::wstring& path, json::Value& root) {
  const std::string target = ToUtf8(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    // Only ENOENT counts as missing. Any other stat failure reads as unreadable, so the file is
    // not treated as free to overwrite.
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
  // errno is kept across the wipe so the caller sees WriteFileAtomic's error rather than anything
  // the wipe could leave.
  const int saved = errno;
  SecureClear(text);
  errno = saved;
  return ok;
}

}  // namespace pl
