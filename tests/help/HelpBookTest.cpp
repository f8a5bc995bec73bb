/*
 * Tests the client book kept as JSON in tessant.json under the directory named by
 * PELLORA_CONFIG_DIR. After a load, each change rewrites the whole file, created with mode 0600
 * through a .tmp file that is gone afterwards. A file that cannot be parsed is set aside as a
 * tessant.json.corrupt- copy, and the next change writes a fresh file. The tests cover stored
 * layout and key order, renumbered positions, nine-digit codes, visit cleanup and its cap, and the
 * update-or-create rule of save. They also cover refused unknown ids, failed writes that keep the
 * change in memory, and changes from several threads landing together.
 */
#include "help/HelpBook.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Common.h"
#include "foundation/Json.h"
#include "tests/foundation/TestUtil.h"

namespace {

using pl::clientui::HelpBook;
using pl::json::Value;
namespace fs = std::filesystem;

// An empty id leaves the key out, which save treats as a new client. notes is derived from the
// name so a test can see it change.
Value Record(const std::string& id, const std::string& name, const std::string& code) {
  Value r = Value::Object();
  if (!id.empty()) r.set("id", id);
  r.set("name", name);
  r.set("code", code);
  r.set("notes", "n-" + name);
  return r;
}

std::vector<std::string> Names(const Value& list) {
  std::vector<std::string> out;
  for (const Value& c : list.items) out.push_back(c.get("name").asString());
  return out;
}

class HelpBookTest : public pl::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The book finds its file through this variable, so each test gets its own directory.
    ASSERT_EQ(::setenv("PELLORA_CONFIG_DIR", dir_.c_str(), 1), 0);
    file_ = Path("tessant.json");
  }

  void WriteBook(const std::string& text) {
    std::ofstream(file_, std::ios::binary) << text;
  }

  // The file as JSON; fails the test when it is not.
  Value StoredFile() {
    Value root;
    EXPECT_TRUE(Value::tryParse(pl::test::Slurp(file_), root)) << pl::test::Slurp(file_);
    return root;
  }

  // Files set aside as corrupt, by name.
  std::vector<fs::path> Corrupt() {
    std::vector<fs::path> out;
    // rfind at position 0 matches the prefix, so every set-aside copy is found whatever its
    // suffix.
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind("tessant.json.corrupt-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  // An empty returned id is how save reports failure, so that fails the calling test.
  std::string AddClient(HelpBook& book, const std::string& name, const std::string& code = "123456789") {
    std::string error;
    const std::string id = book.save(Record("", name, code), error);
    EXPECT_FALSE(id.empty()) << error;
    return id;
  }

  std::string file_;
};

TEST_F(HelpBookTest, MissingFileIsEmptyAndTheFirstChangeWritesAPrivateFile) {
  HelpBook book;
  std::string error;
  ASSERT_TRUE(book.load(error)) << error;
  EXPECT_EQ(book.count(), 0u);
  // Loading a missing file is no error and writes nothing.
  EXPECT_FALSE(fs::exists(file_));

  const std::string id = AddClient(book, "Ann");
  EXPECT_EQ(id.size(), 16u);
  // Ids are 16 lowercase hex characters.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file_ + ".tmp"));

  // Layout: "version" as a string first, two-space indentation, record keys
  // in their fixed order.
  const std::string text = pl::test::Slurp(file_);
  // rfind at position 0 checks that the text starts with exactly this prefix.
  EXPECT_EQ(text.rfind("{\n  \"version\": \"1\",\n  \"clients\": [", 0), 0u) << text;
  const Value root = StoredFile();
  ASSERT_EQ(root.get("clients").size(), 1u);
  const Value& client = root.get("clients").at(0);
  EXPECT_EQ(client.keys, (std::vector<std::string>{"id", "name", "code", "notes", "createdAt", "sortOrder", "visits"}));
  EXPECT_EQ(client.get("id").asString(), id);
  EXPECT_EQ(client.get("code").asString(), "123456789");
  // createdAt is in Unix seconds, with a 5-second margin for slow runs.
  EXPECT_NEAR(static_cast<double>(client.get("createdAt").asInt64()), static_cast<double>(pl::UnixNow()), 5.0);
  EXPECT_TRUE(client.get("visits").isArray());
}

TEST_F(HelpBookTest, SavedBookLoadsBackUnchanged) {
  Value before;
  {
    HelpBook book;
    std::string error;
    ASSERT_TRUE(book.load(error));
    AddClient(book, "Ann");
    const std::string bob = AddClient(book, "Bob", "987654321");
    AddClient(book, "Cy");
    Value visit = Value::Object();
    visit.set("start", 1700000000);
    visit.set("seconds", 61);
    // The code is given with spaces and must come back as digits only after the reload.
    visit.set("code", "987 654 321");
    visit.set("end", "closed");
    ASSERT_TRUE(book.addVisit(bob, visit, error)) << error;
    // before is taken while the first book still exists, so the second load has only the file to
    // go on.
    before = book.list();
  }
  HelpBook again;
  std::string error;
  ASSERT_TRUE(again.load(error)) << error;
  EXPECT_EQ(again.list(), before);
  EXPECT_EQ(Names(again.list()), (std::vector<std::string>{"Ann", "Bob", "Cy"}));
  const Value list = again.list();
  const Value& visit = list.at(1).get("visits").at(0);
  EXPECT_EQ(visit.get("code").asString(), "987654321");
  EXPECT_EQ(visit.get("seconds").asInt64(), 61);
}

TEST_F(HelpBookTest, LoadTable) {
  // Records without an id, or with an empty one, are dropped. The rest sort by sortOrder with ties
  // in file order. D has no sortOrder, so it takes its index as position and ends after A at 0 and
  // B and C at 1.
  const char* kClients = R"("clients":[{"id":"b","name":"B","sortOrder":1},{"name":"no id"},{"id":"","name":"empty id"},)"
                         R"({"id":"a","name":"A","sortOrder":0},{"id":"c","name":"C","sortOrder":1},{"id":"d","name":"D"}])";
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    std::vector<std::string> names;
  };
  const std::vector<Row> rows = {
      {"ordered, id-less dropped, stable for equal positions, index as default position",
       std::string("{\"version\":\"1\",") + kClients + "}", true, {"A", "B", "C", "D"}},
      {"byte-order mark", std::string("\xEF\xBB\xBF{") + kClients + "}", true, {"A", "B", "C", "D"}},
      {"version not checked", R"({"version":7,"clients":[{"id":"x","name":"X"}]})", true, {"X"}},
      {"clients not an array", R"({"clients":{"id":"x"}})", true, {}},
      {"array root", R"([{"id":"x","name":"X"}])", false, {}},
      {"not JSON", "{\"clients\":[", false, {}},
      {"empty file", "", false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteBook(row.text);
    // Removes copies set aside by earlier rows, so each row counts only its own.
    for (const auto& p : Corrupt()) fs::remove(p);
    HelpBook book;
    std::string error;
    EXPECT_EQ(book.load(error), row.ok);
    EXPECT_EQ(Names(book.list()), row.names);
    if (row.ok) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(Corrupt().empty());
    } else {
      // A failed load names the file and leaves exactly one copy aside.
      EXPECT_EQ(error, file_ + " is corrupt");
      EXPECT_EQ(Corrupt().size(), 1u);
    }
  }
}

