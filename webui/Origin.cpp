#include <string>

#include "foundation/Common.h"
#include "webui/Shell.h"

namespace pl::webui {

std::string OriginOf(const std::string& url) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return {};
  size_t end = url.find_first_of("/?#", colon + 3);
  if (end == std::string::npos) end = url.size();
  // Lowered a character at a time with the header's inline helper: the
  // web-process module builds this file without the foundation library.
  std::string origin = url.substr(0, end);
  for (char& c : origin) c = AsciiLower(c);
  auto dropDefaultPort = [&origin](std::string_view scheme, std::string_view port) {
    if (origin.size() > port.size() && origin.starts_with(scheme) && origin.ends_with(port)) {
      origin.resize(origin.size() - port.size());
    }
  };
  dropDefaultPort("https://", ":443");
  dropDefaultPort("http://", ":80");
  return origin;
}

}  // namespace pl::webui
