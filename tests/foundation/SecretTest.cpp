// The secret owners: contents and growth behave like the containers they
// wrap, and no freed block ever holds the secret afterwards.
#include "foundation/Secret.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/FreedMemoryWatch.h"

namespace pl {
namespace {

static_assert(!std::is_copy_constructible_v<SecretBytes> && !std::is_copy_assignable_v<SecretBytes>);
static_assert(!std::is_copy_constructible_v<SecretString> && !std::is_copy_assignable_v<SecretString>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes> && std::is_nothrow_move_assignable_v<SecretString>);

constexpr char kMarker[] = "pl-secret-marker-9d1e44b0a7c35f62";

std::vector<uint8_t> MarkerBytes() { return std::vector<uint8_t>(kMarker, kMarker + sizeof kMarker - 1); }

TEST(SecretBytes, HoldsWhatWasGiven) {
  const std::vector<uint8_t> a = {1, 2, 3};
  const std::vector<uint8_t> b = {4, 5};
  SecretBytes s(a);
  EXPECT_EQ(std::vector<uint8_t>(s.view().begin(), s.view().end()), a);
  s.append(b);
  EXPECT_EQ(std::vector<uint8_t>(s.data(), s.data() + s.size()), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(s.equals(std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(s.equals(a));
  EXPECT_FALSE(s.equals(std::vector<uint8_t>{1, 2, 3, 4, 6}));
  s.resize(2);
  EXPECT_TRUE(s.equals(std::vector<uint8_t>{1, 2}));
  s.assign(b);
  EXPECT_TRUE(s.equals(b));
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.equals({}));

  SecretBytes zeroed = SecretBytes::Zeroed(4);
  EXPECT_TRUE(zeroed.equals(std::vector<uint8_t>(4, 0)));
}

TEST(SecretBytes, MoveLeavesTheSourceEmpty) {
  SecretBytes a(MarkerBytes());
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_TRUE(b.equals(MarkerBytes()));
  SecretBytes c;
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(c.equals(MarkerBytes()));
}

TEST(SecretString, HoldsWhatWasGiven) {
  SecretString s("12");
  s.push_back('3');
  s.append("45");
  EXPECT_EQ(s.view(), "12345");
  EXPECT_STREQ(s.c_str(), "12345");
  EXPECT_TRUE(s.equals("12345"));
  EXPECT_FALSE(s.equals("1234"));
  EXPECT_FALSE(s.equals("12346"));
  s.resize(1);
  EXPECT_EQ(s.view(), "1");
  s.assign("pin");
  EXPECT_EQ(s.view(), "pin");
  SecretString moved(std::move(s));
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.view(), "pin");
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

TEST(SecretString, TakeFromWipesTheSource) {
  for (const std::string& text : {std::string("1234"), std::string(kMarker)}) {
    SCOPED_TRACE(text.size());
    std::string source = text;
    const char* buffer = source.data();
    const size_t length = source.size();
    SecretString s = SecretString::TakeFrom(source);
    EXPECT_EQ(s.view(), text);
    EXPECT_TRUE(source.empty());
    // The source keeps its buffer, which now holds only zeros.
    ASSERT_EQ(source.data(), buffer);
    EXPECT_EQ(std::string(buffer, length), std::string(length, '\0'));
  }
  std::vector<uint8_t> bytes = MarkerBytes();
  SecretBytes b = SecretBytes::TakeFrom(bytes);
  EXPECT_TRUE(b.equals(MarkerBytes()));
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), sizeof kMarker - 1),
            std::string(sizeof kMarker - 1, '\0'));
}

// The marker as bytes without a heap copy: the watch below must see only
// what the secrets themselves give back.
std::span<const uint8_t> MarkerView() {
  return {reinterpret_cast<const uint8_t*>(kMarker), sizeof kMarker - 1};
}

// Every way a secret's buffer is given back: growth one byte at a time,
// growth past the reserve, move-assign over a secret, clear and destruction.
TEST(Secret, NoFreedBlockKeepsTheSecret) {
  const std::string needle = kMarker;
  struct Row {
    const char* name;
    void (*work)();
  };
  const Row rows[] = {
      {"string grown a character at a time",
       [] {
         SecretString s;
         for (const char* c = kMarker; *c != 0; ++c) s.push_back(*c);
         for (int i = 0; i < 8; ++i) s.append(kMarker);
       }},
      {"bytes grown past the reserve",
       [] {
         SecretBytes s;
         s.reserve(4);
         for (int i = 0; i < 8; ++i) s.append(MarkerView());
       }},
      {"bytes resized upwards",
       [] {
         SecretBytes s(MarkerView());
         s.resize(4096);
       }},
      {"move-assigned over",
       [] {
         SecretString s(kMarker);
         s.append(kMarker);
         SecretString other("x");
         s = std::move(other);
         SecretBytes b(MarkerView());
         b = SecretBytes::Zeroed(1);
       }},
      {"cleared then destroyed",
       [] {
         SecretString s(kMarker);
         s.append(kMarker);
         s.clear();
         SecretBytes b(MarkerView());
         b.clear();
       }},
      {"assigned over a longer secret",
       [] {
         SecretString s(kMarker);
         s.append(kMarker);
         s.assign("short");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(test::FreedCopiesOf(needle, row.work), 0);
  }
  // The watch itself sees a plain string that nothing wipes.
  EXPECT_GT(test::FreedCopiesOf(needle, [] { std::string plain(kMarker); plain += kMarker; }), 0);
}

}  // namespace
}  // namespace pl