TEST_F(HelpBookTest, PositionsAreRenumberedByTheNextSave) {
  WriteBook(R"({"clients":[{"id":"b","name":"B","sortOrder":40},{"id":"a","name":"A","sortOrder":-3},)"
            R"({"id":"c","name":"C","sortOrder":40,"code":"12-34"}]})");
  HelpBook book;
  std::string error;
  ASSERT_TRUE(book.load(error)) << error;
  ASSERT_EQ(Names(book.list()), (std::vector<std::string>{"A", "B", "C"}));
  // Moving C up one puts it before B. The save then rewrites every sortOrder to 0, 1, 2 by list
  // position.
  ASSERT_TRUE(book.move("c", -1, error)) << error;
  const Value clients = StoredFile().get("clients");
  ASSERT_EQ(Names(clients), (std::vector<std::string>{"A", "C", "B"}));
  for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(clients.at(i).get("sortOrder").asInt64(-1), int64_t(i));
  // The stored "12-34" loses its dash on rewrite, even though it is not nine digits.
  EXPECT_EQ(clients.at(1).get("code").asString(), "1234");
}

TEST_F(HelpBookTest, CodesAreKeptAsNineDigits) {
  struct Row {
    const char* code;
    const char* stored;  // nullptr: refused
  };
  // Every non-digit is dropped first, so "abc1234d56789" becomes nine digits. Exactly nine must
  // remain, so 8 or 10 digits and an empty code are refused.
  const Row rows[] = {
      {"123456789", "123456789"}, {"123-456-789", "123456789"}, {"123 456 789", "123456789"},
      {"abc1234d56789", "123456789"}, {"12345678", nullptr}, {"12345678a", nullptr},
      {"1234567890", nullptr}, {"", nullptr},
  };
  HelpBook book;
  std::string error;
  ASSERT_TRUE(book.load(error));
  const std::string id = AddClient(book, "Ann", "111111111");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    std::string saveError, codeError;
    const std::string added = book.save(Record("", "X", row.code), saveError);
    const bool set = book.setCode(id, row.code, codeError);
    Value stored;
    ASSERT_TRUE(book.get(id, stored));
    if (row.stored) {
      ASSERT_FALSE(added.empty()) << saveError;
      Value created;
      ASSERT_TRUE(book.get(added, created));
      EXPECT_EQ(created.get("code").asString(), row.stored);
      EXPECT_TRUE(set) << codeError;
      EXPECT_EQ(stored.get("code").asString(), row.stored);
      // Removing the extra client means every row starts with only Ann.
      ASSERT_TRUE(book.remove(added, saveError));
    } else {
      EXPECT_EQ(added, "");
      EXPECT_EQ(saveError, "the code must be nine digits");
      EXPECT_FALSE(set);
      EXPECT_EQ(codeError, "the code must be nine digits");
    }
  }
  std::string error2;
  // The code is checked before the id.
  EXPECT_FALSE(book.setCode("nobody", "1", error2));
  EXPECT_EQ(error2, "the code must be nine digits");
  EXPECT_FALSE(book.setCode("nobody", "987654321", error2));
  EXPECT_EQ(error2, "no such client");
}

