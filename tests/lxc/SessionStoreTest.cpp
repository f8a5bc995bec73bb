/*
 * Checks SessionStore against a sessions.json written into the harness's temporary data directory,
 * with the harness's in-memory keyring holding saved passwords. Most cases write the file, load it
 * into one shared store, call a store method, then compare the store's list with what the file
 * holds, both as raw JSON and as a second, fresh store reads it. The cases cover the reading rules
 * (defaults, clamping, older key names, order), the written form, damaged or unreadable files,
 * each editing call, and writes that race other threads, other stores or outside edits made to the
 * file after the load.
 */
#include "lxc/SessionStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "foundation/Common.h"
#include "foundation/Json.h"
#include "lxc/Keyring.h"
#include "tests/lxc/SecretsHarness.h"

namespace pl::lxc {
namespace {

// Helpers that write the sessions file, read it back as JSON or through another store, and list
// the copies of a damaged file that were moved aside; store_ is reused, so each load replaces what
// it held.
class SessionStoreTest : public test::SecretsTest {
 protected:
  // Loads `entries` (a JSON array text) as the sessions file.
  void LoadEntries(const std::string& entries) {
    // Wraps the entries in the root a store writes, with version as the text "1", so that only the
    // entries vary between cases.
    Write("sessions.json", "{\"version\":\"1\",\"sessions\":" + entries + "}");
    std::string error;
    // An ASSERT here ends only this helper, not the calling case, so later checks still run on a
    // store that failed to load.
    ASSERT_TRUE(store_.load(error)) << error;
  }
  Session LoadOne(const std::string& entry) {
    LoadEntries("[" + entry + "]");
    const auto all = store_.all();
    EXPECT_EQ(all.size(), 1u);
    // Falls back to a default Session when nothing loaded, so callers never index an empty list;
    // the count check above has already recorded the failure.
    return all.empty() ? Session() : all[0];
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    for (const Session& s : store_.all()) ids.push_back(s.id);
    return ids;
  }
  json::Value FileJson() {
    json::Value v;
    EXPECT_TRUE(json::Value::tryParse(Read("sessions.json"), v));
    return v;
  }
  // Another writer (an editor, another program) changes the file directly.
  void EditFile(const std::function<void(std::vector<json::Value>& sessions)>& edit) {
    // Only the sessions member is replaced, so version and any other root member survive the
    // outside edit.
    json::Value root = FileJson();
    json::Value sessions = root.get("sessions");
    edit(sessions.items);
    root.set("sessions", std::move(sessions));
    Write("sessions.json", root.dump(2));
  }
  // The sessions of the file as a fresh store reads them.
  std::vector<Session> OnDisk() {
    // A separate store shows what the file holds, apart from anything already in store_'s list.
    SessionStore fresh;
    std::string error;
    EXPECT_TRUE(fresh.load(error)) << error;
    return fresh.all();
  }
  std::vector<std::string> CorruptCopies() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      // rfind at position 0 is a starts-with test, so any suffix after "corrupt-" counts.
      if (name.rfind("sessions.json.corrupt-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  SessionStore store_;
  // Receives the message of the last failing call; cases check it right after the call that should
  // fail.
  std::string error_;
};

TEST_F(SessionStoreTest, MissingKeysTakeTheFileDefaults) {
  const Session s = LoadOne("{\"id\":\"a\"}");
  Session want;  // a record made in memory ...
  want.id = "a";
  want.fullscreen = true;  // ... differs from a file entry only in the screen
  want.screenWidth = 1920;
  want.screenHeight = 1080;
  // Equality covers every field, so any field that a missing key sets differently from Session()
  // would fail here.
  EXPECT_EQ(s, want);
}

// Each row loads one entry with a single member and reads the field back through `field`. Bias is
// held to 0..100 (150 gives 100, -5 gives 0), and 4294967346, which is 2^32 + 50, gives 100 rather
// than the 50 that a cut to 32 bits would leave. Port 0 and ports above 65535 fall back to 22,
// 3389 or 7440 as the rows show, while 65535 and the text "3391" are kept; a width of 1e12
// saturates at 2147483647, and true counts as 1.
TEST_F(SessionStoreTest, ClampsRangesAndPorts) {
  struct Row {
    const char* name;
    std::string member;
    std::function<int64_t(const Session&)> field;
    int64_t want;
  };
  const std::vector<Row> rows = {
      {"bias above", "\"streamBias\":150", [](const Session& s) { return s.streamBias; }, 100},
      {"bias below", "\"streamBias\":-5", [](const Session& s) { return s.streamBias; }, 0},
      {"bias beyond 32 bits", "\"streamBias\":4294967346", [](const Session& s) { return s.streamBias; }, 100},
      {"colour", "\"streamColor\":9", [](const Session& s) { return s.streamColor; }, 4},
      {"direction", "\"streamDirection\":3", [](const Session& s) { return s.streamDirection; }, 2},
      {"encoder", "\"streamEncoder\":4", [](const Session& s) { return s.streamEncoder; }, 3},
      {"decoder", "\"streamDecoder\":-1", [](const Session& s) { return s.streamDecoder; }, 0},
      {"codec", "\"streamCodec\":7", [](const Session& s) { return s.streamCodec; }, 3},
      {"pacing", "\"streamPacing\":3", [](const Session& s) { return s.streamPacing; }, 2},
      {"ssh port 0", "\"sshPort\":0", [](const Session& s) { return s.sshPort; }, 22},
      {"ssh port 70000", "\"sshPort\":70000", [](const Session& s) { return s.sshPort; }, 22},
      {"rdp port 70000 keeps its default", "\"rdpPort\":70000", [](const Session& s) { return s.rdpPort; }, 3389},
      {"rdp port 3390", "\"rdpPort\":3390", [](const Session& s) { return s.rdpPort; }, 3390},
      {"rdp port as text", "\"rdpPort\":\"3391\"", [](const Session& s) { return s.rdpPort; }, 3391},
      {"gate port 0", "\"gatePort\":0", [](const Session& s) { return s.gatePort; }, 7440},
      {"gate port 65536", "\"gatePort\":65536", [](const Session& s) { return s.gatePort; }, 7440},
      {"gate port 65535", "\"gatePort\":65535", [](const Session& s) { return s.gatePort; }, 65535},
      {"width beyond 32 bits", "\"screenWidth\":1e12", [](const Session& s) { return s.screenWidth; }, 2147483647},
      {"count as boolean", "\"connectCount\":true", [](const Session& s) { return s.connectCount; }, 1},
  };
  // SCOPED_TRACE tags any failure with the row's name; LoadOne rewrites the file and reloads it
  // for every row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.field(LoadOne("{\"id\":\"a\"," + row.member + "}")), row.want);
  }
}

// Protocol is matched without regard to case, and an unknown one (vnc here) becomes rdp. A number
// in a text field turns into its digits and null into an empty text. A flag takes a number such as
// 2 as on but ignores text, so "no" leaves playSound at its default of on.
TEST_F(SessionStoreTest, TextsFlagsAndProtocol) {
  struct Row {
    const char* name;
    std::string member;
    std::function<std::string(const Session&)> field;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"protocol in capitals", "\"protocol\":\"RDP\"", [](const Session& s) { return s.protocol; }, "rdp"},
      {"unknown protocol", "\"protocol\":\"vnc\"", [](const Session& s) { return s.protocol; }, "rdp"},
      {"console", "\"protocol\":\"console\"", [](const Session& s) { return s.protocol; }, "console"},
      {"stream", "\"protocol\":\"stream\"", [](const Session& s) { return s.protocol; }, "stream"},
      {"number in a text field", "\"label\":42", [](const Session& s) { return s.label; }, "42"},
      {"null text", "\"host\":null", [](const Session& s) { return s.host; }, ""},
      {"text in a flag keeps the default", "\"playSound\":\"no\"",
       [](const Session& s) { return std::string(s.playSound ? "on" : "off"); }, "on"},
      {"number in a flag", "\"redirectDrives\":2",
       [](const Session& s) { return std::string(s.redirectDrives ? "on" : "off"); }, "on"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.field(LoadOne("{\"id\":\"a\"," + row.member + "}")), row.want);
  }
}

TEST_F(SessionStoreTest, OlderKeysAreReadAndTheNewerOneWins) {
  // Only the older names are given, and each lands in its current field.
  Session s = LoadOne(
      "{\"id\":\"a\",\"fido\":false,\"width\":800,\"height\":600,\"sound\":false,\"microphone\":true,"
      "\"clipboard\":false,\"drives\":true}");
  EXPECT_FALSE(s.fidoRequired);
  EXPECT_EQ(s.screenWidth, 800);
  EXPECT_EQ(s.screenHeight, 600);
  EXPECT_FALSE(s.playSound);
  EXPECT_TRUE(s.redirectMicrophone);
  EXPECT_FALSE(s.redirectClipboard);
  EXPECT_TRUE(s.redirectDrives);

  // The newer key decides whatever its value, null included.
  s = LoadOne("{\"id\":\"a\",\"fido\":false,\"fidoRequired\":true,\"width\":800,\"screenWidth\":null}");
  EXPECT_TRUE(s.fidoRequired);
  // The null screenWidth still overrides the width of 800, and because null is not a number the
  // default 1920 stays.
  EXPECT_EQ(s.screenWidth, 1920);
}

// The line form is split like a shell line, so the quotes keep "Port 2" as one argument. On save
// the list is written back as a single line that quotes the argument containing a space; at that
// point store_ holds entry b from the second load.
TEST_F(SessionStoreTest, SshArgumentsFromAnArrayOrALine) {
  const Session a = LoadOne("{\"id\":\"a\",\"sshArgs\":[\"-o\",\"Port 2\"]}");
  const Session b = LoadOne("{\"id\":\"a\",\"sshArgs\":\"-o 'Port 2'\"}");
  EXPECT_EQ(a.sshArgs, (std::vector<std::string>{"-o", "Port 2"}));
  EXPECT_EQ(b.sshArgs, a.sshArgs);
  ASSERT_TRUE(store_.save(error_));
  EXPECT_EQ(FileJson().get("sessions").at(0).get("sshArgs").asString(), "-o 'Port 2'");
}

TEST_F(SessionStoreTest, ByteOrderMarkIsSkipped) {
  // The three leading bytes are the UTF-8 byte order mark; load has to skip them for the JSON to
  // parse.
  Write("sessions.json", "\xEF\xBB\xBF{\"sessions\":[{\"id\":\"a\",\"label\":\"L\"}]}");
  ASSERT_TRUE(store_.load(error_));
  ASSERT_EQ(store_.all().size(), 1u);
  EXPECT_EQ(store_.all()[0].label, "L");
}

// Entries sort by sortOrder, and ties keep their file order: 5, 1, 1 gives second, third, first.
// Saving renumbers them 0, 1, 2 in list order.
TEST_F(SessionStoreTest, OrderFollowsSortOrderStablyAndIsRewritten) {
  LoadEntries("[{\"id\":\"first\",\"sortOrder\":5},{\"id\":\"second\",\"sortOrder\":1},"
              "{\"id\":\"third\",\"sortOrder\":1}]");
  EXPECT_EQ(Ids(), (std::vector<std::string>{"second", "third", "first"}));
  ASSERT_TRUE(store_.save(error_));
  const json::Value sessions = FileJson().get("sessions");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sessions.at(i).get("sortOrder").asInt64(), static_cast<int64_t>(i));

