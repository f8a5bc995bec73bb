/*
 * Unit tests for the pl::json::Value parser, writer and accessors, driven mostly by tables of
 * inputs, each with the exact result or error message it must give. The parse tests check error
 * offsets, the nesting limit, lenient numbers, surrogate handling and how repeated member names
 * merge. The write tests pin number formatting, string escaping and indented layout, and the
 * round-trip tests feed random trees through dump and parse. One test switches the process locale
 * to one with a decimal comma. The last two watch freed memory while parse, dump, set and push
 * run, so that no piece of a secret text survives in released buffers.
 */
#include "foundation/Json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "foundation/Error.h"
#include "foundation/JsonWipe.h"
#include "tests/support/FreedMemoryWatch.h"

namespace {

using pl::json::Value;
using pl::test::FreedCopiesOf;

// Returns the what() text of the pl::Error that parse throws, or "(parsed)" when the text parses,
// so a table row can compare messages directly and a missed error shows up as a readable mismatch.
std::string ErrorOf(std::string_view text) {
  try {
    Value::parse(text);
  } catch (const pl::Error& e) {
    return e.what();
  }
  return "(parsed)";
}

// Wraps inner in depth opening and depth closing brackets; for example Nested(2, "1") gives
// "[[1]]", so the inner text starts at offset depth.
std::string Nested(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonParse, ErrorTextsAndOffsets) {
  struct Row {
    std::string text;
    const char* message;
    size_t offset;
  };
  // Offsets count bytes from the start of the text. Blanks are only space, tab, CR and LF: "
  // \t\r\n" runs out at offset 4, while "\v" after a value is trailing content at 1. An unexpected
  // first byte, even in "False" or a byte-order mark, is reported as an invalid number. A sign or
  // point with no digits is reported just past it, as in "-" at 1 and "+.e5" at 2.
  const Row rows[] = {
      {"", "unexpected end of input", 0},
      {" \t\r\n", "unexpected end of input", 4},
      {"[", "unexpected end of input", 1},
      {"[1", "unexpected end of input", 2},
      {"[1, ", "unexpected end of input", 4},
      {"{", "unexpected end of input", 1},
      {"{\"a\":", "unexpected end of input", 5},
      {"{\"a\":1", "unexpected end of input", 6},
      {"{\"a\":1,", "unexpected end of input", 7},
      {"1 2", "trailing content after JSON value", 2},
      {"{} x", "trailing content after JSON value", 3},
      {"[1]]", "trailing content after JSON value", 3},
      {"truex", "trailing content after JSON value", 4},
      {"1\v", "trailing content after JSON value", 1},
      {Nested(65, " 1"), "nesting too deep", 66},  // the array skipped the blank
      {Nested(64, "{\"a\": 1}"), "nesting too deep", 69},  // before the member's blank
      {Nested(66, ""), "nesting too deep", 65},
      {"tru", "invalid literal", 0},
      {"[nul]", "invalid literal", 1},
      {"False", "invalid number", 0},
      {"x", "invalid number", 0},
      {"\xEF\xBB\xBF{}", "invalid number", 0},
      {"-", "invalid number", 1},
      {"-x", "invalid number", 1},
      {".", "invalid number", 1},
      {"+.e5", "invalid number", 2},
      {"[1,]", "invalid number", 3},
      {"{1:2}", "object key must be a string", 1},
      {"{\"a\":1,}", "object key must be a string", 7},
      {"{\"a\" 1}", "unexpected character", 5},
      {"{\"a\"", "unexpected character", 4},
      {"[1 2]", "expected ',' or ']'", 3},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}'", 7},
      {"\"abc", "unterminated string", 4},
      {"\"ab\\", "unterminated escape", 4},
      {"\"\\x\"", "invalid escape", 3},
      {"\"\\U0041\"", "invalid escape", 3},
      {std::string("\"a\x01\"", 4), "control character in string", 3},
      {std::string("\"\0\"", 3), "control character in string", 2},
      {"\"\\u12\"", "truncated \\u escape", 3},
      {"\"\\u12", "truncated \\u escape", 3},
      {"\"\\u12G4\"", "invalid hex digit", 6},
      {"\"\\uD800\\u12\"", "truncated \\u escape", 9},
      {"\"\\uD800\\uZZZZ\"", "invalid hex digit", 10},
  };
  // Every row is checked twice: the thrown message must read "JSON parse error at offset N:
  // message", and tryParse must return false for the same text.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    char expected[160];
    std::snprintf(expected, sizeof expected, "JSON parse error at offset %zu: %s", row.offset, row.message);
    EXPECT_EQ(ErrorOf(row.text), expected);
    // tryParse must leave its output value as it was on failure, so a caller's previous value
    // survives a bad input.
    Value untouched("keep");
    EXPECT_FALSE(Value::tryParse(row.text, untouched));
    EXPECT_EQ(untouched, Value("keep"));
  }
}

