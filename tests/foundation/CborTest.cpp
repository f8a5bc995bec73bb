/*
 * Tests the pl::cbor decoder against RFC 8949 Appendix A vectors, floats, malformed input, depth
 * and allocation limits, and the lookup helpers on Value. Diag renders each decoded tree as
 * diagnostic text, which is compared with the expected string. A replaced global operator new
 * records the largest allocation made while g_track is set, so one test can bound the memory that
 * announced counts cause. Several tests seed the Value or the consumed count first, to show what a
 * failed or empty decode changes and what it leaves alone.
 */
#include "foundation/Cbor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "tests/foundation/TestUtil.h"

// Largest single allocation request while `g_track` is set, to show that an
// announced count does not make the decoder reserve memory the input cannot
// fill.
namespace {
std::atomic<bool> g_track{false};
std::atomic<size_t> g_largest{0};
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The request size is recorded with a compare-exchange loop. A failed exchange reloads seen, and
// the loop ends once seen is at least n or the store succeeds, so concurrent allocations can never
// lower the recorded maximum.
void* operator new(size_t n) {
  if (g_track.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // A zero-size request still gets a distinct pointer by asking malloc for one byte. A null from
  // malloc becomes std::bad_alloc, because operator new must throw on failure.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both delete forms release with std::free to match the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using pl::cbor::Decode;
using pl::cbor::Value;

using pl::test::FromHex;

// Digits are inserted at the front from the least significant end: 120 gives '0', then '2', then
// '1', which reads "120". The do-while makes 0 produce "0" instead of an empty string.
std::string U128(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// RFC 8949 diagnostic notation of a decoded tree (without the '_' markers of
// indefinite lengths, which the tree does not keep, and floats as %.17g).
std::string Diag(const Value& v) {
  std::string s;
  switch (v.kind) {
    case Value::kUnsigned:
      return U128(v.integer);
    case Value::kNegative:
      // A negative item stores n for the value -1-n, so it prints n+1 after a minus sign. Widening
      // to 128 bits lets n = 2^64-1 print as -18446744073709551616 without wrapping.
      return "-" + U128(static_cast<unsigned __int128>(v.integer) + 1);
    case Value::kBytes:
      return "h'" + pl::test::ToHex(v.bytes) + "'";
    case Value::kText:
      return "\"" + v.text + "\"";
    case Value::kArray:
      s = "[";
      for (size_t i = 0; i < v.items.size(); ++i) s += (i ? ", " : "") + Diag(v.items[i]);
      return s + "]";
    case Value::kMap:
      // Key and value lists of unequal length print a marker, so the loop never indexes items past
      // their end.
      if (v.keys.size() != v.items.size()) return "<broken map>";
      s = "{";
      for (size_t i = 0; i < v.keys.size(); ++i) {
        s += (i ? ", " : "") + Diag(v.keys[i]) + ": " + Diag(v.items[i]);
      }
      return s + "}";
    case Value::kBool:
      // Booleans keep their value in integer, nonzero meaning true.
      return v.integer ? "true" : "false";
    case Value::kNull:
      return "null";
    case Value::kUndefined:
      return "undefined";
    case Value::kFloat: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", v.number);
      return buf;
    }
    default:
      return "<invalid>";
  }
}

// hex is the encoded input and diag the text Diag must produce for it.
struct Row {
  const char* hex;
  const char* diag;
};

// RFC 8949 Appendix A: every example that does not need tag semantics or
// floats, with the RFC's own diagnostic text. A tagged example reads as the
// item under the tag.
TEST(Cbor, Rfc8949AppendixA) {
  const Row rows[] = {
      {"00", "0"},
      {"01", "1"},
      {"0a", "10"},
      {"17", "23"},
      {"1818", "24"},
      {"1819", "25"},
      {"1864", "100"},
      {"1903e8", "1000"},
      {"1a000f4240", "1000000"},
      {"1b000000e8d4a51000", "1000000000000"},
      {"1bffffffffffffffff", "18446744073709551615"},
      {"c249010000000000000000", "h'010000000000000000'"},
      {"3bffffffffffffffff", "-18446744073709551616"},
      {"c349010000000000000000", "h'010000000000000000'"},
      {"20", "-1"},
      {"29", "-10"},
      {"3863", "-100"},
      {"3903e7", "-1000"},
      {"f4", "false"},
      {"f5", "true"},
      {"f6", "null"},
      {"f7", "undefined"},
      {"c074323031332d30332d32315432303a30343a30305a", "\"2013-03-21T20:04:00Z\""},
      {"c11a514b67b0", "1363896240"},
      {"d74401020304", "h'01020304'"},
      {"d818456449455446", "h'6449455446'"},
      {"d82076687474703a2f2f7777772e6578616d706c652e636f6d", "\"http://www.example.com\""},
      {"40", "h''"},
      {"4401020304", "h'01020304'"},
      {"60", "\"\""},
      {"6161", "\"a\""},
      {"6449455446", "\"IETF\""},
      {"62225c", "\"\"\\\""},
      {"62c3bc", "\"\xc3\xbc\""},
      {"63e6b0b4", "\"\xe6\xb0\xb4\""},
      {"64f0908591", "\"\xf0\x90\x85\x91\""},
      {"80", "[]"},
      {"83010203", "[1, 2, 3]"},
      {"8301820203820405", "[1, [2, 3], [4, 5]]"},
      {"98190102030405060708090a0b0c0d0e0f101112131415161718181819",
       "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25]"},
      {"a0", "{}"},
      {"a201020304", "{1: 2, 3: 4}"},
      {"a26161016162820203", "{\"a\": 1, \"b\": [2, 3]}"},
      {"826161a161626163", "[\"a\", {\"b\": \"c\"}]"},
      {"a56161614161626142616361436164614461656145",
       "{\"a\": \"A\", \"b\": \"B\", \"c\": \"C\", \"d\": \"D\", \"e\": \"E\"}"},
      {"5f42010243030405ff", "h'0102030405'"},
      {"7f657374726561646d696e67ff", "\"streaming\""},
      {"9fff", "[]"},
      {"9f018202039f0405ffff", "[1, [2, 3], [4, 5]]"},
      {"9f01820203820405ff", "[1, [2, 3], [4, 5]]"},
      {"83018202039f0405ff", "[1, [2, 3], [4, 5]]"},
      {"83019f0203ff820405", "[1, [2, 3], [4, 5]]"},
      {"9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff",
       "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25]"},
      {"bf61610161629f0203ffff", "{\"a\": 1, \"b\": [2, 3]}"},
      {"826161bf61626163ff", "[\"a\", {\"b\": \"c\"}]"},
      {"bf6346756ef563416d7421ff", "{\"Fun\": true, \"Amt\": -2}"},
  };
  // Each row must decode completely: consumed has to equal the whole input size, not just cover
  // the first item.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hex);
    const std::vector<uint8_t> in = FromHex(row.hex);
    Value v;
    size_t consumed = 0;
    ASSERT_TRUE(Decode(in, v, &consumed));
    EXPECT_EQ(consumed, in.size());
    EXPECT_EQ(Diag(v), row.diag);
  }
}

TEST(Cbor, Rfc8949AppendixAFloats) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* hex;
    double value;
  } rows[] = {
      {"f90000", 0.0},
      {"f98000", -0.0},
      {"f93c00", 1.0},
      {"fb3ff199999999999a", 1.1},
      {"f93e00", 1.5},
      {"f97bff", 65504.0},
      {"fa47c35000", 100000.0},
      {"fa7f7fffff", 3.4028234663852886e+38},
      {"fb7e37e43c8800759c", 1.0e+300},
      {"f90001", 5.960464477539063e-8},
      {"f90400", 0.00006103515625},
      {"f9c400", -4.0},
      {"fbc010666666666666", -4.1},
      {"f97c00", inf},
      {"f9fc00", -inf},
      {"fa7f800000", inf},
      {"faff800000", -inf},
      {"fb7ff0000000000000", inf},
      {"fbfff0000000000000", -inf},
      {"c1fb41d452d9ec200000", 1363896240.5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hex);
    Value v;
    ASSERT_TRUE(Decode(FromHex(row.hex), v));
    ASSERT_EQ(v.kind, Value::kFloat);
    EXPECT_EQ(v.number, row.value);
    // == treats 0.0 and -0.0 as equal, so the sign bit is compared separately.
    EXPECT_EQ(std::signbit(v.number), std::signbit(row.value));
  }
  for (const char* hex : {"f97e00", "fa7fc00000", "fb7ff8000000000000", "f97c01"}) {
    SCOPED_TRACE(hex);
    Value v;
    ASSERT_TRUE(Decode(FromHex(hex), v));
    ASSERT_EQ(v.kind, Value::kFloat);
    // NaN compares unequal even to itself, so these rows only check isnan.
    EXPECT_TRUE(std::isnan(v.number));
  }
  // Half precision against the formula m * 2^-24 / (m + 1024) * 2^(e - 25),
  // for every 16-bit pattern that is finite.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const int e = (h >> 10) & 0x1F;
    // Exponent 31 encodes infinity or NaN, which the rows above already cover, so only finite
    // patterns are checked here.
    if (e == 31) continue;
    const int m = h & 0x3FF;
    // When e == 0 the value is subnormal, so h = 1 gives 2^-24. Otherwise the hidden bit is added:
    // h = 0x3C00 has e = 15 and m = 0 and gives 1024 * 2^-10 = 1.0.
    double want = e == 0 ? m * std::pow(2.0, -24) : (m + 1024) * std::pow(2.0, e - 25);
    if (h & 0x8000) want = -want;
    const uint8_t in[3] = {0xF9, static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)};
    Value v;
    // This uses the pointer-and-length overload on a three-byte stack array.
    ASSERT_TRUE(Decode(in, 3, v));
    ASSERT_EQ(v.number, want) << h;
  }
}

