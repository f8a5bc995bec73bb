/*
 * Tests LineReader, which takes input in pieces of any size through feed and hands out trimmed,
 * non-blank lines through next or read. finish ends the input: it releases a last line that has no
 * line feed, and later feeds are ignored. Before the first message, the reader looks for one JSON
 * object that may span several lines; after that each line is one message. Text over
 * kMaxMessageBytes is refused as tooLong and counted by refused(), without pendingBytes going past
 * the limit.
 */
#include "stream/agent/LineReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pl::stream::agent {
namespace {

// next yields only messages, skipping refused lines, as the 1 MiB and edge cases show.
std::vector<std::string> Drain(LineReader& r) {
  std::vector<std::string> out;
  std::string line;
  while (r.next(line)) out.push_back(line);
  return out;
}

TEST(LineReaderTest, IndentedFirstObjectThenOneMessagePerLine) {
  LineReader r;
  r.feed("{\n  \"c\": \"addPeer\",\n  \"peer\": {\n    \"participantId\": 5\n  }\n}\n");
  r.feed("{\"c\":\"list\"}\n{\"c\":\"control\",\"id\":5}\n");
  const std::vector<std::string> got = Drain(r);
  ASSERT_EQ(got.size(), 3u);
  // Inner line feeds of the first object are kept; only the one after it is dropped.
  EXPECT_EQ(got[0], "{\n  \"c\": \"addPeer\",\n  \"peer\": {\n    \"participantId\": 5\n  }\n}");
  EXPECT_EQ(got[1], "{\"c\":\"list\"}");
  EXPECT_EQ(got[2], "{\"c\":\"control\",\"id\":5}");
}

TEST(LineReaderTest, PiecesBlankLinesCarriageReturnsAndTheFinalLine) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> beforeFinish;
    std::vector<std::string> afterFinish;
  };
  // In these rows, text that does not start with an object keeps the first-message search open.
  // All of it then comes out as one piece at finish, joined by line feeds. Blank and
  // whitespace-only lines never become messages.
  const Row rows[] = {
      {"byte by byte", {"{", "\"a\"", ":1}", "\n", "x", "\n"}, {"{\"a\":1}", "x"}, {}},
      {"CRLF and blanks", {"{}\r\n", "\r\n", "   \t\n", " one \r\n", "two"}, {"{}", "one"}, {"two"}},
      {"final command without a line feed", {"{}\n{\"c\":\"list\"}"}, {"{}"}, {"{\"c\":\"list\"}"}},
      {"first line not JSON holds everything back",
       {"hello\n", "{\"c\":\"list\"}\n", "{\"c\":\"list\"}\n"},
       {},
       {"hello\n{\"c\":\"list\"}\n{\"c\":\"list\"}"}},
      {"a shorter object wins over a longer one", {"{}\n}\n"}, {"{}", "}"}, {}},
      {"an array is not the first message", {"[1]\n{}\n"}, {}, {"[1]\n{}"}},
      {"nothing at all", {"  \n\n"}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LineReader r;
    for (const std::string& piece : row.pieces) r.feed(piece);
    EXPECT_EQ(Drain(r), row.beforeFinish);
    r.finish();
    EXPECT_EQ(Drain(r), row.afterFinish);
    // After finish the reader takes nothing more.
    r.feed("{\"late\":1}\n");  // nothing is taken after the end
    EXPECT_TRUE(Drain(r).empty());
  }
}

