// The message table: both languages complete and safe to format with the same
// arguments, the language choice from the environment (each case in a fresh
// process), and the relative-age texts in English.
#include "lxc/Strings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/Utf8.h"

namespace pl::lxc {
namespace {

// This is the English process whatever the developer's locale: the
// environment is set before main, so before anything can build the table.
const bool g_englishProcess = [] {
  setenv("PELLORA_LANG", "en", 1);
  return true;
}();

// The printf conversions of a text in order ("%s", "%d", "%%"); a '%' that
// starts no valid conversion is recorded as "<bad>".
std::vector<std::string> Conversions(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    size_t j = i + 1;
    while (j < text.size() && std::string_view("-+ #0").find(text[j]) != std::string_view::npos) ++j;
    while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
    while (j < text.size() && std::string_view("hlLqjzt").find(text[j]) != std::string_view::npos) ++j;
    if (j < text.size() && std::string_view("%diouxXeEfFgGaAcspn").find(text[j]) != std::string_view::npos) {
      out.push_back(text.substr(i, j - i + 1));
      i = j;
    } else {
      out.push_back("<bad>");
    }
  }
  return out;
}

bool HasCyrillic(const std::string& s) {
  // Cyrillic letters U+0400..U+04FF are encoded with lead bytes 0xD0..0xD3.
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0xD0 && u <= 0xD3) return true;
  }
  return false;
}

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(StringsTest, FieldListCoversEveryMemberOnce) {
  const auto fields = MessageFields();
  ASSERT_EQ(fields.size(), 133u);
  std::set<std::string> names;
  std::set<const std::string*> addresses;
  const Strings en = MakeStrings("en");
  for (const auto& f : fields) {
    EXPECT_TRUE(names.insert(f.name).second) << "duplicate name " << f.name;
    EXPECT_TRUE(addresses.insert(&(en.*f.member)).second) << "duplicate member " << f.name;
  }
  // The list is in member order: each member lies after the one before.
  for (size_t i = 1; i < fields.size(); ++i)
    EXPECT_LT(&(en.*fields[i - 1].member), &(en.*fields[i].member)) << fields[i].name;
  EXPECT_STREQ(fields.front().name, "gateUnreachable");
  EXPECT_STREQ(fields.back().name, "keyringLockedNotice");
}

TEST(StringsTest, BothLanguagesAreCompleteUtf8) {
  const Strings en = MakeStrings("en");
  const Strings ru = MakeStrings("ru");
  EXPECT_STREQ(en.lang, "en");
  EXPECT_STREQ(ru.lang, "ru");
  for (const auto& f : MessageFields()) {
    SCOPED_TRACE(f.name);
    const std::string& e = en.*f.member;
    const std::string& r = ru.*f.member;
    EXPECT_FALSE(e.empty());
    EXPECT_FALSE(r.empty());
    EXPECT_TRUE(IsUtf8(e));
    EXPECT_TRUE(IsUtf8(r));
    // A text that is still English in the Russian table was forgotten;
    // only the product name is the same in both.
    if (std::string_view(f.name) == "appTitle") {
      EXPECT_EQ(e, r);
    } else {
      EXPECT_NE(e, r);
      EXPECT_TRUE(HasCyrillic(r)) << r;
    }
    for (char c : e + r) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << "control character";
  }
}

TEST(StringsTest, PlaceholdersAreTheSameInBothLanguages) {
  const Strings en = MakeStrings("en");
  const Strings ru = MakeStrings("ru");
  std::set<std::string> withPlaceholders;
  for (const auto& f : MessageFields()) {
    SCOPED_TRACE(f.name);
    const auto ce = Conversions(en.*f.member);
    const auto cr = Conversions(ru.*f.member);
    EXPECT_EQ(ce, cr);
    // Callers pass one string or one int, nothing else.
    for (const auto& c : ce) EXPECT_TRUE(c == "%s" || c == "%d") << c;
    for (const auto& c : cr) EXPECT_TRUE(c == "%s" || c == "%d") << c;
    if (!ce.empty()) withPlaceholders.insert(f.name);
  }
  const std::set<std::string> expected = {"removeSessionQuestion", "cloudTunnelFailed", "tooManyAttempts",
                                          "lockKeyNotice"};
  EXPECT_EQ(withPlaceholders, expected);
}