  // A missing sortOrder is the index in the array, skipped entries counted.
  LoadEntries("[{\"id\":\"\"},{\"label\":\"no id\"},{\"id\":\"c\"},{\"id\":\"d\",\"sortOrder\":1}]");
  // The first two entries are skipped (an empty id and no id) yet still count, so c, third in the
  // array, gets sortOrder 2 and sorts after d with 1.
  EXPECT_EQ(Ids(), (std::vector<std::string>{"d", "c"}));
  EXPECT_EQ(store_.all()[1].sortOrder, 2);
}

TEST_F(SessionStoreTest, SessionsAsObjectMembersAreRead) {
  // With an object in place of the array, its member values are read as the entries.
  LoadEntries("{\"x\":{\"id\":\"a\"},\"y\":{\"id\":\"b\"}}");
  EXPECT_EQ(Ids(), (std::vector<std::string>{"a", "b"}));
}

// add gives the session a new id of 16 lowercase hex digits and writes the file at once, with mode
// 0600 and no call to save. The root holds version and then sessions, and each entry lists all 45
// members in the fixed order below.
TEST_F(SessionStoreTest, WritesEveryFieldInItsPlaceWithMode0600) {
  std::string error;
  ASSERT_TRUE(store_.load(error));
  Session s;
  s.label = "Office";
  s.sshArgs = {"-v"};
  const std::string id = store_.add(s, error_);
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Mode("sessions.json"), 0600);
  const json::Value file = FileJson();
  EXPECT_EQ(file.keys, (std::vector<std::string>{"version", "sessions"}));
  EXPECT_TRUE(file.get("version").isString());
  EXPECT_EQ(file.get("version").asString(), "1");
  const std::vector<std::string> order = {
      "id", "label", "host", "rdpPort", "username", "domain", "fidoRequired", "gateHost", "gatePort",
      "gateThumbprint", "autoUpdateGate", "protocol", "sshPort", "sshKey", "sshArgs", "streamBias", "streamAuto",
      "streamAudio", "streamMicrophone", "streamDirection", "streamCaptureMouse", "streamFitDisplay",
      "streamEncoder", "streamDecoder", "streamCodec", "streamColor", "streamPacing", "streamOverlay",
      "fullscreen", "useAllMonitors", "screenWidth", "screenHeight", "playSound", "redirectMicrophone",
      "redirectClipboard", "redirectDrives", "redirectPrinters", "redirectSmartcards", "notes", "createdAt",
      "lastConnectedAt", "connectCount", "sortOrder", "thumbnailUpdatedAt", "gatePlatform"};
  EXPECT_EQ(file.get("sessions").at(0).keys, order);

