// Paths of the client's files.
#include "clientui/ClientFiles.h"

#include "foundation/Common.h"
#include "foundation/DataDirs.h"

namespace pl::clientui {

std::string DataDir() { return pl::ToUtf8(pl::ClientDataDirectory()); }

bool IsThumbId(std::string_view id) {
  // Empty ids and ids over 64 characters fail before any scan, and "." and "/" are not accepted,
  // so "../x" fails at its first character.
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
  // Without this check an empty directory would produce "/thumbs/<id>.jpg" at the filesystem root.
  if (dir.empty()) return {};
  return dir + "/thumbs/" + std::string(id) + ".jpg";
}

}  // namespace pl::clientui