TEST(StringsTest, FormattingWithTheCallersArguments) {
  // The callers' argument lists work with both tables.
  for (const char* lang : {"en", "ru"}) {
    SCOPED_TRACE(lang);
    const Strings s = MakeStrings(lang);
    char buf[512];
    std::snprintf(buf, sizeof buf, s.removeSessionQuestion.c_str(), "Office");
    EXPECT_NE(std::string(buf).find("Office"), std::string::npos);
    std::snprintf(buf, sizeof buf, s.tooManyAttempts.c_str(), 30);
    EXPECT_NE(std::string(buf).find("30"), std::string::npos);
    std::snprintf(buf, sizeof buf, s.cloudTunnelFailed.c_str(), "handshake: refused");
    EXPECT_TRUE(EndsWith(buf, "handshake: refused"));
    std::snprintf(buf, sizeof buf, s.lockKeyNotice.c_str(), "YubiKey");
    EXPECT_NE(std::string(buf).find("(YubiKey)"), std::string::npos);
  }
}

TEST(StringsTest, EnglishSpotChecks) {
  const Strings en = MakeStrings("en");
  EXPECT_EQ(en.removeSessionQuestion, "Remove session \"%s\"?");
  EXPECT_EQ(en.setPasswordLabel, "Set a password\u2026");
  EXPECT_EQ(en.touchKeyStatus, "Touch your FIDO key...");
  EXPECT_EQ(en.streamStartingStatus, "Starting Pellora Stream...");
  EXPECT_EQ(en.gateRejected, "The gate rejected the request.");
  EXPECT_EQ(en.tooManyAttempts, "Too many wrong attempts. The next one in %d s.");
  EXPECT_EQ(en.passwordNeedsMasterKey,
            "The password is encrypted with the master password, which was not given in this run.");
  EXPECT_NE(en.authenticatorAppHint.find("Aegis\u2026)"), std::string::npos);
  EXPECT_EQ(en.typeYesPrompt, "Type yes to go on:");
}

TEST(StringsTest, RussianGivenTextsAndEllipsisRule) {
  const Strings en = MakeStrings("en");
  const Strings ru = MakeStrings("ru");
  EXPECT_EQ(ru.gateUnreachable, "Шлюз не отвечает. Проверьте адрес, порт и что служба шлюза запущена.");
  EXPECT_EQ(ru.touchKeyStatus, "Коснитесь FIDO-ключа…");
  EXPECT_EQ(ru.appTitle, "Pellora");
  EXPECT_EQ(ru.removeSessionQuestion, "Удалить сессию «%s»?");
  EXPECT_EQ(ru.tooManyAttempts, "Слишком много неверных попыток. Следующая — через %d с.");
  EXPECT_EQ(ru.typeYesPrompt, "Введите yes, чтобы продолжить:");

  int threeDots = 0;
  for (const auto& f : MessageFields()) {
    SCOPED_TRACE(f.name);
    const std::string& e = en.*f.member;
    const std::string& r = ru.*f.member;
    if (std::string_view(f.name) == "streamStartingStatus") {
      EXPECT_TRUE(EndsWith(r, "...")) << r;
      continue;
    }
    if (EndsWith(e, "...")) {
      ++threeDots;
      EXPECT_TRUE(EndsWith(r, "\u2026")) << r;
    }
    if (EndsWith(e, "\u2026")) {
      EXPECT_TRUE(EndsWith(r, "\u2026")) << r;
    }
    // Three full stops only where the English keeps them.
    EXPECT_EQ(r.find("..."), std::string::npos) << r;
  }
  EXPECT_EQ(threeDots, 5);
}

TEST(StringsTest, ProcessTableIsTheChosenLanguageAndBuiltOnce) {
  ASSERT_TRUE(g_englishProcess);
  std::vector<const Strings*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &Tr(); });
  for (auto& t : threads) t.join();
  for (const Strings* p : seen) EXPECT_EQ(p, &Tr());
  EXPECT_STREQ(Tr().lang, "en");
  const Strings en = MakeStrings("en");
  for (const auto& f : MessageFields()) EXPECT_EQ(Tr().*f.member, en.*f.member) << f.name;
}

struct LanguageCase {
  const char* name;
  // nullptr: unset; "" : set and empty.
  const char* pelloraLang;
  const char* language;
  const char* lcAll;
  const char* lcMessages;
  const char* lang;
  const char* expected;
};