// At most 64 containers may enclose any value, and a deeper value is rejected at its first byte
// after blanks. Nested(65, " 1") fails at 66, where the number starts past its blank. Nested(66,
// "") fails at 65, on the 66th bracket. An empty 65th array still parses because nothing sits
// inside it.
TEST(JsonParse, DepthLimit) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  };
  // Builds 64 objects, each holding the next under "a", with a number innermost and 64 closing
  // braces.
  std::string objects64;
  for (int i = 0; i < 64; ++i) objects64 += "{\"a\":";
  objects64 += "1" + std::string(64, '}');
  // Rows that parse are written back unchanged, since every input here is already compact.
  const Row rows[] = {
      {"64 arrays around a number", Nested(64, "1"), true},
      {"65 arrays around a number", Nested(65, "1"), false},
      {"65 arrays, innermost empty", Nested(65, ""), true},
      {"66 arrays, innermost empty", Nested(66, ""), false},
      {"64 objects around a number", objects64, true},
      {"65 objects around a number", "{\"a\":" + objects64 + "}", false},
      {"far too deep", Nested(100000, ""), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Value v;
    EXPECT_EQ(Value::tryParse(row.text, v), row.ok);
    if (row.ok) {
      EXPECT_EQ(v.dump(), row.text);
    }
  }
}

