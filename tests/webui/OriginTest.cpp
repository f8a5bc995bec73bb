// How an origin is written, and which page messages reach the program.
#include <gtest/gtest.h>

#include "tests/support/FreedMemoryWatch.h"
#include "webui/Bridge.h"
#include "webui/Shell.h"

namespace {

TEST(OriginOf, Table) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"pellora://app/index.html#tab", "pellora://app"},
      {"pellora://app", "pellora://app"},
      {"pellora://app?x=1", "pellora://app"},
      {"HTTPS://Help.Example.COM:443/a/b", "https://help.example.com"},
      {"https://help.example.com:8443/x", "https://help.example.com:8443"},
      {"HTTP://Host.Example:80/", "http://host.example"},
      {"http://host.example:8080", "http://host.example:8080"},
      {"https://:443", "https://"},
      {"http://host.example:443/", "http://host.example:443"},
      {"https://user@host.example/", "https://user@host.example"},
      {"mailto:someone@example.com", ""},
      {"data:text/html,<p>//</p>", ""},
      {"about:blank", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::webui::OriginOf(c.url), c.origin) << c.url;
}

// A frame passes only as the main frame, and only when its origin equals a listed entry exactly.
// The same host without ":8443" is refused.
TEST(MessageAllowed, MainFrameOfAnAllowedOriginOnly) {
  const std::vector<std::string> allowed = {"pellora://app", "https://help.example.com:8443"};
  struct Case {
    const char* frameUrl;
    bool mainFrame;
    bool allowed;
  } cases[] = {
      {"pellora://app/index.html", true, true},
      {"pellora://app/index.html", false, false},
      {"https://help.example.com:8443/session", true, true},
      {"https://help.example.com/session", true, false},
      {"https://evil.example/", true, false},
      {"data:text/html,x", true, false},
      {"about:blank", true, false},
      {"", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pl::webui::MessageAllowed(c.frameUrl, c.mainFrame, allowed), c.allowed)
        << c.frameUrl << " main=" << c.mainFrame;
  }
  // An empty list refuses even the app's own origin.
  EXPECT_FALSE(pl::webui::MessageAllowed("pellora://app/", true, {}));
  // An empty origin never matches, even when the list holds an empty entry.
  EXPECT_FALSE(pl::webui::MessageAllowed("about:blank", true, {""}));
}

TEST(DeliverScript, EscapesAndWrapsTheText) {
  struct Case {
    std::string text;
    std::string literal;
  } cases[] = {
      {"{\"id\":1}", R"("{\"id\":1}")"},
      {"a\\b\n\t\r\b\f", R"("a\\b\n\t\r\b\f")"},
      {std::string("x\x01y", 3), R"("x\u0001y")"},
      {"line\xE2\x80\xA8" "para\xE2\x80\xA9" "end", R"("line\u2028para\u2029end")"},
      {"\xD0\xBF\xD1\x80\xD0\xB8", "\"\xD0\xBF\xD1\x80\xD0\xB8" "\""},
      {"</script>", R"("</script>")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pl::webui::DeliverScript(c.text),
              "window.chrome && window.chrome.webview && window.chrome.webview.__deliver(" + c.literal + ");")
        << c.text;
  }
  // Invalid UTF-8 gives an empty script rather than a partial one: a truncated two-byte sequence,
  // or a UTF-8-encoded surrogate.
  EXPECT_EQ(pl::webui::DeliverScript("bad \xC3("), "");
  EXPECT_EQ(pl::webui::DeliverScript("surrogate \xED\xA0\x80"), "");
}

TEST(DeliverScript, LeavesNoCopyOfTheMessageBehind) {
  // The secret comes first, so a buffer outgrown by the escapes after it
  // would be freed holding it.
  const std::string secret = "Qz7#kP2x-one-time";
  const std::string tails[] = {std::string(200, '\x01'), std::string(200, '"'), "\xE2\x80\xA8\xE2\x80\xA9 end"};
  for (const std::string& tail : tails) {
    const std::string text = R"({"id":3,"r":{"code":")" + secret + "\"}}" + tail;
    std::string script;
    EXPECT_EQ(pl::test::FreedCopiesOf(secret, [&] { script = pl::webui::DeliverScript(text); }), 0);
    // This check makes sure the secret reached the script, so a zero above does not just mean it
    // went missing.
    EXPECT_NE(script.find(secret), std::string::npos);
  }
}

}  // namespace
