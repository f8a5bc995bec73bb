/*
 * Tests how the client picks its page and message languages and how it reads and writes
 * settings.json. PageLanguage and MessageLanguage follow separate rules, and SetMessageLanguage
 * stores the message choice in PELLORA_LANG. ReadSettings always answers an object and sets a
 * damaged file aside as settings.json.corrupt-*. WriteSetting accepts only known keys, keeps every
 * other member in its order, and writes through settings.json.tmp, so a failed write leaves the
 * old file in place.
 */
#include "clientui/Settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/clientui/ClientTestUtil.h"

namespace pl::clientui {
namespace {

using pl::json::Value;

// The settings tests need the fixture's private data directory. The LanguageTest cases below touch
// no files and use plain TEST.
class SettingsTest : public test::DataDirTest {};

TEST(LanguageTest, PageAndMessageLanguagesFollowTheirOwnRules) {
  struct Row {
    const char* setting;
    const char* system;
    const char* page;
    const char* message;
  } rows[] = {
      {"fr-CA", "en-US", "fr", "en"},  {"zh", "en-US", "zh", "en"},    {"ru", "en-US", "ru", "ru"},
      {"ru-RU", "en-US", "ru", "ru"},  {"Russian", "ru", "en", "en"},  {"RU", "en", "en", "en"},
      {"de", "ru", "de", "en"},        {"5", "ru-RU", "en", "en"},     {"auto", "ru-RU", "ru", "ru"},
      {"auto", "es-ES", "es", "en"},   {"auto", "pt-BR", "en", "en"},  {"", "ru-RU", "ru", "en"},
      {"", "de-DE", "de", "en"},       {"auto", "", "en", "en"},       {"r", "ru", "en", "en"},
  };
  // The message language is only ever "ru" or "en", while page languages cover more: "fr-CA" gives
  // page "fr" but message "en". Settings that are not lowercase codes, such as "RU", "Russian",
  // "5" and "r", fall back to "en". An empty setting follows the system for the page only: with
  // "ru-RU" the page is "ru" but the message is "en", whereas "auto" gives "ru" for both.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.setting) + " / " + r.system);
    EXPECT_EQ(PageLanguage(r.setting, r.system), r.page);
    EXPECT_EQ(MessageLanguage(r.setting, r.system), r.message);
  }
}

TEST(LanguageTest, LanguageSettingReadsScalarsAsTextAndDefaultsToAuto) {
  struct Row {
    const char* settings;
    const char* expected;
  } rows[] = {
      {R"({})", "auto"},
      {R"({"language":null})", "auto"},
      {R"({"language":["ru"]})", "auto"},
      {R"({"language":"ru"})", "ru"},
      {R"({"language":5})", "5"},
      {R"({"language":""})", ""},
      {R"({"language":true})", "true"},
  };
  // A missing, null or array language becomes "auto". Other scalars are kept as their text, so 5
  // becomes "5", and an empty string stays empty instead of becoming "auto".
  for (const Row& r : rows) {
    SCOPED_TRACE(r.settings);
    EXPECT_EQ(LanguageSetting(Value::parse(r.settings)), r.expected);
  }
}

TEST(LanguageTest, MessageLanguageIsSetOnlyWhenUnset) {
  ::unsetenv("PELLORA_LANG");
  SetMessageLanguage("ru-RU", "en");
  ASSERT_NE(std::getenv("PELLORA_LANG"), nullptr);
  EXPECT_STREQ(std::getenv("PELLORA_LANG"), "ru");
  // A second call with "en" leaves "ru", because the variable is only written while it is unset.
  SetMessageLanguage("en", "en");
  EXPECT_STREQ(std::getenv("PELLORA_LANG"), "ru");
  ::setenv("PELLORA_LANG", "xx", 1);
  // A value set from outside, even one that is no known language, wins over the setting.
  SetMessageLanguage("ru", "ru");
  EXPECT_STREQ(std::getenv("PELLORA_LANG"), "xx");
  ::unsetenv("PELLORA_LANG");
}

TEST_F(SettingsTest, MissingFileReadsAsEmptyObject) {
  const Value s = ReadSettings();
  EXPECT_TRUE(s.isObject());
  EXPECT_EQ(s.size(), 0u);
  // Reading never creates the file, so a fresh directory stays empty.
  EXPECT_EQ(CountFiles("settings.json"), 0);
}

TEST_F(SettingsTest, DamagedFileIsSetAsideAndNotOverwritten) {
  // An array, broken text, a string and a number all count as damaged, since only an object is
  // accepted.
  for (const char* text : {"[1,2]", "{broken", "\"text\"", "42"}) {
    SCOPED_TRACE(text);
    // Restarting the fixture gives each text its own directory, so exactly one corrupt copy is
    // expected per row.
    TearDown();
    SetUp();
    Write("settings.json", text);
    const Value s = ReadSettings();
    EXPECT_TRUE(s.isObject());
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(CountFiles("settings.json.corrupt-"), 1);
    ASSERT_TRUE(WriteSetting("lastTab", Value(2)));
    // The rewritten file is indented by two spaces, ends with a newline and holds only the new
    // member.
    EXPECT_EQ(Read("settings.json"), "{\n  \"lastTab\": 2\n}\n");
    // The damaged text survives beside the new file.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) {
        EXPECT_EQ(Read(e.path().filename().string()), text);
      }
    }
  }
}

TEST_F(SettingsTest, WriteKeepsOrderKindsAndUnknownMembers) {
  Write("settings.json", R"({"language":"de","custom":{"a":1},"lastTab":1})");
  // "lastTab" keeps its place while its value becomes a string. asInt64(0) still reads "3" as 3,
  // and the new key is appended after the unknown "custom" member.
  ASSERT_TRUE(WriteSetting("lastTab", Value("3")));
  ASSERT_TRUE(WriteSetting("tessantUrl", Value("https://help.example")));
  const Value s = ReadSettings();
  EXPECT_EQ(s.dump(), R"({"language":"de","custom":{"a":1},"lastTab":"3","tessantUrl":"https://help.example"})");
  EXPECT_EQ(s.get("lastTab").asInt64(0), 3);
  EXPECT_EQ(Mode(Path("settings.json")), 0600);
}

TEST_F(SettingsTest, OnlyTheFourPageKeysAreWritable) {
  // Keys must match exactly: case, an added space or an unknown name are each refused.
  for (const char* key : {"language", "lastTab", "autoUpdate", "tessantUrl"}) EXPECT_TRUE(IsSettingKey(key)) << key;
  for (const char* key : {"Language", "", "custom", "lasttab", "language "}) EXPECT_FALSE(IsSettingKey(key)) << key;
}

TEST_F(SettingsTest, FailedWriteKeepsTheOldFile) {
  Write("settings.json", R"({"lastTab":1})");
  // A directory where the temporary file must go makes the write fail, also as root.
  std::filesystem::create_directory(Path("settings.json.tmp"));
  std::filesystem::create_directory(Path("settings.json.tmp/x"));
  // The non-empty directory at the temporary path makes the write fail, and the old value 1 is
  // still read back.
  EXPECT_FALSE(WriteSetting("lastTab", Value(5)));
  EXPECT_EQ(ReadSettings().get("lastTab").asInt64(0), 1);
}

}  // namespace
}  // namespace pl::clientui