TEST_F(HelpBookTest, SaveUpdatesOrCreates) {
  HelpBook book;
  std::string error;
  ASSERT_TRUE(book.load(error));
  const std::string id = AddClient(book, "Ann");
  Value visit = Value::Object();
  visit.set("start", 5);
  ASSERT_TRUE(book.addVisit(id, visit, error)) << error;
  Value before;
  ASSERT_TRUE(book.get(id, before));

  // Known id: name, code and notes change; the rest stays.
  Value update = Record(id, "Anna", "222-333-444");
  // createdAt and visits offered in an update must be ignored.
  update.set("createdAt", 1);
  update.set("visits", Value::Array());
  ASSERT_EQ(book.save(update, error), id) << error;
  Value after;
  ASSERT_TRUE(book.get(id, after));
  EXPECT_EQ(after.get("name").asString(), "Anna");
  EXPECT_EQ(after.get("code").asString(), "222333444");
  EXPECT_EQ(after.get("notes").asString(), "n-Anna");
  EXPECT_EQ(after.get("createdAt"), before.get("createdAt"));
  EXPECT_EQ(after.get("visits").size(), 1u);

  // Unknown id: a new client; the given id, creation time and visits are dropped.
  Value foreign = Record("0123456789abcdef", "Bob", "555666777");
  foreign.set("createdAt", 1);
  foreign.set("visits", before.get("visits"));
  const std::string bob = book.save(foreign, error);
  ASSERT_FALSE(bob.empty()) << error;
  EXPECT_NE(bob, "0123456789abcdef");
  EXPECT_NE(bob, id);
  Value created;
  ASSERT_TRUE(book.get(bob, created));
  EXPECT_GT(created.get("createdAt").asInt64(), 1);
  EXPECT_EQ(created.get("visits").size(), 0u);
  // The offered id is not used for the new client.
  EXPECT_FALSE(book.get("0123456789abcdef", created));
  EXPECT_EQ(book.count(), 2u);
}