  // What was written reads back as the same record.
  Session stored;
  ASSERT_TRUE(store_.get(id, stored));
  // add stamps createdAt with the current time; the 5 seconds of slack allow for a slow run.
  EXPECT_GE(stored.createdAt, UnixNow() - 5);
  SessionStore again;
  ASSERT_TRUE(again.load(error));
  ASSERT_EQ(again.all().size(), 1u);
  // A second store that reads the file must get a record equal in every field to the one add kept
  // in memory.
  EXPECT_EQ(again.all()[0], stored);
}

TEST_F(SessionStoreTest, ACorruptFileSurvivesTheNextChange) {
  // The text stops inside the first entry, so it cannot parse.
  const std::string damaged = "{\"sessions\": [ {\"id\": \"precious\"";  // cut short
  Write("sessions.json", damaged);
  // load reports the damage with the file's path, keeps an empty list and leaves the file
  // untouched.
  EXPECT_FALSE(store_.load(error_));
  EXPECT_EQ(error_, Path("sessions.json") + " is corrupt");
  EXPECT_TRUE(store_.all().empty());
  EXPECT_EQ(Read("sessions.json"), damaged);  // loading leaves it alone

  // The first change after a failed load moves the damaged file aside, unchanged, under a
  // sessions.json.corrupt- name, and writes a new file that holds only the added session.
  ASSERT_FALSE(store_.add(Session(), error_).empty()) << error_;
  const auto copies = CorruptCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(Read(copies[0]), damaged);
  EXPECT_EQ(FileJson().get("sessions").size(), 1u);

  // Only once: the next change does not move the good file aside.
  ASSERT_FALSE(store_.add(Session(), error_).empty());
  // The new file parses, so the second add writes over it in place and the count of copies stays
  // at 1.
  EXPECT_EQ(CorruptCopies().size(), 1u);
}