TEST(JsonParse, LenientNumbersAndValues) {
  struct Row {
    const char* text;
    double number;
  };
  // Numbers may carry a leading plus, start or end with a point, have leading zeros, or end in a
  // bare "e" or "e+", which reads as no exponent. A magnitude too small, as in 1e-400, reads as
  // zero, and a 30-digit integer reads as the nearest double.
  const Row rows[] = {
      {"+1", 1},       {".5", 0.5},   {"-.5", -0.5},        {"007", 7},     {"1.", 1},
      {"1e", 1},       {"1e+", 1},    {"2E3", 2000},        {"-0", 0},      {"1.5e-3", 0.0015},
      {" 42 ", 42},    {"1e-400", 0}, {"123456789012345678901234567890", 123456789012345678901234567890.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Value v;
    ASSERT_TRUE(Value::tryParse(row.text, v));
    ASSERT_TRUE(v.isNumber());
    EXPECT_EQ(v.number, row.number);
  }
  // A magnitude too large becomes an infinity that keeps its sign, not an error.
  const Value huge = Value::parse("-1e400");
  EXPECT_TRUE(std::isinf(huge.number) && huge.number < 0);

  // Covers the three literals and every short escape; "\/" reads as a plain slash.
  const Value doc = Value::parse(" {\"t\":true,\"f\":false,\"n\":null,\"s\":\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"} ");
  EXPECT_TRUE(doc.get("t").isBool() && doc.get("t").boolean);
  EXPECT_TRUE(doc.get("f").isBool() && !doc.get("f").boolean);
  EXPECT_TRUE(doc.has("n") && doc.get("n").isNull());
  EXPECT_EQ(doc.get("s").text, "\"/\\\b\f\n\r\t");
}

TEST(JsonParse, NumberReadStopsAtTheNumbersEnd) {
  // The digits after the view's end must not be read.
  const std::string backing = "[12]345";
  // The view ends after the closing bracket, so the digits behind it must not show up as trailing
  // content.
  const Value v = Value::parse(std::string_view(backing).substr(0, 4));
  EXPECT_EQ(v.at(0).number, 12);
  const std::string backing2 = "7.25e1";
  // The view holds "7.2"; a reader that ran on into "5e1" would return 72.5 instead.
  EXPECT_EQ(Value::parse(std::string_view(backing2).substr(0, 3)).number, 7.2);
}

TEST(JsonParse, SurrogatesAndUnicodeEscapes) {
  struct Row {
    const char* name;
    const char* text;
    std::string bytes;
  };
  const Row rows[] = {
      {"pair", "\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"pair upper case", "\"\\uD834\\uDD1E\"", "\xF0\x9D\x84\x9E"},
      {"highest pair", "\"\\udbff\\udfff\"", "\xF4\x8F\xBF\xBF"},
      {"high then letter", "\"\\ud83dx\"", "\xEF\xBF\xBDx"},
      {"high at the end", "\"\\ud83d\"", "\xEF\xBF\xBD"},
      {"high then other escape", "\"\\ud83d\\n\"", "\xEF\xBF\xBD\n"},
      {"high then high", "\"\\ud800\\ud800\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high then BMP escape", "\"\\ud800\\u0041\"", "\xEF\xBF\xBD" "A"},
      {"lone low", "\"\\udc00\"", "\xEF\xBF\xBD"},
      {"low then high", "\"\\udc00\\ud800\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two bytes", "\"\\u00e9\"", "\xC3\xA9"},
      {"three bytes", "\"\\u20AC\"", "\xE2\x82\xAC"},
      {"last BMP", "\"\\uffff\"", "\xEF\xBF\xBF"},
      {"zero", "\"a\\u0000b\"", std::string("a\0b", 3)},
      {"raw bytes kept", "\"\xC3\xA9\x7F\xFF\"", "\xC3\xA9\x7F\xFF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Value v;
    ASSERT_TRUE(Value::tryParse(row.text, v));
    EXPECT_EQ(v.text, row.bytes);
  }
}

TEST(JsonParse, DuplicateNamesKeepFirstPositionAndLastValue) {
  // The second "a" overwrites the value of the first but keeps it at index 0, ahead of "b".
  const Value v = Value::parse("{\"a\":1,\"b\":2,\"a\":3}");
  ASSERT_EQ(v.keys.size(), 2u);
  EXPECT_EQ(v.keys[0], "a");
  EXPECT_EQ(v.get("a").number, 3);
  EXPECT_EQ(v.dump(), "{\"a\":3,\"b\":2}");

  // Large objects take the same rule (they find repeated names by an index).
  std::string text = "{";
  // expected is built with set, which replaces an existing member in place, so the parsed object
  // must match the same sequence of set calls.
  Value expected = Value::Object();
  for (int i = 0; i < 40; ++i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    expected.set("k" + std::to_string(i), i);
  }
  // The repeats hit the first, the last and a middle name, and k5 twice, so k5 ends at 105.
  for (int i : {5, 39, 0, 17, 5}) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(100 + i) + ",";
    expected.set("k" + std::to_string(i), 100 + i);
  }
  text += "\"new\":[]}";
  expected.set("new", Value::Array());
  const Value parsed = Value::parse(text);
  EXPECT_EQ(parsed, expected);
  // 40 distinct k names plus "new" make 41 members; no repeat added one.
  EXPECT_EQ(parsed.keys.size(), 41u);
  EXPECT_EQ(parsed.get("k5").number, 105);
}

TEST(JsonParse, ManyMembersWithEveryNameRepeated) {
  // 100,000 members, each name given twice: one member per name, at its
  // first position, with the later value. (How the parse time grows with
  // the member count is measured by bench_JsonParseBench.)
  constexpr int kMembers = 100000;
  // Round 0 writes every name with value 0, and round 1 writes each again with 1.
  std::string text = "{";
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kMembers; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(round) + ",";
  }
  // Turns the last trailing comma into the closing brace.
  text.back() = '}';
  const Value v = Value::parse(text);
  ASSERT_EQ(v.keys.size(), static_cast<size_t>(kMembers));
  ASSERT_EQ(v.items.size(), static_cast<size_t>(kMembers));
  for (int i = 0; i < kMembers; ++i) {
    const std::string name = "m" + std::to_string(i);
    ASSERT_EQ(v.keys[i], name);
    ASSERT_EQ(v.at(i).number, 1) << name;
  }
  EXPECT_EQ(v.get("m99999").number, 1);
}

