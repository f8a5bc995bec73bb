// The thumbnail folder and its data handler.
#include "clientui/Thumbnails.h"

#include <sys/stat.h>

#include "clientui/ClientFiles.h"
#include "foundation/Common.h"

namespace pl::clientui {

bool WriteThumb(const std::string& id, const std::string& jpeg, std::string& error) {
  // The id comes from a hand-editable file: it must not climb out of the folder.
  const std::string path = ThumbPath(id);
  if (path.empty()) {
    error = IsThumbId(id) ? "cannot write thumbnails: no data directory" : "not a thumbnail id";
    return false;
  }
  ::mkdir((DataDir() + "/thumbs").c_str(), 0700);
  if (!pl::WriteFileAtomic(pl::ToWide(path), jpeg, 0600)) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

bool ServeData(const std::string& path, std::string& mime, std::string& body) {
  static constexpr std::string_view kPrefix = "thumb/";
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const std::string rest = path.substr(kPrefix.size());
  const size_t dot = rest.rfind(".jpg");
  if (dot == std::string::npos) return false;
  const std::string file = ThumbPath(rest.substr(0, dot));
  if (file.empty()) return false;
  std::string bytes;
  if (!pl::ReadWholeFile(pl::ToWide(file), bytes)) return false;
  mime = "image/jpeg";
  body = std::move(bytes);
  return true;
}

}  // namespace pl::clientui