TEST_F(SessionStoreTest, AnUnreadableFileIsAnEmptyListAndIsKept) {
  // A directory with the file's name exists but cannot be read as a file; unlike a damaged file,
  // load then succeeds with an empty list.
  std::filesystem::create_directory(Path("sessions.json"));  // exists, but no file to read
  // The nested directory keeps it non-empty, so finding inside under the copy's name shows that
  // the directory was moved aside with its contents.
  std::filesystem::create_directory(Path("sessions.json/inside"));
  ASSERT_TRUE(store_.load(error_));
  EXPECT_TRUE(store_.all().empty());
  ASSERT_FALSE(store_.add(Session(), error_).empty()) << error_;
  const auto copies = CorruptCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(Path(copies[0]) + "/inside"));
}

TEST_F(SessionStoreTest, MoveStaysWithinItsKind) {
  // Console sessions form one kind, and rdp and stream sessions the other. A move only trades
  // places within a kind, and the slots of the other kind stay where they are. The rows run in
  // turn, each starting from the order the row before it left.
  LoadEntries("[{\"id\":\"A\",\"protocol\":\"rdp\"},{\"id\":\"B\",\"protocol\":\"console\"},"
              "{\"id\":\"C\",\"protocol\":\"stream\"},{\"id\":\"D\",\"protocol\":\"console\"}]");
  struct Row {
    const char* name;
    std::string id;
    int step;
    std::vector<std::string> want;
    bool rewritten;
  } rows[] = {
      {"stream up passes a console", "C", -1, {"C", "B", "A", "D"}, true},
      {"and back down", "C", 0, {"A", "B", "C", "D"}, true},
      {"console down passes a stream", "B", 1, {"A", "D", "C", "B"}, true},
      {"console back up", "B", -5, {"A", "B", "C", "D"}, true},
      {"first up", "A", -1, {"A", "B", "C", "D"}, false},
      {"last console down", "D", 1, {"A", "B", "C", "D"}, false},
      {"last rdp-like down", "C", 1, {"A", "B", "C", "D"}, false},
  };
  // In the first row C moves one step up and trades with A across the console B, giving C, B, A,
  // D. In the next row a step of 0 moves C back down, and a step of -5 on B stops at the first
  // console slot. A move past either end of its kind leaves the order unchanged and the file
  // unwritten, yet still returns true.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = Read("sessions.json");
    EXPECT_TRUE(store_.move(row.id, row.step, error_));
    EXPECT_EQ(Ids(), row.want);
    // Comparing the whole file text shows whether the move wrote at all.
    EXPECT_EQ(Read("sessions.json") != before, row.rewritten);
    std::vector<std::string> file;
    for (const Session& s : OnDisk()) file.push_back(s.id);
    EXPECT_EQ(file, row.want);
  }
  // An unknown id fails with a message instead of being ignored.
  EXPECT_FALSE(store_.move("nobody", 1, error_));
  EXPECT_EQ(error_, "no such session");
}