TEST(JsonWrite, NumberText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double x;
    const char* text;
  };
  // Integral values in the int64 range print as plain integers, with -0.0 printing as "0". -2^63
  // lies inside that range but 2^63 does not, so it and 1e20 fall back to 17 significant digits.
  // The literal 9007199254740993.0 is already stored as 9007199254740992, the nearest double.
  // Infinities and NaN print as null.
  const Row rows[] = {
      {3.0, "3"},
      {-0.0, "0"},
      {0.1, "0.10000000000000001"},
      {1e20, "1e+20"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854775808.0, "9.2233720368547758e+18"},
      {9007199254740993.0, "9007199254740992"},
      {-42, "-42"},
      {2.5, "2.5"},
      {1e-7, "9.9999999999999995e-08"},
      {inf, "null"},
      {-inf, "null"},
      {nan, "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Value(row.x).dump(), row.text);
    // For numbers, asString gives the same text as dump.
    EXPECT_EQ(Value(row.x).asString(), row.text);
  }
  // Non-integral finite numbers read as "%.17g" does in the C locale.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Reinterprets 64 random bits as a double, which covers subnormals, huge exponents and both
    // signs.
    uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    // Non-finite and integral values follow the table's rules instead of "%.17g", so they are
    // skipped.
    if (!std::isfinite(x) || x == std::trunc(x)) continue;
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.17g", x);
    ASSERT_EQ(Value(x).dump(), expected);
  }
}

TEST(JsonWrite, QuoteString) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"", "\"\""},
      {"plain / text", "\"plain / text\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"\x1B", "\"\\u001b\""},
      {std::string("\0\x01\x1F", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7F\xC3\xA9\xFF", "\"\x7F\xC3\xA9\xFF\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out);
    EXPECT_EQ(pl::json::QuoteString(row.in), row.out);
    EXPECT_EQ(Value(row.in).dump(), row.out);
    EXPECT_EQ(Value::parse(row.out).text, row.in);
  }
}

TEST(JsonWrite, CompactAndIndentedLayout) {
  Value inner = Value::Object();
  inner.set("t", true);
  Value list;
  list.push(1);
  list.push(nullptr);
  inner.set("a", list);
  Value v = Value::Object();
  v.set("list", Value::Array());
  v.set("n", 1);
  v.set("s", "x");
  v.set("o", inner);
  v.set("e", Value::Object());

  EXPECT_EQ(v.dump(), "{\"list\":[],\"n\":1,\"s\":\"x\",\"o\":{\"t\":true,\"a\":[1,null]},\"e\":{}}");
  // A negative indent means compact output, the same as dump().
  EXPECT_EQ(v.dump(-5), v.dump());
  // Each level indents by the given count, a member gets ": " after its key, and empty containers
  // stay on one line as [] and {}.
  EXPECT_EQ(v.dump(2),
            "{\n"
            "  \"list\": [],\n"
            "  \"n\": 1,\n"
            "  \"s\": \"x\",\n"
            "  \"o\": {\n"
            "    \"t\": true,\n"
            "    \"a\": [\n"
            "      1,\n"
            "      null\n"
            "    ]\n"
            "  },\n"
            "  \"e\": {}\n"
            "}");
  // Indent 0 still puts each element on its own line, only without leading spaces.
  EXPECT_EQ(v.dump(0),
            "{\n\"list\": [],\n\"n\": 1,\n\"s\": \"x\",\n\"o\": {\n\"t\": true,\n\"a\": [\n1,\nnull\n]\n},\n\"e\": {}\n}");
  EXPECT_EQ(Value().dump(2), "null");
  EXPECT_EQ(Value("a").dump(2), "\"a\"");

  std::string out = "prefix";
  // dumpTo appends to out and starts at nesting level 1. The opening brace gets no indent, members
  // sit at level 2 with four spaces, and the closing brace sits at level 1 with two.
  inner.dumpTo(out, 2, 1);
  EXPECT_EQ(out, "prefix{\n    \"t\": true,\n    \"a\": [\n      1,\n      null\n    ]\n  }");
}

