/*
 * Exercises AccessConditions, a record of weekdays, a daily window, a zone, countries, an end time
 * and three access flags. toJson always writes all nine keys in a fixed order. fromJson merges a
 * JSON object onto the existing record, key by key: absent keys keep their values, and the merged
 * result is validated. Validation stops at the first failing check and returns its message. The
 * now argument drives the end-time check, and 0 or -1 turns off its past-time part. Most cases run
 * through a table helper that builds a fresh record per row, and a last test checks the free
 * functions for role and leaderLeft words.
 */
#include "cloud/AccessConditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Json.h"

namespace {

using pl::cloud::AccessConditions;
using pl::json::Value;

// A fixed "now" so nothing depends on the clock: 2026-01-01T00:00:00Z.
constexpr int64_t kNow = 1767225600;

// One table case. error is compared only when ok is false; on success it stays unchecked.
struct Row {
  const char* name;
  std::string json;
  bool ok;
  std::string error;  // expected text when !ok
};

// Each row gets a default-constructed record, so merges from one row never leak into the next. On
// a mismatch the parser's own message is printed alongside.
void RunRows(const std::vector<Row>& rows, int64_t now = kNow) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AccessConditions c;
    std::string error;
    EXPECT_EQ(c.fromJson(Value::parse(row.json), now, error), row.ok) << error;
    if (!row.ok) {
      EXPECT_EQ(error, row.error);
    }
  }
}

TEST(AccessConditionsTest, NewConditionsWriteEveryKeyInOrder) {
  // Part of a signed text, so the exact compact form is pinned.
  EXPECT_EQ(AccessConditions().toJson().dump(),
            "{\"days\":[],\"from\":\"\",\"to\":\"\",\"tz\":\"\",\"countries\":[],\"until\":0,"
            "\"rdp\":true,\"stream\":true,\"files\":true}");

  AccessConditions c;
  c.days = {1, 5};
  c.from = "08:00";
  c.to = "18:30";
  c.tz = "Europe/Moscow";
  c.countries = {"RU", "DE"};
  // until lies after kNow, so the round trip below passes the end-time check.
  c.until = 1893456000;
  c.stream = false;
  EXPECT_EQ(c.toJson().dump(),
            "{\"days\":[1,5],\"from\":\"08:00\",\"to\":\"18:30\",\"tz\":\"Europe/Moscow\","
            "\"countries\":[\"RU\",\"DE\"],\"until\":1893456000,\"rdp\":true,\"stream\":false,\"files\":true}");

  // What toJson writes reads back to the same record.
  AccessConditions back;
  std::string error;
  ASSERT_TRUE(back.fromJson(c.toJson(), kNow, error)) << error;
  EXPECT_EQ(back.toJson(), c.toJson());
}

TEST(AccessConditionsTest, Days) {
  const std::string rangeError = "days must be 1 (Monday) .. 7 (Sunday)";
  // Every element must be a number from 1 to 7. A value that is not an array has its own message,
  // separate from the range error for bad elements.
  RunRows({
      {"all seven", R"({"days":[1,2,3,4,5,6,7]})", true, ""},
      {"empty list", R"({"days":[]})", true, ""},
      {"zero", R"({"days":[0]})", false, rangeError},
      {"eight", R"({"days":[8]})", false, rangeError},
      {"negative", R"({"days":[-1]})", false, rangeError},
      {"an object element", R"({"days":[{}]})", false, rangeError},
      {"not an array", R"({"days":3})", false, "days must be an array of 1..7"},
      {"a string", R"({"days":"1,2"})", false, "days must be an array of 1..7"},
  });

  AccessConditions c;
  std::string error;
  // The stored list is sorted and duplicates are dropped, so [7,1,3,1] becomes [1,3,7].
  ASSERT_TRUE(c.fromJson(Value::parse(R"({"days":[7,1,3,1]})"), kNow, error));
  EXPECT_EQ(c.days, (std::vector<int>{1, 3, 7}));
  // A numeric string element is accepted as its number, so "2" reads as 2. The call also replaces
  // the previous list rather than adding to it.
  ASSERT_TRUE(c.fromJson(Value::parse(R"({"days":["2",5]})"), kNow, error));
  EXPECT_EQ(c.days, (std::vector<int>{2, 5}));
  // Absent keeps the list; an empty array empties it.
  ASSERT_TRUE(c.fromJson(Value::parse(R"({"rdp":true})"), kNow, error));
  EXPECT_EQ(c.days, (std::vector<int>{2, 5}));
  ASSERT_TRUE(c.fromJson(Value::parse(R"({"days":[]})"), kNow, error));
  EXPECT_TRUE(c.days.empty());
}

