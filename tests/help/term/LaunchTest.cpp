/*
 * Tests the launch record: the server, pipe, the two directional keys with salts, connection id
 * and display fields that are handed to the terminal process as JSON. LaunchToJson and
 * LaunchFromJson must round-trip a sample exactly with a fixed key order. Bad documents must be
 * refused without touching the output record, and neither direction may leave unwiped key copies
 * in freed memory. WriteLaunchFile, pointed at a temporary config directory, must create a
 * uniquely named 0600 file. It must create nothing if the directory is refused.
 */
#include "help/term/Launch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/Common.h"
#include "foundation/Json.h"
#include "tests/foundation/TestUtil.h"
#include "tests/support/FreedMemoryWatch.h"

namespace {

using pl::json::Value;
using pl::tessant::term::Launch;
using pl::tessant::term::LaunchFromJson;
using pl::tessant::term::LaunchToJson;
namespace fs = std::filesystem;

// Each key and salt byte gets a different value, so a swapped direction or a shifted byte would
// fail the comparison.
Launch Sample() {
  Launch l;
  l.server = "https://help.example.net";
  l.pipe = "p-7f3a";
  for (size_t i = 0; i < 32; ++i) {
    l.keys.hostToViewer.key[i] = static_cast<uint8_t>(0x10 + i);
    l.keys.viewerToHost.key[i] = static_cast<uint8_t>(0xA0 + i);
  }
  for (size_t i = 0; i < 4; ++i) {
    l.keys.hostToViewer.salt[i] = static_cast<uint8_t>(0x60 + i);
    l.keys.viewerToHost.salt[i] = static_cast<uint8_t>(0xF0 + i);
  }
  // Above 2^31, so reading it as a signed 32-bit value would go wrong.
  l.connId = 0xDEADBEEF;
  l.check = "012 345";
  // Non-ASCII text, quotes and a newline test string escaping; the newline also checks that the
  // output stays on one line.
  l.name = "Zoë \"the\" admin\n";
  l.code = "123456789";
  return l;
}

void ExpectSame(const Launch& a, const Launch& b) {
  EXPECT_EQ(a.server, b.server);
  EXPECT_EQ(a.pipe, b.pipe);
  EXPECT_EQ(a.keys.hostToViewer.key, b.keys.hostToViewer.key);
  EXPECT_EQ(a.keys.hostToViewer.salt, b.keys.hostToViewer.salt);
  EXPECT_EQ(a.keys.viewerToHost.key, b.keys.viewerToHost.key);
  EXPECT_EQ(a.keys.viewerToHost.salt, b.keys.viewerToHost.salt);
  EXPECT_EQ(a.connId, b.connId);
  EXPECT_EQ(a.check, b.check);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.code, b.code);
}

// The output must be compact, one line with no trailing newline and no space after colons, with
// members in a fixed order. Keys and salts are stored as standard Base64.
TEST(LaunchTest, RoundTripWithTheDocumentsLayout) {
  const Launch sample = Sample();
  const std::string text = LaunchToJson(sample);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  Value root;
  ASSERT_TRUE(Value::tryParse(text, root)) << text;
  EXPECT_EQ(root.keys, (std::vector<std::string>{"server", "pipe", "h2v", "v2h", "connId", "check", "name", "code"}));
  EXPECT_EQ(root.get("h2v").keys, (std::vector<std::string>{"key", "salt"}));
  EXPECT_TRUE(root.get("connId").isNumber());
  // connId is written as a JSON number, not as a string.
  EXPECT_EQ(root.get("connId").asInt64(), 0xDEADBEEF);
  EXPECT_EQ(root.get("h2v").get("key").asString(),
            pl::Base64Encode(sample.keys.hostToViewer.key.data(), 32));
  EXPECT_EQ(root.get("v2h").get("salt").asString(), pl::Base64Encode(sample.keys.viewerToHost.salt.data(), 4));

  Launch back;
  ASSERT_TRUE(LaunchFromJson(text, back));
  ExpectSame(back, sample);
}