TEST(JsonValue, AccessorsTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Row {
    const char* name;
    Value v;
    bool asBool;        // with default true
    double asDouble;    // with default -1
    int64_t asInt64;    // with default -7
    const char* asString;  // with default "def"
  };
  // asInt64 rounds halves away from zero, yet 0.49999999999999994 still gives 0, and it clamps
  // out-of-range values such as 2^63 and 1e300 to the int64 limits. Strings read a leading number
  // for asDouble and a leading integer for asInt64, stopping at the first byte that does not fit,
  // so "  -7.5e1x" gives -75 and -7. A string with no number gives 0, not the default. Null,
  // arrays and objects give each accessor's default.
  const Row rows[] = {
      {"null", Value(), true, -1, -7, "def"},
      {"true", Value(true), true, 1, 1, "true"},
      {"false", Value(false), false, 0, 0, "false"},
      {"zero", Value(0), false, 0, 0, "0"},
      {"2.5", Value(2.5), true, 2.5, 3, "2.5"},
      {"-2.5", Value(-2.5), true, -2.5, -3, "-2.5"},
      {"just below one half", Value(0.49999999999999994), true, 0.49999999999999994, 0, "0.49999999999999994"},
      {"odd past 2^52", Value(4503599627370497.0), true, 4503599627370497.0, 4503599627370497, "4503599627370497"},
      {"2^63", Value(9223372036854775808.0), true, 9223372036854775808.0, kMax, "9.2233720368547758e+18"},
      {"-2^63", Value(-9223372036854775808.0), true, -9223372036854775808.0, kMin, "-9223372036854775808"},
      {"1e300", Value(1e300), true, 1e300, kMax, "1.0000000000000001e+300"},
      {"-1e300", Value(-1e300), true, -1e300, kMin, "-1.0000000000000001e+300"},
      {"string true", Value("true"), true, 0, 0, "true"},
      {"string 12abc", Value("12abc"), true, 12, 12, "12abc"},
      {"string blanks and sign", Value("  -7.5e1x"), true, -75, -7, "  -7.5e1x"},
      {"string huge", Value("99999999999999999999"), true, 1e20, kMax, "99999999999999999999"},
      {"string empty", Value(""), true, 0, 0, ""},
      {"array", Value::Array(), true, -1, -7, "def"},
      {"object", Value::Object(), true, -1, -7, "def"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.v.asBool(true), row.asBool);
    EXPECT_EQ(row.v.asDouble(-1), row.asDouble);
    EXPECT_EQ(row.v.asInt64(-7), row.asInt64);
    EXPECT_EQ(row.v.asString("def"), row.asString);
  }
  // NaN counts as nonzero for asBool, while NaN and infinities have no int64 value, so asInt64
  // gives the default.
  EXPECT_TRUE(Value(nan).asBool(false));
  EXPECT_EQ(Value(nan).asInt64(-7), -7);
  EXPECT_EQ(Value(std::numeric_limits<double>::infinity()).asInt64(-7), -7);
  // A string is not read as a bool, even "true", so the default comes back.
  EXPECT_FALSE(Value("true").asBool(false));
}

TEST(JsonValue, WideText) {
  EXPECT_EQ(Value().asWide(L"def"), L"def");
  // Unlike asString, arrays and objects give an empty wide string rather than the default. UTF-8
  // text is decoded, with each two- or three-byte sequence becoming one wide character.
  EXPECT_EQ(Value::Array().asWide(L"def"), L"");
  EXPECT_EQ(Value::Object().asWide(L"def"), L"");
  EXPECT_EQ(Value("\xD0\x96\xE2\x82\xAC").asWide(L"def"), L"\u0416\u20AC");
  EXPECT_EQ(Value(1.5).asWide(), L"1.5");
  EXPECT_EQ(Value(false).asWide(), L"false");
}