// Malformed or unsupported input, among them the simple values of RFC 8949
// Appendix A that carry no meaning here.
TEST(Cbor, RefusesMalformed) {
  const struct {
    const char* name;
    const char* hex;
  } rows[] = {
      {"simple(16)", "f0"},
      {"simple(255)", "f8ff"},
      {"one-byte simple 32", "f820"},
      {"one-byte simple 24", "f818"},
      {"simple 19", "f3"},
      {"reserved info 28", "1c"},
      {"reserved info 29", "3d"},
      {"reserved info 30", "5e"},
      {"indefinite unsigned", "1f"},
      {"indefinite negative", "3f"},
      {"indefinite tag", "df01"},
      {"lone break", "ff"},
      {"break in definite array", "81ff"},
      {"break as map value", "bf01ff"},
      {"definite array short", "8201"},
      {"indefinite array unterminated", "9f"},
      {"indefinite array element cut", "9f01"},
      {"text chunk in byte string", "5f6141ff"},
      {"byte chunk in text string", "7f4141ff"},
      {"integer chunk in byte string", "5f01ff"},
      {"unterminated byte string", "5f4101"},
      {"truncated 1-byte argument", "18"},
      {"truncated 4-byte argument", "1a000000"},
      {"truncated 8-byte argument", "1b00000000000000"},
      {"string longer than input", "4201"},
      {"text longer than input", "636162"},
      {"huge string length", "5bffffffffffffffff00"},
      {"huge array count", "9bffffffffffffffff00"},
      {"map missing value", "a101"},
      {"map count beyond input", "a3010203"},
      {"tag without item", "c1"},
      {"truncated half float", "f97c"},
      {"truncated double", "fb3ff1999999"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> in = FromHex(row.hex);
    Value v;
    // Seeding kind, text and consumed shows that a failure resets the Value to kInvalid with no
    // text, yet leaves consumed unchanged.
    v.kind = Value::kText;
    v.text = "left over";
    size_t consumed = 12345;
    EXPECT_FALSE(Decode(in, v, &consumed));
    EXPECT_EQ(v.kind, Value::kInvalid);
    EXPECT_TRUE(v.text.empty());
    EXPECT_EQ(consumed, 12345u);
  }
}

TEST(Cbor, FailureLeavesNoPartialTree) {
  Value v;
  // The input breaks off inside nested items, yet no items or keys may remain in v afterwards.
  EXPECT_FALSE(Decode(FromHex("83016161a1"), v));
  EXPECT_EQ(v.kind, Value::kInvalid);
  EXPECT_TRUE(v.items.empty());
  EXPECT_TRUE(v.keys.empty());
}

TEST(Cbor, EmptyInputLeavesValueUntouched) {
  Value v;
  v.kind = Value::kUnsigned;
  v.integer = 7;
  // A null pointer with a nonzero length, a zero length and an empty vector are each refused
  // without touching v. Malformed input, by contrast, resets v.
  EXPECT_FALSE(Decode(nullptr, 4, v));
  const uint8_t one = 0x01;
  EXPECT_FALSE(Decode(&one, 0, v));
  EXPECT_FALSE(Decode(std::vector<uint8_t>{}, v));
  EXPECT_EQ(v.kind, Value::kUnsigned);
  EXPECT_EQ(v.integer, 7u);
}

TEST(Cbor, TrailingBytesAreTheCallers) {
  Value v;
  size_t consumed = 0;
  // Only the first item is read, so consumed reports 1 and the second byte is left for the caller.
  ASSERT_TRUE(Decode(FromHex("0102"), v, &consumed));
  EXPECT_EQ(v.kind, Value::kUnsigned);
  EXPECT_EQ(v.integer, 1u);
  EXPECT_EQ(consumed, 1u);
  ASSERT_TRUE(Decode(FromHex("a10102ffff"), v, &consumed));
  // Decoding stops after the map, leaving the two trailing bytes unread.
  EXPECT_EQ(consumed, 3u);
  // Decoding replaces what the Value held.
  ASSERT_TRUE(Decode(FromHex("f6"), v));
  EXPECT_EQ(v.kind, Value::kNull);
  EXPECT_TRUE(v.keys.empty());
  EXPECT_TRUE(v.items.empty());
}

TEST(Cbor, EdgeCasesOfTheWire) {
  Value v;
  ASSERT_TRUE(Decode(FromHex("20"), v));
  EXPECT_EQ(v.kind, Value::kNegative);
  // Under kNegative, integer 0 stands for -1, matching how Diag prints it.
  EXPECT_EQ(v.integer, 0u);

  // The chunks of an indefinite byte string are joined in order.
  ASSERT_TRUE(Decode(FromHex("5f4101420203ff"), v));
  EXPECT_EQ(v.kind, Value::kBytes);
  EXPECT_EQ(v.bytes, (std::vector<uint8_t>{1, 2, 3}));

  ASSERT_TRUE(Decode(FromHex("c11a00000000"), v));
  // The tag is dropped and the tagged item comes back unchanged.
  EXPECT_EQ(v.kind, Value::kUnsigned);
  EXPECT_EQ(v.integer, 0u);

  // A chain of tags around an item, each tag one level.
  ASSERT_TRUE(Decode(FromHex("c1c2c3f5"), v));
  // Only the innermost item is kept: here true, stored as integer 1.
  EXPECT_EQ(v.kind, Value::kBool);
  EXPECT_EQ(v.integer, 1u);
}

// Builds that many copies of opener in front of the single item 0x07. For 0x9F each level also
// gets a closing 0xFF, and the other openers need none.
std::vector<uint8_t> Nested(int arrays, uint8_t opener) {
  std::vector<uint8_t> in(static_cast<size_t>(arrays), opener);
  in.push_back(0x07);
  if (opener == 0x9F) in.insert(in.end(), static_cast<size_t>(arrays), 0xFF);
  return in;
}

TEST(Cbor, DepthLimit) {
  // Each opener must allow 32 levels and refuse 33. For 0xC1 the test expects no array levels, so
  // the item sits directly under the chain.
  for (uint8_t opener : {uint8_t{0x81}, uint8_t{0x9F}, uint8_t{0xC1}}) {
    SCOPED_TRACE(static_cast<int>(opener));
    Value v;
    size_t consumed = 0;
    const std::vector<uint8_t> ok = Nested(32, opener);
    ASSERT_TRUE(Decode(ok, v, &consumed));
    EXPECT_EQ(consumed, ok.size());
    const Value* inner = &v;
    if (opener != 0xC1) {
      for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(inner->kind, Value::kArray);
        ASSERT_EQ(inner->items.size(), 1u);
        inner = &inner->items[0];
      }
    }
    EXPECT_EQ(inner->kind, Value::kUnsigned);
    EXPECT_EQ(inner->integer, 7u);
    EXPECT_FALSE(Decode(Nested(33, opener), v));
  }
}