TEST_F(SessionStoreTest, DuplicateGoesRightAfterItsSource) {
  // b carries counters, a stamp and a creation time, so the copy can be seen to drop them; a and c
  // show where the copy lands.
  LoadEntries("[{\"id\":\"a\"},{\"id\":\"b\",\"label\":\"B\",\"host\":\"h\",\"connectCount\":9,"
              "\"lastConnectedAt\":100,\"thumbnailUpdatedAt\":200,\"createdAt\":1},{\"id\":\"c\"}]");
  ASSERT_TRUE(keyring::raw::Store("b", "B", "pw"));
  // The copy gets a new 16-digit id and goes to index 2, right after b and before c. It keeps b's
  // other fields such as host, has connectCount, lastConnectedAt and thumbnailUpdatedAt set to 0,
  // and has createdAt set to now.
  const std::string id = store_.duplicate("b", "B copy", error_);
  ASSERT_EQ(id.size(), 16u);
  const auto all = store_.all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].id, id);
  EXPECT_EQ(all[2].label, "B copy");
  EXPECT_EQ(all[2].host, "h");
  EXPECT_EQ(all[2].connectCount, 0);
  EXPECT_EQ(all[2].lastConnectedAt, 0);
  EXPECT_EQ(all[2].thumbnailUpdatedAt, 0);
  EXPECT_GE(all[2].createdAt, UnixNow() - 5);
  EXPECT_EQ(all[3].id, "c");
  std::string pw;
  EXPECT_FALSE(keyring::raw::Lookup(id, pw));  // the password is not copied
  // An unknown source gives an empty id.
  EXPECT_EQ(store_.duplicate("nobody", "x", error_), "");
  EXPECT_EQ(error_, "no such session");
}

TEST_F(SessionStoreTest, RemoveDeletesTheKeyringItem) {
  LoadEntries("[{\"id\":\"a\"},{\"id\":\"b\"}]");
  ASSERT_TRUE(keyring::raw::Store("a", "A", "pw"));
  // remove also deletes the session's keyring item, stored under its id, and writes the file; a
  // second remove of the same id fails.
  ASSERT_TRUE(store_.remove("a", error_));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"b"}));
  std::string pw;
  EXPECT_FALSE(keyring::raw::Lookup("a", pw));
  EXPECT_EQ(FileJson().get("sessions").size(), 1u);
  EXPECT_FALSE(store_.remove("a", error_));
  EXPECT_EQ(error_, "no such session");
}

TEST_F(SessionStoreTest, UpdateReplacesTheWholeRecord) {
  LoadEntries("[{\"id\":\"a\",\"label\":\"A\",\"notes\":\"n\"}]");
  Session s;
  s.id = "a";
  s.host = "new";
  // update stores the record passed in as a whole, so the label and notes left empty in `s` are
  // cleared rather than kept from the file.
  ASSERT_TRUE(store_.update(s, error_));
  Session got;
  ASSERT_TRUE(store_.get("a", got));
  EXPECT_EQ(got.host, "new");
  EXPECT_EQ(got.label, "");
  EXPECT_EQ(got.notes, "");
  s.id = "zz";
  EXPECT_FALSE(store_.update(s, error_));
  EXPECT_EQ(error_, "no such session");
  got.label = "untouched";
  // get leaves its output untouched when the id is unknown.
  EXPECT_FALSE(store_.get("zz", got));
  EXPECT_EQ(got.label, "untouched");
}

TEST_F(SessionStoreTest, ModifyKeepsTheIdAndUnknownIdsRunNothing) {
  LoadEntries("[{\"id\":\"a\"}]");
  // modify keeps the callback's other changes but puts the original id back, so the session is
  // still found as a.
  ASSERT_TRUE(store_.modify("a", [](Session& s) { s.id = "b"; s.gatePlatform = "linux"; }, error_));
  Session got;
  ASSERT_TRUE(store_.get("a", got));
  EXPECT_EQ(got.gatePlatform, "linux");
  bool ran = false;
  // For an unknown id the callback never runs and the call fails.
  EXPECT_FALSE(store_.modify("zz", [&](Session&) { ran = true; }, error_));
  EXPECT_FALSE(ran);
  EXPECT_EQ(error_, "no such session");
}

TEST_F(SessionStoreTest, TwoThreadsChangingOneSessionLoseNeitherChange) {
  // Both threads change session a 200 times, one through modify and one through markConnected;
  // neither may write over the other's work.
  LoadEntries("[{\"id\":\"a\"}]");
  constexpr int kRounds = 200;
  std::thread platform([&] {
    std::string error;
    for (int i = 0; i < kRounds; ++i) store_.modify("a", [&](Session& s) { s.gatePlatform = std::to_string(i); }, error);
  });
  std::thread counter([&] {
    for (int i = 0; i < kRounds; ++i) store_.markConnected("a");
  });
  platform.join();
  counter.join();
  Session got;
  ASSERT_TRUE(store_.get("a", got));
  // A count of 200 shows that no increment was lost; "199" is the platform thread's last value,
  // because its rounds run in order.
  EXPECT_EQ(got.connectCount, kRounds);
  EXPECT_EQ(got.gatePlatform, std::to_string(kRounds - 1));
  SessionStore again;
  ASSERT_TRUE(again.load(error_));
  // The count must also have reached the file, not only the list in memory.
  EXPECT_EQ(again.all()[0].connectCount, kRounds);
}