TEST(JsonValue, LookupsAndChanges) {
  Value v = Value::parse("{\"a\":1,\"b\":[10,20],\"c\":{\"d\":\"x\"}}");
  EXPECT_EQ(v.at(0).number, 1);  // an object's first member value
  EXPECT_EQ(v.get("b").at(1).number, 20);
  EXPECT_TRUE(v.get("b").get("a").isNull());  // get on an array
  // Lookups on a missing or wrong-kind value return null, so this chain through missing members
  // ends in null rather than failing.
  EXPECT_TRUE(v.get("missing").get("deeper").at(3).isNull());
  EXPECT_TRUE(v.at(99).isNull());
  EXPECT_EQ(v.get("c").get("d").text, "x");
  EXPECT_TRUE(v.has("c"));
  EXPECT_FALSE(v.has("d"));
  EXPECT_FALSE(v.get("b").has("0"));
  EXPECT_EQ(&v.get("nope"), &Value().get("other"));  // one shared null

  // set replaces an existing member in place, keeping its position, and appends a new name at the
  // end; remove of a missing name does nothing.
  v.set("a", "replaced");
  v.set("z", 26);
  EXPECT_EQ(v.dump(), "{\"a\":\"replaced\",\"b\":[10,20],\"c\":{\"d\":\"x\"},\"z\":26}");
  v.remove("b");
  v.remove("missing");
  EXPECT_EQ(v.dump(), "{\"a\":\"replaced\",\"c\":{\"d\":\"x\"},\"z\":26}");
  EXPECT_EQ(v.size(), 3u);

  // set on a value that is not an object turns it into an empty object first, dropping its number.
  Value n(5);
  n.set("k", true);
  EXPECT_TRUE(n.isObject());
  EXPECT_EQ(n.dump(), "{\"k\":true}");
  EXPECT_EQ(n.number, 0);  // the number field no longer carries a value

  // push on a value that is not an array likewise turns it into an array, clearing the object's
  // names.
  Value o = Value::parse("{\"a\":1}");
  o.push("x");
  EXPECT_TRUE(o.isArray());
  EXPECT_TRUE(o.keys.empty());
  EXPECT_EQ(o.dump(), "[\"x\"]");

  // remove on a string changes nothing, even when the name equals its text.
  Value s("text");
  s.remove("text");
  EXPECT_EQ(s, Value("text"));

  // Setting a value from itself copies it first.
  Value self = Value::parse("{\"a\":[1]}");
  // The stored copy therefore holds only "a" and not itself.
  self.set("copy", self);
  EXPECT_EQ(self.dump(), "{\"a\":[1],\"copy\":{\"a\":[1]}}");
}

TEST(JsonValue, ConstructorsAndEquality) {
  EXPECT_TRUE(Value().isNull());
  EXPECT_TRUE(Value(nullptr).isNull());
  EXPECT_TRUE(Value(false).isBool());
  EXPECT_TRUE(Value(7).isNumber());
  EXPECT_TRUE(Value(uint64_t{7}).isNumber());
  EXPECT_TRUE(Value(7.5f).isNumber());
  EXPECT_TRUE(Value("s").isString());
  EXPECT_TRUE(Value(std::string("s")).isString());
  EXPECT_TRUE(Value(std::string_view("s")).isString());
  // Numbers compare by value, so 1 equals 1.0 and 0.0 equals -0.0, while 1 differs from true and
  // "1" differs from 1.
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value::Array(), Value::Object());
  EXPECT_NE(Value::parse("{\"a\":1,\"b\":2}"), Value::parse("{\"b\":2,\"a\":1}"));  // member order counts

  Value deep = Value::parse("{\"a\":[{\"b\":\"c\"}]}");
  Value copy = deep;
  copy.set("a", 1);
  EXPECT_EQ(deep.dump(), "{\"a\":[{\"b\":\"c\"}]}");  // copies are deep
  Value moved = std::move(copy);
  EXPECT_EQ(moved.dump(), "{\"a\":1}");
}

TEST(JsonParse, ParseThrowsPlError) {
  EXPECT_THROW(Value::parse("{"), pl::Error);
  EXPECT_NO_THROW(Value::parse("{}"));
}

// Random finite trees survive dump and parse unchanged, compact and indented.
Value RandomValue(std::mt19937_64& rng, int depth) {
  // From depth 5 on, only the four scalar kinds can be drawn, so trees stay shallow and well
  // inside the nesting limit.
  const int kind = static_cast<int>(rng() % (depth >= 5 ? 4 : 6));
  switch (kind) {
    case 0: return Value();
    case 1: return Value(rng() % 2 == 0);
    case 2: {
      // One draw in three is an integer: a random int64 shifted right by 0 to 63 bits, so both
      // small and large magnitudes occur.
      if (rng() % 3 == 0) return Value(static_cast<int64_t>(rng()) >> (rng() % 64));
      double x;
      // Otherwise random bits are drawn again until they form a finite double, since non-finite
      // numbers would come back as null.
      do {
        const uint64_t bits = rng();
        std::memcpy(&x, &bits, sizeof x);
      } while (!std::isfinite(x));
      return Value(x);
    }
    case 3: {
      // Strings of 0 to 11 arbitrary bytes, controls and invalid UTF-8 included, exercise both
      // escaping and raw passthrough.
      std::string s(rng() % 12, '\0');
      for (char& c : s) c = static_cast<char>(rng() % 256);
      return Value(s);
    }
    case 4: {
      Value a = Value::Array();
      for (size_t n = rng() % 5; n > 0; --n) a.push(RandomValue(rng, depth + 1));
      return a;
    }
    default: {
      Value o = Value::Object();
      for (size_t n = rng() % 5; n > 0; --n) {
        // Keys are 0 to 3 printable ASCII bytes and may repeat; set then replaces the earlier
        // member, as parse does with a repeated name.
        std::string key(rng() % 4, '\0');
        for (char& c : key) c = static_cast<char>(' ' + rng() % 95);
        o.set(key, RandomValue(rng, depth + 1));
      }
      return o;
    }
  }
}