// Every row must fail to parse and leave all fields of the output, including a marked name,
// exactly as they were. So LaunchFromJson writes its output only after the whole document passes.
TEST(LaunchTest, RefusalsLeaveTheRecordUntouched) {
  const std::string good = LaunchToJson(Sample());
  auto with = [&](const char* key, Value value) {
    Value root = Value::parse(good);
    root.set(key, std::move(value));
    return root.dump();
  };
  auto without = [&](const char* key) {
    Value root = Value::parse(good);
    root.remove(key);
    return root.dump();
  };
  // Builds a key object with chosen lengths. The accepted sizes are a 32-byte key with a 4-byte
  // salt, so the rows one byte off on either side are refused.
  auto keyObject = [](size_t keyBytes, size_t saltBytes) {
    Value o = Value::Object();
    o.set("key", pl::Base64Encode(std::vector<uint8_t>(keyBytes, 7)));
    o.set("salt", pl::Base64Encode(std::vector<uint8_t>(saltBytes, 9)));
    return o;
  };
  Value notBase64 = keyObject(32, 4);
  notBase64.set("key", "%%%");
  Value numberKey = keyObject(32, 4);
  numberKey.set("key", 12345);
  struct Row {
    const char* name;
    std::string text;
  };
  // Malformed JSON, a non-object root, an empty or missing server or pipe, a missing direction, a
  // flat string in place of a key object, wrong key or salt lengths, and a key that is not Base64
  // text.
  const Row rows[] = {
      {"not JSON", "{\"server\":"},
      {"array", "[" + good + "]"},
      {"empty server", with("server", "")},
      {"no server", without("server")},
      {"empty pipe", with("pipe", "")},
      {"no pipe", without("pipe")},
      {"no v2h", without("v2h")},
      {"no h2v", without("h2v")},
      {"h2v a string", with("h2v", pl::Base64Encode(std::vector<uint8_t>(36, 1)))},
      {"5-byte salt", with("h2v", keyObject(32, 5))},
      {"3-byte salt", with("v2h", keyObject(32, 3))},
      {"31-byte key", with("v2h", keyObject(31, 4))},
      {"33-byte key", with("h2v", keyObject(33, 4))},
      {"key not Base64", with("h2v", notBase64)},
      {"key a number", with("v2h", numberKey)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Launch out = Sample();
    out.name = "untouched";
    EXPECT_FALSE(LaunchFromJson(row.text, out));
    Launch expected = Sample();
    expected.name = "untouched";
    ExpectSame(out, expected);
  }
}

// connId may be a digit string or a number, and only its low 32 bits are kept. 4294967297 is 2^32
// + 1 and gives 1, and -1 gives 0xFFFFFFFF. When connId is absent, reading still succeeds with 0.
TEST(LaunchTest, ConnectionIdReading) {
  struct Row {
    const char* name;
    Value connId;
    uint32_t expected;
  };
  const Row rows[] = {
      {"digit string", Value("123"), 123},
      {"number", Value(4000000000u), 4000000000u},
      {"low 32 bits", Value(4294967297.0), 1},
      {"negative", Value(-1), 0xFFFFFFFFu},
      {"absent", Value(), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Value root = Value::parse(LaunchToJson(Sample()));
    if (row.connId.isNull()) {
      root.remove("connId");
    } else {
      root.set("connId", row.connId);
    }
    Launch out;
    ASSERT_TRUE(LaunchFromJson(root.dump(), out));
    EXPECT_EQ(out.connId, row.expected);
  }
}

// Searches freed memory for each key while parsing and again while writing, expecting zero copies.
TEST(LaunchTest, NoUnwipedCopiesOfTheKeys) {
  const Launch sample = Sample();
  const std::string text = LaunchToJson(sample);
  for (const auto* keys : {&sample.keys.hostToViewer, &sample.keys.viewerToHost}) {
    // The raw needle is the first 16 key bytes.
    const std::string raw(reinterpret_cast<const char*>(keys->key.data()), 16);
    // Twenty Base64 characters encode exactly the first 15 bytes, so this prefix is the same
    // whatever the remaining key bytes are.
    const std::string encoded = pl::Base64Encode(keys->key.data(), 32).substr(0, 20);
    for (const std::string* needle : {&raw, &encoded}) {
      SCOPED_TRACE(needle == &raw ? "decoded" : "Base64");
      Launch out;
      EXPECT_EQ(pl::test::FreedCopiesOf(*needle, [&] { EXPECT_TRUE(LaunchFromJson(text, out)); }), 0);
      // The written text is cleared before it is freed, so only copies made inside LaunchToJson
      // can count.
      EXPECT_EQ(pl::test::FreedCopiesOf(*needle, [&] {
                  std::string written = LaunchToJson(sample);
                  pl::SecureClear(written);
                }),
                0);
    }
  }
}

class LaunchFileTest : public pl::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Sends the config directory to this test's own temporary directory, overwriting any existing
    // value.
    ASSERT_EQ(::setenv("PELLORA_CONFIG_DIR", dir_.c_str(), 1), 0);
  }
};

// Two writes of the same record must give two different files, each readable back to the sample.
TEST_F(LaunchFileTest, WritesAPrivateFileThatReadsBack) {
  std::wstring first, second;
  std::string error;
  ASSERT_TRUE(pl::tessant::term::WriteLaunchFile(Sample(), first, error)) << error;
  ASSERT_TRUE(pl::tessant::term::WriteLaunchFile(Sample(), second, error)) << error;
  EXPECT_NE(first, second);
  for (const std::wstring& path : {first, second}) {
    const fs::path p(pl::ToUtf8(path));
    EXPECT_EQ(p.parent_path().string(), dir_);
    const std::string name = p.filename().string();
    // Name length 29 = "tessant-" (8) + 16 lowercase hex digits + ".json" (5).
    ASSERT_EQ(name.size(), 8u + 16 + 5) << name;
    EXPECT_EQ(name.substr(0, 8), "tessant-");
    EXPECT_EQ(name.substr(24), ".json");
    EXPECT_EQ(name.substr(8, 16).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    struct stat st;
    // lstat does not follow a link, so the check needs a real regular file at the returned path.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string content = pl::test::Slurp(p.string());
    EXPECT_EQ(content, LaunchToJson(Sample()));
    Launch back;
    ASSERT_TRUE(LaunchFromJson(content, back));
    ExpectSame(back, Sample());
  }
}

// If the data directory cannot be used, the write fails with a fixed message. The path argument
// stays unchanged and the directory stays empty.
TEST_F(LaunchFileTest, RefusedDataDirectoryCreatesNothing) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);  // writable by others: refused
  std::wstring path = L"unchanged";
  std::string error;
  EXPECT_FALSE(pl::tessant::term::WriteLaunchFile(Sample(), path, error));
  EXPECT_EQ(error, "the data directory cannot be used");
  EXPECT_EQ(path, L"unchanged");
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
