// The program's side of the page bridge: the script that hands one message
// text to the page's listeners, and the rule that decides whether a message
// from a page reaches the program.
// Pure functions; any thread (the shell calls them on the main thread).
#pragma once

#include <string>
#include <vector>

namespace pl::webui {

// The script evaluated in the page to deliver `text`: the text as a JSON
// string literal (U+2028 and U+2029 escaped, since older script engines end
// a literal at them) passed to window.chrome.webview.__deliver. Empty when
// the text is not valid UTF-8. The message may carry a secret: no outgrown
// copy of it is left behind, and the caller wipes the script after use.
std::string DeliverScript(const std::string& text);

// True when a message sent by the main frame at `frameUrl` may reach the
// program: its origin is one of `allowedOrigins` (and not empty).
bool MessageAllowed(const std::string& frameUrl, bool mainFrame, const std::vector<std::string>& allowedOrigins);

// Whether the origin is in the list.
bool OriginAllowed(const std::string& origin, const std::vector<std::string>& allowedOrigins);

}  // namespace pl::webui