TEST(JsonRoundTrip, RandomFiniteValues) {
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 3000; ++i) {
    const Value v = RandomValue(rng, 0);
    // Each tree must parse back equal and dump again to identical text in compact, zero and
    // indented layouts. Exact equality relies on 17 significant digits restoring the same double.
    for (int indent : {-1, 0, 2, 4}) {
      const std::string text = v.dump(indent);
      Value back;
      ASSERT_TRUE(Value::tryParse(text, back)) << text;
      ASSERT_EQ(back, v) << text;
      ASSERT_EQ(back.dump(indent), text);
    }
  }
}

TEST(JsonRoundTrip, NonFiniteNumbersBecomeNull) {
  Value v = Value::Object();
  // dump writes both as null, so they read back as null values, not numbers.
  v.set("inf", std::numeric_limits<double>::infinity());
  v.set("nan", std::nan(""));
  const std::string text = v.dump(2);
  const Value back = Value::parse(text);
  EXPECT_TRUE(back.get("inf").isNull());
  EXPECT_TRUE(back.get("nan").isNull());
  // 1e400 reads as an infinity; writing it back still gives readable text.
  EXPECT_EQ(Value::parse("[1e400]").dump(), "[null]");
}

// GTK sets LC_ALL from the environment; a decimal comma must not leak into
// the text or the reading of numbers.
TEST(JsonLocale, NumbersIgnoreTheProcessLocale) {
  char expected[64];
  std::snprintf(expected, sizeof expected, "%.17g", -1.5e-7);  // still the C locale here

  // Tries two locales whose decimal separator is a comma, and the test cannot run without one of
  // them.
  const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
  if (set == nullptr) set = std::setlocale(LC_ALL, "ru_RU.UTF-8");
  ASSERT_NE(set, nullptr) << "neither de_DE.UTF-8 nor ru_RU.UTF-8 can be set (locales-all missing?)";
  // Confirms that both localeconv and snprintf now use a comma, so the checks below would catch
  // any leak.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  char probe[32];
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  ASSERT_STREQ(probe, "0,5");  // the locale is really in force

  EXPECT_EQ(Value(0.1).dump(), "0.10000000000000001");
  EXPECT_EQ(Value(-1.5e-7).dump(), expected);
  EXPECT_EQ(Value(0.25).asString(), "0.25");
  const Value v = Value::parse("[0.5,-3.25e2,1.]");
  EXPECT_EQ(v.at(0).number, 0.5);
  EXPECT_EQ(v.at(1).number, -325);
  EXPECT_EQ(v.at(2).number, 1);
  EXPECT_EQ(Value("2.75").asDouble(), 2.75);
  // A comma is not a decimal point for asDouble, so reading stops at it and gives 2.
  EXPECT_EQ(Value("2,75").asDouble(), 2);
  // Dump and parse together must restore the exact double under the comma locale.
  EXPECT_EQ(Value::parse(Value(1234.5678).dump()).number, 1234.5678);

  // Restores the C locale for the tests that run after this one.
  std::setlocale(LC_ALL, "C");
}

}  // namespace

TEST(JsonSecrets, ParseAndDumpLeaveNoPartialCopyInFreedMemory) {
  // Key texts travel as JSON strings (launch parameters, gate replies): the
  // parser and writer must not leave pieces of them in buffers they outgrow.
  std::string secret;
  // 128 characters, well past short-string storage, so the text gets heap buffers of its own.
  for (int i = 0; i < 8; ++i) secret += "5ff102398e62c6a0";
  // Matching a 24-byte prefix also catches partial copies left when a buffer was grown part way
  // through the text.
  const std::string needle = secret.substr(0, 24);
  // The second member has an escape before the secret, so the escaped-string path of both parser
  // and writer is watched too.
  const std::string text = "{\"key\":\"" + secret + "\",\"escaped\":\"\\n" + secret + "\"}";
  Value v;
  std::string dumped;
  // The parse and, below, the dump each run inside a watch that must report no freed copy of the
  // needle.
  EXPECT_EQ(FreedCopiesOf(needle, [&] { v = Value::parse(text); }), 0);
  EXPECT_EQ(v.get("key").asString(), secret);
  EXPECT_EQ(v.get("escaped").asString(), "\n" + secret);
  // Reserving up front means dumped itself never reallocates inside the watch, so any freed copy
  // would come from the writer's own buffers.
  dumped.reserve(2 * text.size());
  EXPECT_EQ(FreedCopiesOf(needle, [&] { v.dumpTo(dumped, -1, 0); }), 0);
  EXPECT_EQ(dumped, text);
}