constexpr LanguageCase kLanguageCases[] = {
    {"nothing set", nullptr, nullptr, nullptr, nullptr, nullptr, "en"},
    {"everything empty", "", "", "", "", "", "en"},
    {"PELLORA_LANG ru beats LANG", "ru", nullptr, nullptr, nullptr, "en_US.UTF-8", "ru"},
    {"PELLORA_LANG ru beats LANGUAGE", "ru", "en", "en_US.UTF-8", nullptr, nullptr, "ru"},
    {"PELLORA_LANG en beats a Russian LANG", "en", nullptr, nullptr, nullptr, "ru_RU.UTF-8", "en"},
    {"PELLORA_LANG in capitals", "RU", nullptr, nullptr, nullptr, "ru_RU.UTF-8", "en"},
    {"LC_MESSAGES after empty LANGUAGE", nullptr, "", nullptr, "ru_RU.UTF-8", "en_US.UTF-8", "ru"},
    {"LANGUAGE en:ru beats LANG", nullptr, "en:ru", nullptr, nullptr, "ru_RU.UTF-8", "en"},
    {"LANGUAGE ru:en", "", "ru:en", nullptr, nullptr, "en_US.UTF-8", "ru"},
    {"LC_ALL beats LC_MESSAGES", nullptr, nullptr, "de_DE.UTF-8", "ru_RU.UTF-8", "ru_RU.UTF-8", "en"},
    {"LC_ALL ru", nullptr, nullptr, "ru_RU.UTF-8", "en_US.UTF-8", nullptr, "ru"},
    {"LANG alone", nullptr, nullptr, nullptr, nullptr, "ru_RU.UTF-8", "ru"},
    {"LANG bare ru", nullptr, nullptr, nullptr, nullptr, "ru", "ru"},
    {"one letter r", "r", nullptr, nullptr, nullptr, nullptr, "en"},
    {"C locale", nullptr, nullptr, "C", nullptr, "ru_RU.UTF-8", "en"},
};

void SetOrUnset(const char* name, const char* value) {
  if (value == nullptr) unsetenv(name);
  else setenv(name, value, 1);
}

// Child side: the language Tr() chose, and whether a later change of the
// environment left it alone. Exit 10 for Russian, 11 for English, 1 when the
// table switched or does not match its language.
[[noreturn]] void ReportLanguage() {
  const Strings& first = Tr();
  const std::string lang = first.lang;
  setenv("PELLORA_LANG", lang == "ru" ? "en" : "ru", 1);
  const bool stable = &Tr() == &first && lang == Tr().lang;
  const Strings expected = MakeStrings(lang);
  const bool matches = first.gateUnreachable == expected.gateUnreachable;
  std::_Exit(!stable || !matches ? 1 : lang == "ru" ? 10 : 11);
}

TEST(StringsTest, LanguageFromTheEnvironmentEachInAFreshProcess) {
  // "threadsafe" re-executes the program for every case, so each child builds
  // its table from nothing, under exactly the environment set here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const LanguageCase& c : kLanguageCases) {
    SCOPED_TRACE(c.name);
    SetOrUnset("PELLORA_LANG", c.pelloraLang);
    SetOrUnset("LANGUAGE", c.language);
    SetOrUnset("LC_ALL", c.lcAll);
    SetOrUnset("LC_MESSAGES", c.lcMessages);
    SetOrUnset("LANG", c.lang);
    EXPECT_STREQ(LanguageFromEnvironment(), c.expected);
    const int code = std::string_view(c.expected) == "ru" ? 10 : 11;
    EXPECT_EXIT(ReportLanguage(), testing::ExitedWithCode(code), "");
  }
}

// Expected date text computed apart from the code under test.
std::string LocalDate(long long t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return buf;
}

TEST(StringsTest, RelativeAgeInEnglish) {
  ASSERT_STREQ(Tr().lang, "en");
  const long long now = 1700000000;
  struct Row {
    const char* name;
    long long ago;
    std::optional<std::string> expected;  // nullopt: the local date
  };
  const Row rows[] = {
      {"now", 0, "just now"},
      {"future", -3600, "just now"},
      {"59 s", 59, "just now"},
      {"60 s", 60, "1 min ago"},
      {"3599 s", 3599, "59 min ago"},
      {"3600 s", 3600, "1 h ago"},
      {"86399 s", 86399, "23 h ago"},
      {"86400 s", 86400, "yesterday"},
      {"172799 s", 172799, "yesterday"},
      {"172800 s", 172800, std::nullopt},
      {"a year", 365LL * 86400, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string want = row.expected ? *row.expected : LocalDate(now - row.ago);
    EXPECT_EQ(RelativeAge(now - row.ago, now), want);
  }
  // The one-argument form measures against the clock; two hours leave room
  // for the seconds the test takes.
  EXPECT_EQ(RelativeAge(static_cast<long long>(std::time(nullptr)) - 7200), "2 h ago");
  EXPECT_EQ(RelativeAge(static_cast<long long>(std::time(nullptr))), "just now");
}

TEST(StringsTest, RelativeAgeAtTheEndsOfTheRange) {
  // The difference would overflow: far future is "just now", far past a date
  // (empty when the calendar cannot hold the year).
  EXPECT_EQ(RelativeAge(LLONG_MAX, 0), "just now");
  EXPECT_EQ(RelativeAge(LLONG_MAX, LLONG_MIN), "just now");
  EXPECT_EQ(RelativeAge(LLONG_MIN, LLONG_MAX), LocalDate(LLONG_MIN));
  EXPECT_EQ(RelativeAge(0, LLONG_MAX), LocalDate(0));
}

}  // namespace
}  // namespace pl::lxc