TEST_F(SessionStoreTest, MarkConnectedCountsAndStamps) {
  // markConnected adds one to connectCount, here 4 to 5, and stamps lastConnectedAt with the
  // current time; an unknown id gives false.
  LoadEntries("[{\"id\":\"a\",\"connectCount\":4}]");
  EXPECT_TRUE(store_.markConnected("a"));
  Session got;
  ASSERT_TRUE(store_.get("a", got));
  EXPECT_EQ(got.connectCount, 5);
  EXPECT_GE(got.lastConnectedAt, UnixNow() - 5);
  EXPECT_FALSE(store_.markConnected("zz"));
}

TEST_F(SessionStoreTest, FindByIdLabelPrefixOrHost) {
  // i1's label starts with "Office" and i2's label is exactly "Office"; i4 has an empty label and
  // the host "shared".
  LoadEntries("[{\"id\":\"i1\",\"label\":\"Office PC\",\"host\":\"h1\"},{\"id\":\"i2\",\"label\":\"Office\","
              "\"host\":\"h2\"},{\"id\":\"i3\",\"label\":\"Home\",\"host\":\"h3\"},{\"id\":\"i4\",\"label\":\"\","
              "\"host\":\"shared\"}]");
  struct Row {
    const char* name;
    std::string text;
    std::string want;  // empty: not found
  } rows[] = {
      {"whole label beats an earlier prefix", "Office", "i2"},
      {"prefix of two labels", "Off", ""},
      {"prefix of one label", "Ho", "i3"},
      {"id", "i3", "i3"},
      {"host", "shared", "i4"},
      {"empty text matches an empty label", "", "i4"},
      {"nothing", "zzz", ""},
      {"case matters", "home", ""},
  };
  // A whole-label match wins over a prefix match found earlier. A prefix only counts when a single
  // label has it, so "Off" matches nothing. An id or a host also matches, and the empty text finds
  // i4 through its empty label.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Session out;
    EXPECT_EQ(store_.find(row.text, out), !row.want.empty());
    if (!row.want.empty()) {
      EXPECT_EQ(out.id, row.want);
    }
  }
}

TEST_F(SessionStoreTest, AFailedWriteKeepsTheChangeAndSaysWhy) {
  LoadEntries("[{\"id\":\"a\"}]");
  // A directory where the temporary file must go makes the write fail.
  std::filesystem::create_directory(Path("sessions.json.tmp"));
  // The nested directory keeps it non-empty, so every write of sessions.json through it fails.
  std::filesystem::create_directory(Path("sessions.json.tmp/x"));
  // The count change stays in memory even though writing it failed.
  EXPECT_FALSE(store_.markConnected("a"));
  // Kept in the list until the file is read again, by the next change.
  Session got;
  ASSERT_TRUE(store_.get("a", got));
  EXPECT_EQ(got.connectCount, 1);
  // The failing add names sessions.json in its error, not the temporary file, and its new session
  // also stays in the list, making two in all.
  EXPECT_EQ(store_.add(Session(), error_), "");
  EXPECT_EQ(error_.rfind("cannot write " + Path("sessions.json") + ": ", 0), 0u) << error_;
  EXPECT_EQ(store_.all().size(), 2u);
}