// What the parser and set/push throw away on the way is wiped: the blocks a
// list outgrows (a moved-out short text stays inside its old element), a
// member replaced by a later one of the same name, and whatever was read
// before a parse error.
TEST(JsonSecrets, NothingThrownAwayOnTheWayKeepsASecret) {
  // Short: it lives inside its element, not in a buffer of its own. The
  // needle leaves out the first byte, which a move overwrites.
  const std::string shortSecret = "pin-80462513";
  const std::string shortNeedle = shortSecret.substr(1);
  const std::string longSecret = "code 5ff102398e62c6a0 5ff102398e62c6a0";
  // Long enough to need its own buffer, so a dropped value frees a block holding the text.
  const std::string longNeedle = longSecret.substr(1);
  // The texts are made before the watches: only what the parser frees counts.
  std::string many = "[\"" + shortSecret + "\"";
  // Forty more elements make the parsed array outgrow its storage several times after the secret
  // is in it.
  for (int i = 0; i < 40; ++i) many += ",\"x\"";
  many += "]";
  std::string members = "{\"a\":\"" + shortSecret + "\"";
  // Forty more members do the same for an object whose first member holds the secret.
  for (int i = 0; i < 40; ++i) members += ",\"k" + std::to_string(i) + "\":1";
  members += "}";
  // The second "a" replaces the first, whose long text is the one being watched.
  const std::string repeated = "{\"a\":\"" + longSecret + "\",\"a\":1}";
  // Each text fails after the secret was read or begun: inside an unclosed array, before an
  // invalid literal, and as an unterminated string.
  const std::string broken[] = {"{\"a\":[\"" + longSecret + "\",", "[\"" + longSecret + "\",tru]",
                                "\"" + longSecret};
  struct Case {
    const char* name;
    std::string needle;
    std::function<void()> work;
  } cases[] = {
      {"array growth", shortNeedle,
       [&] {
         Value v = Value::parse(many);
         EXPECT_EQ(v.at(0).asString(), shortSecret);
         // Wipes the texts still held by v, so destroying it at the end of the callback frees
         // nothing holding the needle; only what the parse threw away is counted.
         pl::json::SecureClearTexts(v);
       }},
      {"object growth", shortNeedle,
       [&] {
         Value v = Value::parse(members);
         EXPECT_EQ(v.get("a").asString(), shortSecret);
         pl::json::SecureClearTexts(v);
       }},
      {"set and push growth", shortNeedle,
       [&] {
         Value o = Value::Object();
         o.set("a", shortSecret);
         // Growing o and a after the secret went in moves the secret's element into new storage.
         for (int i = 0; i < 40; ++i) o.set("k" + std::to_string(i), i);
         Value a = Value::Array();
         a.push(shortSecret);
         for (int i = 0; i < 40; ++i) a.push(i);
         pl::json::SecureClearTexts(o);
         pl::json::SecureClearTexts(a);
       }},
      {"repeated member", longNeedle,
       [&] {
         // No final wipe is needed here: after the replacements, neither value holds the secret.
         Value v = Value::parse(repeated);
         EXPECT_EQ(v.get("a").asInt64(), 1);
         Value o = Value::Object();
         o.set("b", longSecret);
         o.set("b", 2);
         EXPECT_EQ(o.get("b").asInt64(), 2);
       }},
      {"parse error", longNeedle,
       [&] {
         for (const std::string& text : broken) {
           Value v;
           EXPECT_FALSE(Value::tryParse(text, v));
         }
       }},
  };
  // Each case runs inside its own watch and must report zero freed copies of its needle.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FreedCopiesOf(c.needle, c.work), 0);
  }
}