TEST(Cbor, IntegerValueAndLookups) {
  // {-1: 1, 3: -7, -257: "rs", "alg": -8, 3: 99, -9223372036854775808: 0}
  Value map;
  ASSERT_TRUE(Decode(FromHex("a6"
                         "2001"
                         "0326"
                         "390100627273"
                         "63616c6727"
                         "031863"
                         "3b7fffffffffffffff00"),
                     map));
  ASSERT_EQ(map.kind, Value::kMap);
  ASSERT_EQ(map.keys.size(), 6u);

  // find takes a signed key and matches it against both unsigned and negative keys by value.
  const Value* v = map.find(-1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->integer, 1u);

  v = map.find(3);  // the first of two equal keys wins
  ASSERT_NE(v, nullptr);
  int64_t value = 0;
  // intValue turns the stored negative form back into the signed value -7.
  ASSERT_TRUE(v->intValue(value));
  EXPECT_EQ(value, -7);

  v = map.find(-257);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->text, "rs");

  v = map.find("alg");
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->intValue(value));
  EXPECT_EQ(value, -8);

  // The most negative key is found without overflow.
  v = map.find(std::numeric_limits<int64_t>::min());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->integer, 0u);
  ASSERT_TRUE(map.keys[5].intValue(value));
  EXPECT_EQ(value, std::numeric_limits<int64_t>::min());

  EXPECT_EQ(map.find(2), nullptr);
  EXPECT_EQ(map.find(-2), nullptr);
  EXPECT_EQ(map.find("ALG"), nullptr);
  EXPECT_EQ(map.find(std::numeric_limits<int64_t>::max()), nullptr);

  // Positional access, and the shared invalid value past the end.
  EXPECT_EQ(map.at(0).integer, 1u);
  // Index 6 is one past the six values. at then returns a shared kInvalid value instead of
  // failing, and it is the same object for any index beyond the end.
  EXPECT_EQ(map.at(6).kind, Value::kInvalid);
  EXPECT_EQ(&map.at(6), &map.at(1000));

  // Not a map: no lookup.
  Value array;
  ASSERT_TRUE(Decode(FromHex("820102"), array));
  // find on a non-map returns null, while at still indexes the array items.
  EXPECT_EQ(array.find(0), nullptr);
  EXPECT_EQ(array.at(1).integer, 2u);

  // Values beyond the signed range have no intValue.
  Value big;
  ASSERT_TRUE(Decode(FromHex("1bffffffffffffffff"), big));
  // 2^64-1 and -2^63-1 lie outside int64, so intValue refuses both. The largest int64 passes, and
  // a boolean is refused as well.
  EXPECT_FALSE(big.intValue(value));
  ASSERT_TRUE(Decode(FromHex("3b8000000000000000"), big));
  EXPECT_FALSE(big.intValue(value));
  ASSERT_TRUE(Decode(FromHex("1b7fffffffffffffff"), big));
  ASSERT_TRUE(big.intValue(value));
  EXPECT_EQ(value, std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(Decode(FromHex("f5"), big));
  EXPECT_FALSE(big.intValue(value));
}

