#include "webui/Bridge.h"

#include <algorithm>
#include <string_view>

#include "foundation/Json.h"
#include "foundation/Utf8.h"
#include "webui/Shell.h"

namespace pl::webui {

std::string DeliverScript(const std::string& text) {
  constexpr std::string_view kHead = "window.chrome && window.chrome.webview && window.chrome.webview.__deliver(";
  constexpr std::string_view kTail = ");";
  if (!IsUtf8(text)) return {};
  // One buffer with room for the longest form (every byte escaped as
  // \u00XX), so that no outgrown copy of a message, which may carry a
  // secret, is freed unwiped.
  std::string script;
  script.reserve(kHead.size() + 6 * text.size() + 2 + kTail.size());
  script += kHead;
  json::AppendQuoted(script, text);
  for (size_t at = kHead.size(); (at = script.find("\xE2\x80", at)) != std::string::npos;) {
    const char last = script[at + 2];  // the text is UTF-8: a third byte follows
    if (last == '\xA8' || last == '\xA9') {
      script.replace(at, 3, last == '\xA8' ? "\\u2028" : "\\u2029");
      at += 6;
    } else {
      at += 3;
    }
  }
  script += kTail;
  return script;
}

bool OriginAllowed(const std::string& origin, const std::vector<std::string>& allowedOrigins) {
  return !origin.empty() && std::find(allowedOrigins.begin(), allowedOrigins.end(), origin) != allowedOrigins.end();
}

bool MessageAllowed(const std::string& frameUrl, bool mainFrame, const std::vector<std::string>& allowedOrigins) {
  return mainFrame && OriginAllowed(OriginOf(frameUrl), allowedOrigins);
}

}  // namespace pl::webui
