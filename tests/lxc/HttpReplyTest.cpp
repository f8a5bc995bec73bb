/*
 * Checks the HTTP reply reader in two ways. First, ParseHttpReply runs over a table of raw reply
 * texts, and its status, content length and body are compared with each row. Second,
 * HttpReplyEnd::check is fed growing prefixes of replies, cut into pieces of several sizes as
 * socket reads would arrive. Each such read must stop in the expected state and at the expected
 * byte. The parser must then accept exactly the prefix that the read stopped at.
 */
#include "lxc/HttpReply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace pl::lxc {
namespace {

TEST(HttpReplyTest, ParseTable) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    int status;
    int64_t length;
    std::string body;
  };
  // The length overflows any 64-bit integer, so the row expects it clamped to one past
  // kHttpReplyCap, while the body is still only the two bytes that arrived.
  const std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n{}";
  // Rows where parsing fails expect status 0, length -1 and an empty body, so a failed parse
  // resets every field rather than leaving earlier values.
  const Row rows[] = {
      {"whole reply", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true, 200, 2, "{}"},
      {"no length: the rest is the body", "HTTP/1.0 403 Forbidden\r\n\r\n{\"ok\":false}", true, 403, -1,
       "{\"ok\":false}"},
      {"bytes past the length are no part of it", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}junk", true, 200, 2,
       "{}"},
      {"short body is what arrived", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\"", true, 200, 100,
       "{\"a\""},
      {"name case and tab ignored", "HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh:\t3\r\n\r\nabcd", true, 200, 3, "abc"},
      {"only a header name at a line start counts",
       "HTTP/1.1 200 OK\r\nX-Note: content-length: 9\r\nContent-Length: 1\r\n\r\nab", true, 200, 1, "a"},
      {"first length wins", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 3\r\n\r\nabc", true, 200, 1,
       "a"},
      {"length without digits counts as none", "HTTP/1.1 200 OK\r\nContent-Length: x1\r\n\r\nabc", true, 200, -1,
       "abc"},
      {"huge length clamped", big, true, 200, static_cast<int64_t>(kHttpReplyCap) + 1, "{}"},
      {"status line without a number", "HTTP/1.1 OK\r\n\r\n{}", true, 0, -1, "{}"},
      {"status of six digits", "HTTP/1.1 200000 OK\r\n\r\n", true, 0, -1, ""},
      {"blank only in a header is no status", "HTTP/1.1\r\nX: 204\r\n\r\n", true, 0, -1, ""},
      {"empty body", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", true, 204, 0, ""},
      {"not HTTP", "HTTQ/1.1 200 OK\r\n\r\n{}", false, 0, -1, ""},
      {"header block not ended", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{}", false, 0, -1, ""},
      {"bare line ends", "HTTP/1.1 200 OK\n\n{}", false, 0, -1, ""},
      {"empty", "", false, 0, -1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpReply reply;
    // Preset to a value that no row expects, so every row, failing ones included, proves that
    // ParseHttpReply writes the status.
    reply.status = 7;
    EXPECT_EQ(ParseHttpReply(row.text, reply), row.ok);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.contentLength, row.length);
    EXPECT_EQ(std::string(reply.body), row.body);
  }
}

TEST(HttpReplyTest, EndIsFoundWhateverThePiecesTheReplyArrivesIn) {
  using State = HttpReplyEnd::State;
  struct Row {
    const char* name;
    std::string text;
    // The state the read ends in, and the length of the shortest prefix
    // that ends it; kMore when none does.
    State state;
    // Prefix length in bytes; a piece of size p can only notice the end in the prefix that first
    // reaches this many bytes.
    size_t endsAt;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  const std::string empty = "HTTP/1.1 204 X\r\nContent-Length: 0\r\n\r\n";
  // Eight NULs follow "HTTP", so the fifth byte already cannot continue the protocol name, and the
  // row expects kNotHttp at prefix length 5.
  const std::string nulInProtocol = "HTTP" + std::string(8, '\0') + "/1.1 204 X\r\nContent-Length: 0\r\n\r\n";
  const Row rows[] = {
      {"length given", head + "abcdXY", State::kComplete, head.size() + 4},
      {"length zero", empty + "rest", State::kComplete, empty.size()},
      {"no length: ends only with the connection", "HTTP/1.1 200 OK\r\n\r\nabcdef", State::kMore, 0},
      {"no header end", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", State::kMore, 0},
      {"not HTTP from the first byte", "SSH-2.0-OpenSSH_9.2\r\n", State::kNotHttp, 1},
      {"NULs inside the protocol name, length given", nulInProtocol, State::kNotHttp, 5},
      {"only the start of the protocol name", "HTTP", State::kMore, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The last piece size, the whole text, checks the state reached with a single read.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, row.text.size()}) {
      SCOPED_TRACE(piece);
      HttpReplyEnd end;
      State state = State::kMore;
      size_t endsAt = 0;
      // Sizes grow by `piece` and are clamped to the text, e.g. piece 5 on a 14-byte text checks
      // prefixes of 5, 10 and 14; the loop stops at the first state other than kMore, or after the
      // whole text.
      for (size_t n = piece;; n += piece) {
        const size_t size = std::min(n, row.text.size());
        state = end.check(std::string_view(row.text).substr(0, size));
        if (state != State::kMore) {
          endsAt = size;
          break;
        }
        if (size == row.text.size()) break;
      }
      EXPECT_EQ(state, row.state);
      if (row.state == State::kMore) continue;
      // Found within the piece that brought the last byte needed.
      EXPECT_GE(endsAt, row.endsAt);
      EXPECT_LT(endsAt, row.endsAt + piece);
      // The parser agrees with the end the read stopped at.
      HttpReply reply;
      const bool parsed = ParseHttpReply(std::string_view(row.text).substr(0, endsAt), reply);
      // A kNotHttp prefix must also fail to parse, so the two functions agree on what is a reply.
      EXPECT_EQ(parsed, row.state == State::kComplete);
      if (parsed) {
        // The prefix may hold bytes past the body, as in "abcdXY", but the parser cuts the body at
        // the content length.
        EXPECT_EQ(reply.body.size(), static_cast<size_t>(reply.contentLength));
      }
    }
  }
}

}  // namespace
}  // namespace pl::lxc