// 32 levels of arrays, each announcing as many elements as bytes remain,
// over 64 KiB of input: a decoder that reserved every announced count would
// ask for hundreds of megabytes.
TEST(Cbor, AnnouncedCountsDoNotReserveMemory) {
  std::vector<uint8_t> in;
  const size_t total = 64 * 1024;
  for (int level = 0; level < 32; ++level) {
    // Each count equals the bytes left after this level's three header bytes. That is 65536 - 0 -
    // 3 = 65533 at the first level, then 65530, and so on down.
    const size_t left = total - in.size() - 3;
    in.push_back(0x99);  // array, 2-byte count
    in.push_back(static_cast<uint8_t>(left >> 8));
    in.push_back(static_cast<uint8_t>(left));
  }
  in.resize(total, 0xFF);  // a break cannot start an element: the decode fails
  Value v;
  // The tracker is reset and switched on only around Decode, so the allocations made while
  // building the input do not count.
  g_largest = 0;
  g_track = true;
  const bool ok = Decode(in, v);
  g_track = false;
  EXPECT_FALSE(ok);
  // The bound is 1 MiB, far below what reserving every announced count would request.
  EXPECT_LT(g_largest.load(), size_t{1} << 20);
}

// Every prefix of a valid item is refused, and every one-byte change either
// decodes to something consistent or is refused; nothing reads past the end.
TEST(Cbor, TruncationsAndFlips) {
  const std::vector<uint8_t> item =
      FromHex("a5010203262001215820"
          "65eda5a12577c2bae829437fe338701a10aaa375e1bb5b5de108de439c08551d"
          "225820"
          "1e52ed75701163f7f9e40ddf9f341b3dc9ba860af7e0ca7ca7e9eecd0084d19c");
  Value v;
  size_t consumed = 0;
  ASSERT_TRUE(Decode(item, v, &consumed));
  ASSERT_EQ(consumed, item.size());
  for (size_t n = 1; n < item.size(); ++n) {
    SCOPED_TRACE(n);
    // A heap copy of exactly n bytes, so a sanitizer sees any overread.
    std::vector<uint8_t> cut(item.begin(), item.begin() + static_cast<long>(n));
    // Every proper prefix, from one byte up to one byte short of the item, must be refused.
    EXPECT_FALSE(Decode(cut, v));
  }
  for (size_t i = 0; i < item.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> flipped = item;
      flipped[i] ^= static_cast<uint8_t>(1 << bit);
      // consumed and v are reused from earlier decodes. A success may stop before the end, so
      // consumed only has to fit inside the input, and a failure must leave v as kInvalid.
      if (Decode(flipped, v, &consumed)) {
        EXPECT_LE(consumed, flipped.size());
      } else {
        EXPECT_EQ(v.kind, Value::kInvalid);
      }
    }
  }
}

}  // namespace