TEST(LineReaderTest, OverLongLineIsRefusedWithoutBufferingIt) {
  LineReader r;
  r.feed("{}\n{\"c\":\"list\"}\n");
  // A line of 1 MiB in 4 KiB pieces: the reader never holds more than its limit.
  const std::string piece(4096, 'x');
  // 256 pieces of 4096 bytes is 1 MiB in one line. The reader drops the excess instead of keeping
  // it.
  for (int i = 0; i < 256; ++i) {
    r.feed(piece);
    ASSERT_LE(r.pendingBytes(), LineReader::kMaxMessageBytes);
  }
  r.feed("tail\n{\"c\":\"control\",\"id\":1}\n");
  std::string line;
  std::vector<LineReader::Result> kinds;
  std::vector<std::string> lines;
  for (LineReader::Result k; (k = r.read(line)) != LineReader::Result::none;) {
    kinds.push_back(k);
    lines.push_back(line);
  }
  using R = LineReader::Result;
  EXPECT_EQ(kinds, (std::vector<R>{R::message, R::message, R::tooLong, R::message}));
  EXPECT_EQ(lines[1], "{\"c\":\"list\"}");
  // A refused line is returned empty.
  EXPECT_TRUE(lines[2].empty());
  EXPECT_EQ(lines[3], "{\"c\":\"control\",\"id\":1}");  // the long line's tail went with it
  EXPECT_EQ(r.refused(), 1u);

  // Exactly at the limit is a line; one byte more is not, also in one piece.
  LineReader edge;
  // Three lines in one feed: "{}", then kMaxMessageBytes of 'a', which passes, then one byte more
  // of 'b', which is refused.
  edge.feed("{}\n" + std::string(LineReader::kMaxMessageBytes, 'a') + "\n" +
            std::string(LineReader::kMaxMessageBytes + 1, 'b') + "\nok\n");
  const std::vector<std::string> got = Drain(edge);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].size(), LineReader::kMaxMessageBytes);
  EXPECT_EQ(got[2], "ok");
  EXPECT_EQ(edge.refused(), 1u);
}

TEST(LineReaderTest, OverLongFirstMessageEndsTheSearch) {
  LineReader r;
  // An object that never closes, over many lines, past the limit.
  r.feed("{\n");
  // 8000 lines of 8 bytes after "{", an object that never closes.
  for (int i = 0; i < 8000; ++i) r.feed("\"k\": 1,\n");
  EXPECT_LE(r.pendingBytes(), LineReader::kMaxMessageBytes);
  r.feed("{\"c\":\"list\"}\n");
  std::string line;
  // The search gives up with a single refusal, and the lines that follow are handed out as
  // ordinary messages.
  EXPECT_EQ(r.read(line), LineReader::Result::tooLong);
  // Lines after the refusal are ordinary lines (the rest of the broken document included).
  std::vector<std::string> rest = Drain(r);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "{\"c\":\"list\"}");
  // An over-long message still being cut when the input ends stays refused.
  LineReader cut;
  // A message already over the limit when input ends is refused, not released.
  cut.feed("{}\n" + std::string(LineReader::kMaxMessageBytes + 10, 'z'));
  cut.finish();
  EXPECT_EQ(Drain(cut), std::vector<std::string>{"{}"});
  EXPECT_EQ(cut.refused(), 1u);
}

TEST(LineReaderTest, FirstMessageSearchHoldsNoMoreThanTheLimit) {
  constexpr size_t kMax = LineReader::kMaxMessageBytes;
  using R = LineReader::Result;
  struct Row {
    const char* name;
    std::string first;  // the text before the first line feed
    std::vector<R> kinds;
  };
  const Row rows[] = {
      {"an object of exactly the limit is the first message", "{\"a\":\"" + std::string(kMax - 8, 'y') + "\"}",
       {R::message, R::message}},
      {"a text filling the limit is refused at its line feed", std::string(kMax, 'x'), {R::tooLong, R::message}},
      {"one byte less waits, and the next line passes the limit", std::string(kMax - 1, 'x'), {R::tooLong}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LineReader r;
    r.feed(row.first + "\n");
    EXPECT_LE(r.pendingBytes(), kMax);
    r.feed("{\"c\":\"list\"}\n");
    EXPECT_LE(r.pendingBytes(), kMax);
    std::string line;
    std::vector<R> kinds;
    for (R k; (k = r.read(line)) != R::none;) kinds.push_back(k);
    EXPECT_EQ(kinds, row.kinds);
  }
}

// Trim strips spaces, tabs, CR and LF at both ends. A vertical tab is kept, so the space after it
// stays inner text.
TEST(LineReaderTest, TrimRemovesOnlyLineBlanks) {
  struct Row {
    const char* in;
    const char* out;
  };
  for (const Row& r : {Row{" \t\r\n x y \r\n", "x y"}, Row{"\v x", "\v x"}, Row{"", ""}, Row{" \t", ""}}) {
    EXPECT_EQ(Trim(r.in), r.out) << r.in;
  }
}

}  // namespace
}  // namespace pl::stream::agent
