/*
 * Checks the state-file helpers inside the per-test temporary directory from TempDirTest.
 * ReadStateFile sorts a path into one of the StateRead outcomes and writes its output only on
 * success. WriteStateFile lays out two-space indented JSON with the given permission bits.
 * SetAsideCorruptFile moves the file to a new name beginning with its own name and "corrupt-". Put
 * and Names touch the files directly, so expectations rest on the file system and not on the code
 * under test.
 */
#include "foundation/StateFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "foundation/Common.h"
#include "tests/foundation/TestUtil.h"

namespace pl {
namespace {

class StateFileTest : public test::TempDirTest {
 protected:
  // Binary and truncating, so each row's bytes, a byte-order mark included, are the whole file.
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(StateFileTest, ReadsOnlyObjects) {
  struct Row {
    const char* name;
    const char* text;  // null: no file
    StateRead want;
  } rows[] = {
      {"missing", nullptr, StateRead::kMissing},
      {"object", "{\"a\":1}", StateRead::kOk},
      {"object after a byte-order mark", "\xEF\xBB\xBF{\"a\":1}", StateRead::kOk},
      {"array", "[1]", StateRead::kCorrupt},
      {"cut short", "{\"a\":", StateRead::kCorrupt},
      {"empty", "", StateRead::kCorrupt},
      {"mark alone", "\xEF\xBB\xBF", StateRead::kCorrupt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared first so a file left by the previous row cannot turn the "missing" row into another
    // outcome.
    std::filesystem::remove(Path("f.json"));
    if (row.text) Put("f.json", row.text);
    // A string value that a successful object read must replace and any failed read must leave as
    // it is.
    json::Value root = json::Value("before");
    EXPECT_EQ(ReadStateFile(ToWide(Path("f.json")), root), row.want);
    if (row.want == StateRead::kOk) {
      EXPECT_EQ(root.get("a").asInt64(), 1);
    } else {
      EXPECT_EQ(root.asString(), "before");
    }
  }
  // A directory under the file's name exists but cannot be read as a file, which must come out as
  // kUnreadable rather than kMissing or kCorrupt.
  std::filesystem::create_directory(Path("dir.json"));
  json::Value root;
  EXPECT_EQ(ReadStateFile(ToWide(Path("dir.json")), root), StateRead::kUnreadable);
}

TEST_F(StateFileTest, WritesIndentedWithTheGivenMode) {
  json::Value root = json::Value::Object();
  root.set("k", "v");
  ASSERT_TRUE(WriteStateFile(ToWide(Path("s.json")), root, 0600));
  EXPECT_EQ(test::Slurp(Path("s.json")), "{\n  \"k\": \"v\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(Path("s.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StateFileTest, SettingAsideNeverReplacesAnEarlierCopy) {
  Put("s.json", "first");
  // Two set-asides of the same name must both survive, so the second cannot reuse the first one's
  // name; s.json itself is gone after each call, which leaves exactly two files.
  ASSERT_TRUE(SetAsideCorruptFile(ToWide(Path("s.json")), "test: "));
  Put("s.json", "second");
  ASSERT_TRUE(SetAsideCorruptFile(ToWide(Path("s.json")), "test: "));
  const auto names = Names();
  ASSERT_EQ(names.size(), 2u);
  std::vector<std::string> contents;
  for (const auto& n : names) {
    EXPECT_EQ(n.rfind("s.json.corrupt-", 0), 0u) << n;
    contents.push_back(test::Slurp(Path(n)));
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(SetAsideCorruptFile(ToWide(Path("s.json")), "test: "));  // nothing left to move
}

}  // namespace
}  // namespace pl
