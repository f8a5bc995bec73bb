// The message table in a process whose environment asks for Russian, and the
// Russian relative-age texts with their plural forms.
#include "lxc/Strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace pl::lxc {
namespace {

// This is the Russian process: the environment is set before main, so before
// anything can build the table, and PELLORA_LANG has to win over LANG.
const bool g_russianProcess = [] {
  setenv("PELLORA_LANG", "ru", 1);
  setenv("LANG", "en_US.UTF-8", 1);
  return true;
}();

TEST(StringsRuTest, ProcessTableIsRussian) {
  ASSERT_TRUE(g_russianProcess);
  ASSERT_STREQ(Tr().lang, "ru");
  const Strings ru = MakeStrings("ru");
  for (const auto& f : MessageFields()) EXPECT_EQ(Tr().*f.member, ru.*f.member) << f.name;
  EXPECT_EQ(Tr().gateUnreachable, "Шлюз не отвечает. Проверьте адрес, порт и что служба шлюза запущена.");
}

TEST(StringsRuTest, RelativeAgeWithRussianPlurals) {
  ASSERT_STREQ(Tr().lang, "ru");
  const long long now = 1700000000;
  struct Row {
    long long ago;
    const char* expected;
  };
  const Row rows[] = {
      {0, "только что"},
      {-10, "только что"},
      {59, "только что"},
      {60, "1 минуту назад"},
      {2 * 60, "2 минуты назад"},
      {4 * 60, "4 минуты назад"},
      {5 * 60, "5 минут назад"},
      {11 * 60, "11 минут назад"},
      {12 * 60, "12 минут назад"},
      {14 * 60, "14 минут назад"},
      {21 * 60, "21 минуту назад"},
      {22 * 60, "22 минуты назад"},
      {3599, "59 минут назад"},
      {3600, "1 час назад"},
      {2 * 3600, "2 часа назад"},
      {5 * 3600, "5 часов назад"},
      {11 * 3600, "11 часов назад"},
      {21 * 3600, "21 час назад"},
      {23 * 3600, "23 часа назад"},
      {86400, "вчера"},
      {172799, "вчера"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ago);
    EXPECT_EQ(RelativeAge(now - row.ago, now), row.expected);
  }
}

}  // namespace
}  // namespace pl::lxc
