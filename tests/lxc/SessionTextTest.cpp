/*
 * Table tests pin down how SplitArgs breaks a line into arguments: blanks, tabs and line feeds
 * separate them, a backslash escapes outside single quotes, quoted and unquoted pieces join into
 * one argument, and an unclosed quote runs to the end. JoinArgs is checked for its exact quoting
 * and for coming back unchanged through SplitArgs, even with control and non-ASCII bytes.
 * ParseTarget is checked for host and port extraction across schemes, brackets and IPv6, and for
 * rejecting text that could be read as an option.
 */
#include "lxc/SessionText.h"

#include <gtest/gtest.h>

namespace pl::lxc {
namespace {

using Args = std::vector<std::string>;

TEST(SplitArgsTest, Table) {
  struct Row {
    const char* name;
    std::string line;
    Args want;
  } rows[] = {
      {"blanks, tabs and line feeds separate", " a\tb\nc  d ", {"a", "b", "c", "d"}},
      {"empty line", "", {}},
      {"backslash before a blank", "a\\ b c", {"a b", "c"}},
      {"backslash kept in single quotes", "'a\\ b'", {"a\\ b"}},
      {"escapes in double quotes", "\"say \\\"hi\\\" \\\\ now\"", {"say \"hi\" \\ now"}},
      {"trailing backslash outside", "end\\", {"end\\"}},
      {"trailing backslash in double quotes", "\"end\\", {"end\\"}},
      {"pieces form one argument", "a'b c'\"d\"e", {"ab cde"}},
      {"empty quotes give an empty argument", "x '' \"\" y", {"x", "", "", "y"}},
      {"unclosed quote runs to the end", "a 'b c", {"a", "b c"}},
      {"carriage return and high bytes are ordinary", "a\rb \xC3\xA9", {"a\rb", "\xC3\xA9"}},
  };
  // Each row names its case, and SCOPED_TRACE attaches that name to any failure so the failing
  // entry can be found.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SplitArgs(row.line), row.want);
  }
}

TEST(JoinArgsTest, QuotesWhatNeedsItAndSplitsBack) {
  const Args args = {"a b", "", "it's", "$HOME"};
  const std::string line = JoinArgs(args);
  // Every argument is wrapped in single quotes, including the empty one. An embedded quote closes
  // the run, is escaped with a backslash, and reopens it, so it's becomes 'it'\''s'.
  EXPECT_EQ(line, "'a b' '' 'it'\\''s' '$HOME'");
  EXPECT_EQ(SplitArgs(line), args);

  const std::vector<Args> lists = {
      {},
      {"plain", "-o", "Port=22"},
      {"tab\there", "new\nline", "quote\"d", "back`tick", "back\\slash", "''", "'"},
      {"\xC3\xA9t\xC3\xA9", "\x01\x7F"},
  };
  // The lists hold tabs, newlines, every quote character, backticks, backslashes and raw high and
  // control bytes; each must survive the round trip, and the joined line is printed on failure.
  for (const Args& list : lists) {
    EXPECT_EQ(SplitArgs(JoinArgs(list)), list) << JoinArgs(list);
  }
}

TEST(ParseTargetTest, Table) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    std::string host;
    // A port is written only when the text names one, so the sentinel 1234 shows that ParseTarget
    // left the caller's value alone.
    uint16_t port;  // 1234 = untouched
  } rows[] = {
      {"host only", "server", true, "server", 1234},
      {"host and port", "server:3390", true, "server", 3390},
      {"scheme, port and trailing slash", "rdp://server.example:3391/", true, "server.example", 3391},
      {"blanks around", "  server  ", true, "server", 1234},
      {"two backslashes", "\\\\server", true, "server", 1234},
      {"bracketed IPv6 with port", "[fe80::1]:3392", true, "fe80::1", 3392},
      {"bracketed IPv6", "[::1]", true, "::1", 1234},
      {"unbracketed IPv6", "fe80::1", true, "fe80::1", 1234},
      {"highest port", "h:65535", true, "h", 65535},
      {"port 0", "server:0", false, "", 0},
      {"port 65536", "server:65536", false, "", 0},
      {"six digits", "server:003389", false, "", 0},
      {"empty port", "server:", false, "", 0},
      {"empty host before a port", ":3389", false, "", 0},
      {"leading minus", "-oProxyCommand=x", false, "", 0},
      {"leading minus with a port", "-oProxyCommand=x:22", false, "", 0},
      {"leading minus in brackets", "[-x]:22", false, "", 0},
      {"blank inside", "a b", false, "", 0},
      {"slash inside", "a/b", false, "", 0},
      {"nothing", "  / ", false, "", 0},
      {"no closing bracket", "[::1", false, "", 0},
      {"junk after bracket", "[::1]x", false, "", 0},
      {"empty brackets", "[]", false, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string host;
    uint16_t port = 1234;
    ASSERT_EQ(ParseTarget(row.text, host, port), row.ok);
    // On a rejected target only the return value is checked; host and port are not compared.
    if (row.ok) {
      EXPECT_EQ(host, row.host);
      EXPECT_EQ(port, row.port);
    }
  }
}

}  // namespace
}  // namespace pl::lxc