// Between this store's load and each of its writes, another writer changes
// the file; the write keeps that change unless it means to undo it.
TEST_F(SessionStoreTest, EveryWriteKeepsWhatAnotherWriterPutInTheFile) {
  using List = std::vector<Session>;
  // Returns a pointer to the session with `id`, or null when there is none.
  auto find = [](const List& list, const std::string& id) -> const Session* {
    const auto it = std::find_if(list.begin(), list.end(), [&](const Session& s) { return s.id == id; });
    return it == list.end() ? nullptr : &*it;
  };
  // Returns the JSON entry with `id`; when none exists it records a failure and returns the first
  // entry, so the edit still has a target.
  auto entry = [](std::vector<json::Value>& sessions, const std::string& id) -> json::Value& {
    for (json::Value& e : sessions) {
      if (e.get("id").asString() == id) return e;
    }
    ADD_FAILURE() << "no entry " << id;
    return sessions.front();
  };
  // One outside edit, made to the file after the load, with a check that it survived and the
  // number of sessions it adds.
  struct Other {
    const char* name;
    std::function<void(std::vector<json::Value>&)> edit;
    std::function<bool(const List&)> kept;
    int added;  // sessions it adds (negative: removes)
  };
  // The edits touch A, the length of the list, and C; "deletes C" erases index 2, which holds C in
  // the list loaded for every case.
  const std::vector<Other> others = {
      {"renames A", [&](auto& s) { entry(s, "A").set("label", "A (renamed)"); },
       [&](const List& l) { return find(l, "A") && find(l, "A")->label == "A (renamed)"; }, 0},
      {"adds N", [](auto& s) {
         // N has only an id and a label, so reading it depends on the defaults for missing keys.
         json::Value n = json::Value::Object();
         n.set("id", "N");
         n.set("label", "New");
         s.push_back(std::move(n));
       },
       [&](const List& l) { return find(l, "N") && find(l, "N")->label == "New"; }, 1},
      {"deletes C", [](auto& s) { s.erase(s.begin() + 2); }, [&](const List& l) { return !find(l, "C"); }, -1},
      {"changes A's note", [&](auto& s) { entry(s, "A").set("notes", "by hand"); },
       [&](const List& l) { return find(l, "A") && find(l, "A")->notes == "by hand"; }, 0},
  };
  // One write through the store, a check of its result on disk, the number of sessions it adds,
  // and the outside edits it may overwrite.
  struct Change {
    const char* name;
    // The write; `newId` receives the id of a session it makes.
    std::function<bool(SessionStore&, std::string& newId, std::string& error)> run;
    std::function<bool(const List&, const std::string& newId)> done;
    int added;
    std::set<std::string> undoes;  // the other writer's changes it means to replace
  };
  // Turns an edit of one Session into a modify of A.
  auto field = [](std::function<void(Session&)> change) {
    return [change](SessionStore& store, std::string&, std::string& error) { return store.modify("A", change, error); };
  };
  // Builds a check that runs on A in the file's list and fails when A is missing.
  auto onA = [&find](std::function<bool(const Session&)> test) {
    return [&find, test](const List& l, const std::string&) {
      const Session* s = find(l, "A");
      return s && test(*s);
    };
  };
  // A starts with connectCount 7 and thumbnailUpdatedAt 99, so "connection" expects 8 and both
  // picture rows make a real change. Only "rename" may drop the outside rename, and only "remove"
  // may drop the outside edits of A.
  const std::vector<Change> changes = {
      {"picture time", field([](Session& s) { s.thumbnailUpdatedAt = 1234; }),
       onA([](const Session& s) { return s.thumbnailUpdatedAt == 1234; }), 0, {}},
      {"picture cleared", field([](Session& s) { s.thumbnailUpdatedAt = 0; }),
       onA([](const Session& s) { return s.thumbnailUpdatedAt == 0; }), 0, {}},
      {"gate platform", field([](Session& s) { s.gatePlatform = "linux"; }),
       onA([](const Session& s) { return s.gatePlatform == "linux"; }), 0, {}},
      {"thumbprint", field([](Session& s) { s.gateThumbprint = "ab12"; }),
       onA([](const Session& s) { return s.gateThumbprint == "ab12"; }), 0, {}},
      {"connection", [](SessionStore& store, std::string&, std::string&) { return store.markConnected("A"); },
       onA([](const Session& s) { return s.connectCount == 8; }), 0, {}},
      {"rename", field([](Session& s) { s.label = "A mine"; }),
       onA([](const Session& s) { return s.label == "A mine"; }), 0, {"renames A"}},
      {"edit", field([](Session& s) { s.host = "new.example"; }),
       onA([](const Session& s) { return s.host == "new.example"; }), 0, {}},
      {"add",
       [](SessionStore& store, std::string& id, std::string& error) {
         Session s;
         s.label = "Added";
         // add reports failure as an empty id.
         id = store.add(s, error);
         return !id.empty();
       },
       [&](const List& l, const std::string& id) { return find(l, id) && l.back().id == id; }, 1, {}},
      {"duplicate",
       [](SessionStore& store, std::string& id, std::string& error) {
         id = store.duplicate("A", "A copy", error);
         return !id.empty();
       },
       [&](const List& l, const std::string& id) {
         // The copy must sit right after A, wherever A ends up, and share A's host.
         for (size_t i = 0; i + 1 < l.size(); ++i) {
           if (l[i].id == "A") return l[i + 1].id == id && l[i + 1].label == "A copy" && l[i + 1].host == l[i].host;
         }
         return false;
       },
       1, {}},
      {"move", [](SessionStore& store, std::string&, std::string& error) { return store.move("A", 1, error); },
       [](const List& l, const std::string&) { return l.size() >= 2 && l[0].id == "B" && l[1].id == "A"; }, 0, {}},
      {"remove", [](SessionStore& store, std::string&, std::string& error) { return store.remove("A", error); },
       [&](const List& l, const std::string&) { return !find(l, "A"); }, -1, {"renames A", "changes A's note"}},
      {"save", [](SessionStore& store, std::string&, std::string& error) { return store.save(error); },
       [this](const List&, const std::string&) {
         // In this store's form: every member of every entry written.
         const json::Value sessions = FileJson().get("sessions");
         // Every entry, including those added from outside, must be written in full (45 members),
         // with sortOrder renumbered to its index.
         for (size_t i = 0; i < sessions.size(); ++i) {
           if (sessions.at(i).get("sortOrder").asInt64(-1) != static_cast<int64_t>(i)) return false;
           if (sessions.at(i).keys.size() != 45) return false;
         }
         // An empty list would pass the loop, so at least one entry is required.
         return sessions.size() > 0;
       },
       0, {}},
  };
  // 12 writes against 4 outside edits make 48 cases, each starting from a fresh file.
  for (const Change& change : changes) {
    for (const Other& other : others) {
      SCOPED_TRACE(std::string(change.name) + " after another writer " + other.name);
      LoadEntries("[{\"id\":\"A\",\"label\":\"A\",\"host\":\"a.example\",\"connectCount\":7,"
                  "\"thumbnailUpdatedAt\":99},"
                  "{\"id\":\"B\",\"label\":\"B\"},{\"id\":\"C\",\"label\":\"C\"}]");
      // The edit lands after the load, so store_'s list is out of date when the write runs.
      EditFile(other.edit);
      std::string newId;
      ASSERT_TRUE(change.run(store_, newId, error_)) << error_;
      const List file = OnDisk();
      EXPECT_TRUE(change.done(file, newId));
      // A write that is meant to replace an outside edit is not required to keep it.
      if (change.undoes.count(other.name) == 0) {
        EXPECT_TRUE(other.kept(file));
      }
      EXPECT_TRUE(find(file, "B")) << "an untouched session was lost";
      // The sizes add up; for example "add" after "deletes C" leaves 3 - 1 + 1 = 3 sessions.
      EXPECT_EQ(file.size(), static_cast<size_t>(3 + other.added + change.added));
      // The list in memory is what was written.
      EXPECT_EQ(store_.all(), file);
    }
  }
}