TEST(AccessConditionsTest, DailyWindow) {
  const std::string error = "from/to must both be HH:MM";
  // Both times must be exactly two-digit hour and minute with a colon, hour 00..23 and minute
  // 00..59, and they must be set or empty together. A from later than to, such as 22:00 to 06:00,
  // is accepted.
  RunRows({
      {"whole day", R"({"from":"00:00","to":"23:59"})", true, ""},
      {"window across midnight", R"({"from":"22:00","to":"06:00"})", true, ""},
      {"24:00", R"({"from":"24:00","to":"18:00"})", false, error},
      {"one-digit hour", R"({"from":"8:00","to":"18:00"})", false, error},
      {"minute 60", R"({"from":"08:60","to":"18:00"})", false, error},
      {"dot separator", R"({"from":"08.00","to":"18:00"})", false, error},
      {"seconds", R"({"from":"08:00:00","to":"18:00"})", false, error},
      {"sign in hour", R"({"from":"+8:00","to":"18:00"})", false, error},
      {"from without to", R"({"from":"08:00"})", false, error},
      {"to without from", R"({"from":"","to":"18:00"})", false, error},
      {"both empty", R"({"from":"","to":""})", true, ""},
  });

  AccessConditions c;
  std::string text;
  // Setting a window without a zone fills tz with "UTC".
  ASSERT_TRUE(c.fromJson(Value::parse(R"({"from":"08:00","to":"18:30"})"), kNow, text));
  EXPECT_EQ(c.tz, "UTC");
  // A merge that touches only tz keeps the earlier window.
  ASSERT_TRUE(c.fromJson(Value::parse(R"({"tz":"Asia/Tokyo"})"), kNow, text));
  EXPECT_EQ(c.from, "08:00");
  EXPECT_EQ(c.tz, "Asia/Tokyo");
  // The window rule runs on the merged record: clearing only "to" breaks it.
  EXPECT_FALSE(c.fromJson(Value::parse(R"({"to":""})"), kNow, text));
  EXPECT_EQ(text, "from/to must both be HH:MM");
}