TEST_F(HelpBookTest, MoveRemoveAndUnknownIds) {
  HelpBook book;
  std::string error;
  ASSERT_TRUE(book.load(error));
  const std::string a = AddClient(book, "A"), b = AddClient(book, "B"), c = AddClient(book, "C");
  struct Row {
    const char* name;
    std::string id;
    int step;
    std::vector<std::string> order;
    bool writes;
  };
  // A negative step moves up and a positive step moves down, both clamped at the ends, while 0
  // moves to the end. A move that changes nothing writes nothing.
  const std::vector<Row> rows = {
      {"first up", a, -1, {"A", "B", "C"}, false},
      {"last down", c, 0, {"A", "B", "C"}, false},
      {"middle up", b, -5, {"B", "A", "C"}, true},
      {"first down", b, 1, {"A", "B", "C"}, true},
      {"to the end", b, 0, {"A", "C", "B"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(file_);  // a write shows as the file coming back
    EXPECT_TRUE(book.move(row.id, row.step, error)) << error;
    EXPECT_EQ(Names(book.list()), row.order);
    EXPECT_EQ(fs::exists(file_), row.writes);
    if (row.writes) {
      EXPECT_EQ(Names(StoredFile().get("clients")), row.order);
    }
  }

  fs::remove(file_);
  // An empty id and an unknown id are refused alike by move, remove and addVisit.
  for (const char* id : {"", "nobody"}) {
    SCOPED_TRACE(id);
    error.clear();
    EXPECT_FALSE(book.move(id, 1, error));
    EXPECT_EQ(error, "no such client");
    error.clear();
    EXPECT_FALSE(book.remove(id, error));
    EXPECT_EQ(error, "no such client");
    error.clear();
    EXPECT_FALSE(book.addVisit(id, Value::Object(), error));
    EXPECT_EQ(error, "no such client");
  }
  // None of the refusals wrote the file.
  EXPECT_FALSE(fs::exists(file_));

  ASSERT_TRUE(book.remove(c, error)) << error;
  EXPECT_EQ(Names(book.list()), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Names(StoredFile().get("clients")), (std::vector<std::string>{"A", "B"}));
}

TEST_F(HelpBookTest, VisitsAreNormalisedAndCapped) {
  HelpBook book;
  std::string error;
  ASSERT_TRUE(book.load(error));
  const std::string id = AddClient(book, "Ann");
  // One visit over the cap, so the oldest must be dropped.
  const size_t total = HelpBook::kMaxVisits + 1;
  for (size_t i = 0; i < total; ++i) {
    Value visit = Value::Object();
    visit.set("start", static_cast<int64_t>(i));
    // seconds given as the text "12" becomes the number 12, and a negative value becomes 0.
    visit.set("seconds", i == total - 1 ? Value(-30) : Value("12"));
    visit.set("code", "1-2");
    visit.set("end", 3);
    visit.set("extra", true);
    ASSERT_TRUE(book.addVisit(id, visit, error)) << error;
  }
  Value client;
  ASSERT_TRUE(book.get(id, client));
  const Value& visits = client.get("visits");
  ASSERT_EQ(visits.size(), HelpBook::kMaxVisits);
  EXPECT_EQ(visits.at(0).get("start").asInt64(), 1);  // the very first was dropped
  EXPECT_EQ(visits.at(HelpBook::kMaxVisits - 1).get("start").asInt64(), int64_t(total - 1));
  const Value& last = visits.at(HelpBook::kMaxVisits - 1);
  // Only the four known keys survive, in fixed order: "extra" is dropped, the code keeps only
  // digits, and end becomes a string.
  EXPECT_EQ(last.keys, (std::vector<std::string>{"start", "seconds", "code", "end"}));
  EXPECT_EQ(last.get("seconds"), Value(0));
  EXPECT_EQ(visits.at(0).get("seconds"), Value(12));
  EXPECT_EQ(last.get("code"), Value("12"));
  EXPECT_EQ(last.get("end"), Value("3"));
  EXPECT_EQ(StoredFile().get("clients").at(0).get("visits"), visits);
}

TEST_F(HelpBookTest, CorruptFileSurvivesTheNextChange) {
  const std::string broken = R"({"clients":[{"id":"x","name":"lost?"},)";
  WriteBook(broken);
  HelpBook book;
  std::string error;
  EXPECT_FALSE(book.load(error));
  EXPECT_EQ(error, file_ + " is corrupt");
  const auto aside = Corrupt();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(pl::test::Slurp(aside[0].string()), broken);

  // The first change after a failed load writes a fresh file and leaves the set-aside copy
  // untouched.
  AddClient(book, "New");
  EXPECT_EQ(Names(StoredFile().get("clients")), (std::vector<std::string>{"New"}));
  ASSERT_EQ(Corrupt().size(), 1u);
  EXPECT_EQ(pl::test::Slurp(aside[0].string()), broken);

  // A second corrupt file in the same second keeps the first copy too.
  WriteBook("garbage");
  HelpBook again;
  EXPECT_FALSE(again.load(error));
  EXPECT_EQ(Corrupt().size(), 2u);
  EXPECT_EQ(pl::test::Slurp(aside[0].string()), broken);
}

TEST_F(HelpBookTest, UnreadableFileIsSetAsideAndTheBookStartsEmpty) {
  fs::create_directory(file_);  // exists, cannot be read as a file
  std::ofstream(file_ + "/inside") << "keep";
  HelpBook book;
  std::string error;
  // Unlike corrupt text, an unreadable path still loads as success, with an empty book.
  EXPECT_TRUE(book.load(error)) << error;
  EXPECT_EQ(book.count(), 0u);
  const auto aside = Corrupt();
  ASSERT_EQ(aside.size(), 1u);
  // The directory was moved aside whole, contents included.
  EXPECT_EQ(pl::test::Slurp((aside[0] / "inside").string()), "keep");
  AddClient(book, "New");
  EXPECT_EQ(Names(StoredFile().get("clients")), (std::vector<std::string>{"New"}));
}

TEST_F(HelpBookTest, FailedWriteKeepsTheChangeInMemoryAndTheOldFile) {
  HelpBook book;
  std::string error;
  ASSERT_TRUE(book.load(error));
  const std::string id = AddClient(book, "Ann");
  const std::string old = pl::test::Slurp(file_);
  fs::create_directory(file_ + ".tmp");  // blocks the temporary file
  EXPECT_TRUE(book.save(Record("", "Bob", "123456789"), error).empty());
  // The message names the file and adds a reason after the colon.
  EXPECT_EQ(error.rfind("cannot write " + file_ + ": ", 0), 0u) << error;
  EXPECT_GT(error.size(), ("cannot write " + file_ + ": ").size());
  // The new client stays in memory, while the file still holds only Ann.
  EXPECT_EQ(book.count(), 2u);
  EXPECT_EQ(pl::test::Slurp(file_), old);
}

TEST_F(HelpBookTest, WithoutLoadNothingIsWritten) {
  HelpBook book;
  std::string error;
  EXPECT_TRUE(book.save(Record("", "Ann", "123456789"), error).empty());
  // Without a load the path is empty, so the error names an empty path and nothing is created in
  // the working directory either.
  EXPECT_EQ(error.rfind("cannot write : ", 0), 0u) << error;
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(fs::exists("tessant.json"));
  EXPECT_FALSE(fs::exists(".tmp"));
}

TEST_F(HelpBookTest, ChangesFromSeveralThreadsAllLand) {
  HelpBook book;
  std::string error;
  ASSERT_TRUE(book.load(error));
  const std::string shared = AddClient(book, "Shared");
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread adds clients, logs a visit on the shared client and moves it up and down, all on
    // the same book at once.
    threads.emplace_back([&book, &shared, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string e;
        EXPECT_FALSE(book.save(Record("", "t" + std::to_string(t) + "-" + std::to_string(i), "123456789"), e).empty())
            << e;
        Value visit = Value::Object();
        visit.set("start", t * 100 + i);
        EXPECT_TRUE(book.addVisit(shared, visit, e)) << e;
        EXPECT_TRUE(book.move(shared, i % 2 == 0 ? 1 : -1, e)) << e;
        EXPECT_GE(book.list().size(), 1u);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Every save must land: 1 + 4 × 10 = 41 clients, with 40 visits on the shared one.
  EXPECT_EQ(book.count(), 1u + kThreads * kEach);
  Value client;
  ASSERT_TRUE(book.get(shared, client));
  EXPECT_EQ(client.get("visits").size(), size_t(kThreads * kEach));
  HelpBook again;
  ASSERT_TRUE(again.load(error)) << error;
  // A fresh load must match memory, so the final file holds every change.
  EXPECT_EQ(again.list(), book.list());
}

}  // namespace
