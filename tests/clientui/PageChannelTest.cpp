/*
 * Tests the text protocol between a page and the program: a request arrives as a JSON object or as
 * a JSON string holding that object's text, and ParsePageRequest turns it into an id, a method and
 * params. Anything else is refused without touching the output. AnswerText, FailureText and
 * EventText build compact replies whose keys come out in a fixed order. Two tests run the parsing
 * or the answer building inside FreedCopiesOf and expect that no freed heap block still holds a
 * copy of the secret.
 */
#include "clientui/PageChannel.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/FreedMemoryWatch.h"

namespace pl::clientui {
namespace {

using pl::json::Value;

TEST(PageChannelTest, RequestsParseFromObjectsAndStringWrappedObjects) {
  struct Row {
    const char* text;
    int64_t id;
    const char* method;
    const char* params;
  } rows[] = {
      {R"({"id":7,"m":"app.init","p":{"a":1}})", 7, "app.init", R"({"a":1})"},
      {R"("{\"id\":7,\"m\":\"app.init\",\"p\":{\"a\":1}}")", 7, "app.init", R"({"a":1})"},
      {R"({"id":3,"m":"app.quit"})", 3, "app.quit", "null"},
      {R"({"m":"x"})", 0, "x", "null"},
      {R"({"id":0,"m":"x","p":[1]})", 0, "x", "[1]"},
      {R"({"id":"12","m":"x"})", 12, "x", "null"},
      {R"({"id":2.5,"m":"x"})", 3, "x", "null"},
      {R"({"id":9,"m":5})", 9, "5", "null"},
      {R"({})", 0, "", "null"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    PageRequest req;
    ASSERT_TRUE(ParsePageRequest(r.text, req));
    EXPECT_EQ(req.id, r.id);
    EXPECT_EQ(req.method, r.method);
    EXPECT_EQ(req.params.dump(), r.params);
  }
}

TEST(PageChannelTest, NonObjectsAreDropped) {
  for (const char* text : {"", "[1,2]", "5", "null", "true", "\"not json\"", "\"[1]\"", "\"\\\"x\\\"\"", "{", "{\"id\":1"}) {
    SCOPED_TRACE(text);
    PageRequest req;
    req.id = 99;
    EXPECT_FALSE(ParsePageRequest(text, req));
    // A refused text must leave the request as it was, so the 99 set above survives.
    EXPECT_EQ(req.id, 99);
  }
}

TEST(PageChannelTest, ParsingLeavesNoCopyOfTheParametersBehind) {
  // Longer than any short-string buffer, so every copy is a heap block.
  const std::string password = "correct horse battery staple 4711";
  const std::string object = R"({"id":4,"m":"lock.unlock","p":{"password":")" + password + R"("}})";
  // Both the plain object and its quoted form must go through without leaving a copy.
  for (const std::string& text : {object, pl::json::QuoteString(object)}) {
    SCOPED_TRACE(text);
    PageRequest req;
    bool parsed = false;
    // Only the parse runs under the watch; its result is checked afterwards, outside the counted
    // span.
    EXPECT_EQ(pl::test::FreedCopiesOf(password, [&] { parsed = ParsePageRequest(text, req); }), 0);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(req.params.get("password").asString(""), password);
  }
}

TEST(PageChannelTest, AnAnswerLeavesNoCopyOfItsSecretBehind) {
  // A dialog's arguments carry a one-time code: short enough to sit inside
  // a string object, or long enough for a heap block of its own.
  for (const std::string code : {"Qz7#kP2x", "Qz7#kP2x-a-one-time-code-of-some-length"}) {
    SCOPED_TRACE(code);
    Value args = Value::Object();
    args.set("gate", "gate.example.com");
    args.set("code", code);
    std::string text;
    EXPECT_EQ(pl::test::FreedCopiesOf(code, [&] { text = AnswerText(9, args); }), 0);
    const Value answer = Value::parse(text);
    EXPECT_EQ(answer.get("id").asInt64(0), 9);
    EXPECT_EQ(answer.get("r").get("code").asString(""), code);
  }
}

TEST(PageChannelTest, AnswersFailuresAndEventsAreCompactAndOrdered) {
  Value r = Value::Object();
  r.set("b", 1);
  r.set("a", "x y");
  // Keys keep their insertion order, b before a, rather than being sorted.
  EXPECT_EQ(AnswerText(5, r), R"({"id":5,"r":{"b":1,"a":"x y"}})");
  EXPECT_EQ(AnswerText(6, nullptr), R"({"id":6,"r":null})");
  EXPECT_EQ(FailureText(7, "unknown request X"), R"({"id":7,"e":"unknown request X"})");
  EXPECT_EQ(FailureText(8, "quote \" and\nline"), R"({"id":8,"e":"quote \" and\nline"})");
  EXPECT_EQ(EventText("command", Value::parse(R"({"name":"settings"})")), R"({"ev":"command","d":{"name":"settings"}})");
  EXPECT_EQ(EventText("sessions", Value::Object()), R"({"ev":"sessions","d":{}})");
}

}  // namespace
}  // namespace pl::clientui
