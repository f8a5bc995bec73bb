// Paths of the client's files and the setting-aside of unreadable ones.
#include "clientui/ClientFiles.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/Common.h"
#include "foundation/DataDirs.h"

namespace pl::clientui {

std::string DataDir() { return pl::ToUtf8(pl::ClientDataDirectory()); }

bool IsThumbId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ThumbPath(std::string_view id) {
  if (!IsThumbId(id)) return {};
  const std::string dir = DataDir();
  if (dir.empty()) return {};
  return dir + "/thumbs/" + std::string(id) + ".jpg";
}

bool MoveAside(const std::string& path, const char* what) {
  // Never over an earlier copy set aside in the same second.
  const std::string base = path + ".corrupt-" + std::to_string(pl::UnixNow());
  std::string aside = base;
  for (int n = 1; n < 100 && ::access(aside.c_str(), F_OK) == 0; ++n) aside = base + "-" + std::to_string(n);
  if (std::rename(path.c_str(), aside.c_str()) == 0) {
    pl::LogWrite(pl::LogLevel::ERROR, "%s: %s cannot be read; kept as %s", what, path.c_str(), aside.c_str());
    return true;
  }
  if (errno == ENOENT) return true;
  pl::LogWrite(pl::LogLevel::ERROR, "%s: %s cannot be read and cannot be set aside (%s)", what, path.c_str(),
               std::strerror(errno));
  return false;
}

}  // namespace pl::clientui
