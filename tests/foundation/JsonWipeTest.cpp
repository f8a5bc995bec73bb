/*
 * Tests JSON helpers for secrets. TakeSecretText moves one member out of parsed parameters into a
 * SecretString, DumpSecret must write exactly what dump writes, and SecureClearTexts empties every
 * text. The memory tests run a block under FreedCopiesOf and expect it to find no copy of the
 * secret in memory freed within that block.
 */
#include "foundation/JsonWipe.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/FreedMemoryWatch.h"

namespace {

using pl::json::Value;

// Only a string is moved out, leaving an empty string behind. A number or boolean yields its text
// and stays. A missing, null or object member, or parameters that are not an object, yield empty
// text and change nothing.
TEST(JsonWipeTest, TakeSecretTextMovesAStringOutAndReadsOtherKindsAsText) {
  struct Row {
    const char* name;
    const char* params;
    const char* key;
    const char* taken;
    const char* after;  // the parameters once the secret was taken
  };
  const Row rows[] = {
      {"a string is taken and left empty", R"({"password":"hunter2","id":"s1"})", "password", "hunter2",
       R"({"password":"","id":"s1"})"},
      {"a number reads as its text and stays", R"({"code":123456})", "code", "123456", R"({"code":123456})"},
      {"a boolean reads as its text", R"({"code":true})", "code", "true", R"({"code":true})"},
      {"a missing member is empty", R"({"id":"s1"})", "password", "", R"({"id":"s1"})"},
      {"null is empty", R"({"password":null})", "password", "", R"({"password":null})"},
      {"an object member is empty", R"({"password":{"a":"b"}})", "password", "", R"({"password":{"a":"b"}})"},
      {"parameters that are no object", R"(["password"])", "password", "", R"(["password"])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Value params = Value::parse(row.params);
    const pl::SecretString secret = pl::json::TakeSecretText(params, row.key);
    EXPECT_EQ(secret.view(), row.taken);
    EXPECT_EQ(params.dump(), row.after);
  }
}

TEST(JsonWipeTest, ATakenSecretLeavesNoCopyInFreedMemory) {
  // Longer than any short-string buffer, so every copy is a heap block.
  const std::string password = "correct horse battery staple 4711";
  const std::string text = R"({"password":")" + password + R"("})";
  // password and text outlive the block, so the only buffers searched are those freed inside it,
  // during parsing or when params and secret are destroyed.
  const int copies = pl::test::FreedCopiesOf(password, [&] {
    Value params = Value::parse(text);
    const pl::SecretString secret = pl::json::TakeSecretText(params, "password");
    EXPECT_EQ(secret.view(), password);
  });
  EXPECT_EQ(copies, 0);
}

TEST(JsonWipeTest, DumpSecretWritesWhatDumpWritesAndOutgrowsNoBuffer) {
  // The secret comes first, so a buffer outgrown by what follows it would be
  // freed holding it; what follows is the longest form each part can take.
  const std::string secret = "Qz7#kP2x-one-time";
  // JSON escapes every control byte, so this run grows several times over when it is dumped.
  const std::string controls(200, '\x01');
  struct Row {
    const char* name;
    Value value;
  };
  Value escapedKeys = Value::Object();
  escapedKeys.set("code", secret);
  escapedKeys.set(controls, controls);
  Value numbers = Value::Array();
  numbers.push(secret);
  for (int i = 0; i < 64; ++i) numbers.push(-1.2345678901234567e-308);
  Value nested = Value::Object();
  nested.set("args", escapedKeys);
  nested.set("list", numbers);
  nested.set("flags", Value::parse(R"([true,false,null,{},[]])"));
  const Row rows[] = {
      {"a string escaped throughout", Value(secret + controls)},
      {"a short string", Value(secret)},
      {"escaped member names", escapedKeys},
      {"numbers at their longest", numbers},
      {"nested values of every kind", nested},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text;
    // text is declared outside the block, so the finished output is not freed within it and is not
    // counted.
    EXPECT_EQ(pl::test::FreedCopiesOf(secret, [&] { text = pl::json::DumpSecret(row.value); }), 0);
    EXPECT_EQ(text, row.value.dump());
  }
}

TEST(JsonWipeTest, SecureClearTextsEmptiesEveryTextAndKeepsTheShape) {
  Value v = Value::parse(R"({"user":"ann","nested":[{"pin":"1234"},7,true],"key":"k"})");
  pl::json::SecureClearTexts(v);
  // Member names are texts too and are emptied, which leaves members all named ""; the number and
  // the boolean stay as they were.
  EXPECT_EQ(v.dump(), R"({"":"","":[{"":""},7,true],"":""})");
}

}  // namespace
