#include "webui/Bridge.h"

#include <algorithm>

#include "foundation/Json.h"
#include "webui/Shell.h"
#include "webui/Text.h"

namespace pl::webui {

std::string DeliverScript(const std::string& text) {
  const std::string literal = json::Value(text).dump(-1);
  std::string escaped;
  escaped.reserve(literal.size());
  for (size_t i = 0; i < literal.size(); ++i) {
    if (literal.compare(i, 3, "\xE2\x80\xA8") == 0) {
      escaped += "\\u2028";
      i += 2;
    } else if (literal.compare(i, 3, "\xE2\x80\xA9") == 0) {
      escaped += "\\u2029";
      i += 2;
    } else {
      escaped.push_back(literal[i]);
    }
  }
  return Utf8OrEmpty("window.chrome && window.chrome.webview && window.chrome.webview.__deliver(" + escaped + ");");
}

bool OriginAllowed(const std::string& origin, const std::vector<std::string>& allowedOrigins) {
  return !origin.empty() && std::find(allowedOrigins.begin(), allowedOrigins.end(), origin) != allowedOrigins.end();
}

bool MessageAllowed(const std::string& frameUrl, bool mainFrame, const std::vector<std::string>& allowedOrigins) {
  return mainFrame && OriginAllowed(OriginOf(frameUrl), allowedOrigins);
}

}  // namespace pl::webui