TEST(AccessConditionsTest, TimeZoneNames) {
  const std::string error = "tz must be an IANA zone name such as Europe/Moscow";
  // The accepted names use letters, digits, '_', '+', '-' and '/' between non-empty parts, up to
  // 64 characters. A leading, trailing or doubled slash, a dot, a space, a non-ASCII letter or a
  // 65th character is refused. An empty tz is accepted.
  RunRows({
      {"three levels", R"({"tz":"America/Argentina/Buenos_Aires"})", true, ""},
      {"plus sign", R"({"tz":"Etc/GMT+3"})", true, ""},
      {"minus sign", R"({"tz":"Etc/GMT-14"})", true, ""},
      {"UTC", R"({"tz":"UTC"})", true, ""},
      {"64 characters", R"({"tz":")" + std::string(64, 'A') + R"("})", true, ""},
      {"empty", R"({"tz":""})", true, ""},
      {"leading slash", R"({"tz":"/UTC"})", false, error},
      {"trailing slash", R"({"tz":"Europe/"})", false, error},
      {"double slash", R"({"tz":"Europe//Moscow"})", false, error},
      {"dot", R"({"tz":"Europe/Moscow.x"})", false, error},
      {"65 characters", R"({"tz":")" + std::string(65, 'A') + R"("})", false, error},
      {"space", R"({"tz":"Europe/New York"})", false, error},
      {"path climb", R"({"tz":"../etc/passwd"})", false, error},
      {"non-ASCII", R"({"tz":"Europe/M\u00f6scow"})", false, error},
  });
}

TEST(AccessConditionsTest, Countries) {
  const std::string error = "countries must be two-letter ISO 3166-1 codes";
  // Only exactly two ASCII letters pass. A value that is not an array gets its own message.
  RunRows({
      {"three letters", R"({"countries":["RUS"]})", false, error},
      {"digit", R"({"countries":["R1"]})", false, error},
      {"one letter", R"({"countries":["R"]})", false, error},
      {"empty code", R"({"countries":[""]})", false, error},
      {"non-ASCII letter", R"({"countries":["\u00e9s"]})", false, error},
      {"not an array", R"({"countries":"RU"})", false, "countries must be an array of ISO codes"},
  });

  AccessConditions c;
  std::string text;
  // Codes are upper-cased and a duplicate is dropped after upper-casing, keeping first-seen order:
  // ["ru","DE","de"] becomes ["RU","DE"].
  ASSERT_TRUE(c.fromJson(Value::parse(R"({"countries":["ru","DE","de"]})"), kNow, text));
  EXPECT_EQ(c.countries, (std::vector<std::string>{"RU", "DE"}));
}

TEST(AccessConditionsTest, Until) {
  const std::string error = "until must be 0 or a unix time in the future";
  // until must be 0 or strictly greater than now, so kNow itself fails while kNow + 1 passes.
  RunRows({
      {"no end", R"({"until":0})", true, ""},
      {"one second ahead", R"({"until":)" + std::to_string(kNow + 1) + "}", true, ""},
      {"now itself", R"({"until":)" + std::to_string(kNow) + "}", false, error},
      {"one second past", R"({"until":)" + std::to_string(kNow - 1) + "}", false, error},
      {"negative", R"({"until":-5})", false, error},
  });
  // With the check switched off any positive value passes, never a negative.
  RunRows({{"past with now 0", R"({"until":5})", true, ""},
           {"negative with now 0", R"({"until":-5})", false, error}},
          0);
  // A now of -1 also skips the past check, so 5 is accepted here as it is with now 0.
  RunRows({{"past with now -1", R"({"until":5})", true, ""}}, -1);

  AccessConditions c;
  std::string text;
  ASSERT_TRUE(c.fromJson(Value::parse(R"({"until":1893456000})"), kNow, text));
  EXPECT_EQ(c.until, 1893456000);
}

TEST(AccessConditionsTest, AccessFlags) {
  struct FlagRow {
    const char* name;
    std::string json;
    bool ok;
    bool rdp;
  };
  // Booleans and the numbers 0 and 1 are accepted as flags. Strings, including "false", null and
  // arrays are refused, and {} leaves the default true.
  const std::vector<FlagRow> rows = {
      {"false", R"({"rdp":false})", true, false},
      {"true", R"({"rdp":true})", true, true},
      {"number 0", R"({"rdp":0})", true, false},
      {"number 1", R"({"rdp":1})", true, true},
      {"absent keeps the default", R"({})", true, true},
      // A flag of another kind is refused rather than read as "allowed".
      {"string no", R"({"rdp":"no"})", false, true},
      {"string false", R"({"rdp":"false"})", false, true},
      {"null", R"({"rdp":null})", false, true},
      {"array", R"({"rdp":[]})", false, true},
  };
  for (const FlagRow& row : rows) {
    SCOPED_TRACE(row.name);
    AccessConditions c;
    std::string error;
    EXPECT_EQ(c.fromJson(Value::parse(row.json), kNow, error), row.ok);
    if (row.ok) {
      EXPECT_EQ(c.rdp, row.rdp);
    } else {
      EXPECT_EQ(error, "rdp must be true or false");
    }
  }
  AccessConditions c;
  std::string error;
  // The error names the first flag that is not a boolean.
  EXPECT_FALSE(c.fromJson(Value::parse(R"({"stream":false,"files":"off"})"), kNow, error));
  EXPECT_EQ(error, "files must be true or false");
  // rdp is not in this input, so the default true is kept while stream and files turn off.
  ASSERT_TRUE(c.fromJson(Value::parse(R"({"stream":false,"files":false})"), kNow, error));
  EXPECT_TRUE(c.rdp);
  EXPECT_FALSE(c.stream);
  EXPECT_FALSE(c.files);
}

TEST(AccessConditionsTest, NullAndNonObjects) {
  AccessConditions c;
  c.days = {3};
  c.rdp = false;
  const Value before = c.toJson();
  std::string error;
  // A null value is accepted as "no change": the record serialises exactly as before.
  EXPECT_TRUE(c.fromJson(Value(), kNow, error));
  EXPECT_EQ(c.toJson(), before);

  // Any value other than null or an object is refused with one message.
  for (const char* text : {"[]", "\"x\"", "1", "true"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(c.fromJson(Value::parse(text), kNow, error));
    EXPECT_EQ(error, "conditions must be an object");
  }
  // The first failing check is the one reported.
  EXPECT_FALSE(c.fromJson(Value::parse(R"({"days":[9],"tz":"/x","countries":["X"]})"), kNow, error));
  // days is checked before tz and countries, so its error wins although all three are bad.
  EXPECT_EQ(error, "days must be 1 (Monday) .. 7 (Sunday)");
}

TEST(AccessConditionsTest, RoleAndLeaderLeftVocabulary) {
  struct VocabRow {
    const char* text;
    bool role;
    bool leaderLeft;
  };
  // Matching is exact and case-sensitive, with no trimming. "lead" and "watch" are roles, "host"
  // and "next" are leaderLeft values, and no word is in both sets.
  const std::vector<VocabRow> rows = {
      {"lead", true, false},  {"watch", true, false}, {"Lead", false, false}, {"leader", false, false},
      {"", false, false},     {"host", false, true},  {"next", false, true},  {"Host", false, false},
      {"next ", false, false},
  };
  for (const VocabRow& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(pl::cloud::IsValidRole(row.text), row.role);
    EXPECT_EQ(pl::cloud::IsValidLeaderLeft(row.text), row.leaderLeft);
  }
}

}  // namespace