// Stores of two instances (two windows, two programs) writing at once: the
// file lock keeps each read-change-write whole.
TEST_F(SessionStoreTest, TwoStoresWritingAtOnceLoseNothing) {
  LoadEntries("[{\"id\":\"a\"}]");
  // A second store loaded from the same file acts as another program writing it.
  SessionStore second;
  ASSERT_TRUE(second.load(error_)) << error_;
  constexpr int kRounds = 100;
  std::thread adding([&] {
    std::string error;
    Session s;
    for (int i = 0; i < kRounds; ++i) EXPECT_FALSE(store_.add(s, error).empty()) << error;
  });
  std::thread counting([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(second.markConnected("a"));
  });
  adding.join();
  counting.join();
  const std::vector<Session> file = OnDisk();
  // 100 added sessions plus a make 101; adds append, so a stays first and holds all 100 counts.
  ASSERT_EQ(file.size(), static_cast<size_t>(kRounds + 1));
  EXPECT_EQ(file[0].id, "a");
  EXPECT_EQ(file[0].connectCount, kRounds);
}

// What a change finds on disk decides: a damaged file is moved aside and the
// list last read written in its place; a deleted file has no sessions left.
TEST_F(SessionStoreTest, AChangeFollowsTheFileItFinds) {
  LoadEntries("[{\"id\":\"a\",\"label\":\"A\"},{\"id\":\"b\"}]");
  const std::string damaged = "{\"sessions\": [";
  // The file is damaged after the load, while store_ still holds a and b.
  Write("sessions.json", damaged);
  // Instead of failing, the change moves the damaged file aside and writes the list last read: a
  // with its new count, and b.
  ASSERT_TRUE(store_.markConnected("a"));
  const auto copies = CorruptCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(Read(copies[0]), damaged);
  std::vector<Session> file = OnDisk();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0].label, "A");
  EXPECT_EQ(file[0].connectCount, 1);

  std::filesystem::remove(Path("sessions.json"));
  // With the file gone, the change finds no sessions: the id is unknown, the list empties and no
  // file is created.
  EXPECT_FALSE(store_.modify("a", [](Session& s) { s.label = "gone"; }, error_));
  EXPECT_EQ(error_, "no such session");
  EXPECT_TRUE(store_.all().empty());
  EXPECT_FALSE(Exists("sessions.json"));
  // The next add then starts a new file that holds just its own session.
  EXPECT_FALSE(store_.add(Session(), error_).empty()) << error_;
  EXPECT_EQ(OnDisk().size(), 1u);
}

}  // namespace
}  // namespace pl::lxc
