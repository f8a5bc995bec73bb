// The shared UTF-8 rules: encoding against its measured length, the
// well-formed sequence check on the boundaries of every rule, and the check
// of a whole text.
#include "foundation/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace pl {
namespace {

TEST(Utf8, AppendWritesTheEncodingAndItsLength) {
  struct Row {
    uint32_t cp;
    std::string expected;
  };
  const Row rows[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, "\xEF\xBF\xBD"},  // a surrogate is replaced
      {0xDFFF, "\xEF\xBF\xBD"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F511, "\xF0\x9F\x94\x91"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xEF\xBF\xBD"},  // past the last code point
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cp);
    // Starting from "x" shows that the encoding is appended and does not replace what was already
    // there.
    std::string out = "x";
    AppendUtf8(out, row.cp);
    EXPECT_EQ(out, "x" + row.expected);
    // The measured length counts the replacement too: 0xD800 writes the three bytes EF BF BD, so
    // Utf8Length(0xD800) must be 3.
    EXPECT_EQ(Utf8Length(row.cp), row.expected.size());
    // What is written is itself one well-formed sequence.
    EXPECT_EQ(Utf8SequenceLength(row.expected), row.expected.size());
  }
}

TEST(Utf8, SequenceLengthRefusesWhatIsNotWellFormed) {
  struct Row {
    const char* name;
    std::string input;
    size_t expected;
  };
  // Each expected value is the length of the first sequence only, or 0 when it is not well-formed;
  // "a\xFF" gives 1 because the bad byte is not part of the first sequence. The rows sit on each
  // rule's edge: C0 and C1 leads are always overlong, E0 needs a second byte of A0 or more, ED one
  // below A0 to stay off the surrogates, F0 one of 90 or more, and F4 one below 90 to stay at or
  // under U+10FFFF.
  const Row rows[] = {
      {"empty", "", 0},
      {"ASCII", "a\xFF", 1},
      {"two bytes then more", "\xD0\xB6z", 2},
      {"stray continuation", "\x80", 0},
      {"overlong two", "\xC0\xAF", 0},
      {"overlong two C1", "\xC1\xBF", 0},
      {"cut two", "\xD0", 0},
      {"bad continuation", "\xD0\x41", 0},
      {"overlong three", "\xE0\x9F\xBF", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"cut three", "\xE2\x82", 0},
      {"overlong four", "\xF0\x8F\xBF\xBF", 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"F5 lead", "\xF5\x80\x80\x80", 0},
      {"FF", "\xFF", 0},
      {"cut four", "\xF0\x9F\x94", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Utf8SequenceLength(row.input), row.expected);
  }
}

TEST(Utf8, WholeTextCheck) {
  struct Row {
    std::string text;
    bool expected;
  };
  // The explicit length keeps the NUL inside the text, where it is a valid one-byte sequence; a
  // sequence cut at the end fails just as a bad one in the middle does.
  const Row rows[] = {{"", true},
                      {"plain", true},
                      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91", true},
                      {std::string("nul\0inside", 10), true},
                      {"ends cut \xE2\x82", false},
                      {"\xED\xA0\x80 surrogate first", false},
                      {"overlong \xC0\xAF in the middle", false},
                      {"last \xF4\x8F\xBF\xBF", true},
                      {"past \xF4\x90\x80\x80", false}};
  for (const Row& row : rows) EXPECT_EQ(IsUtf8(row.text), row.expected) << row.text;
}

}  // namespace
}  // namespace pl
