// The reset of the entry lock and the inventory of saved secrets.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/Json.h"
#include "lxc/AppLock.h"
#include "lxc/Keyring.h"
#include "lxc/MasterKey.h"
#include "tests/lxc/SecretsHarness.h"

namespace pl::lxc {
namespace {

class AppLockResetTest : public test::SecretsTest {
 protected:
  // Collects only the account names of SavedEntries, in the order it returns them, so table rows
  // can compare against a plain vector.
  std::vector<std::string> Accounts() {
    std::vector<std::string> out;
    for (const AppLock::Entry& e : AppLock::SavedEntries(dir_)) out.push_back(e.account);
    return out;
  }
  // A parse failure is recorded as a non-fatal test failure, and whatever `v` holds is still
  // returned, so later checks report on it instead of aborting.
  json::Value ConsoleJson() {
    json::Value v;
    EXPECT_TRUE(json::Value::tryParse(Read("console.json"), v));
    return v;
  }
  void SaveEverything() {
    // The sessions mix usable and unusable rows: an empty id and a missing id are expected to be
    // skipped, and s2 has an empty label but a host, which the inventory falls back to.
    Write("sessions.json", "{\"sessions\":[{\"id\":\"s1\",\"label\":\"One\"},{\"id\":\"\",\"label\":\"skipped\"},"
                           "{\"label\":\"no id\"},{\"id\":\"s2\",\"label\":\"\",\"host\":\"two.example\"}]}");
    // The vault has one entry without an id, expected to be skipped; the assistant carries a key
    // and hasKey, which the reset must clear while keeping theme and model.
    Write("console.json",
          "{\"theme\":\"dark\",\"vault\":[{\"id\":\"v1\",\"title\":\"Router\"},{\"title\":\"no id\"}],"
          "\"assistant\":{\"model\":\"m\",\"key\":\"sk-secret\",\"hasKey\":true}}");
    // Present only so the reset test can check that it is removed.
    Write("console-chats.json", "[]");
    // Five keyring items, each stored with its account as label: the four the inventory lists,
    // plus account-token, which no file lists and which the reset must leave alone.
    for (const char* account : {"s1", "s2", "console-v1", "console-assistant-key", "account-token"}) {
      ASSERT_TRUE(keyring::raw::Store(account, account, "secret"));
    }
  }
};

TEST_F(AppLockResetTest, TheInventoryListsSessionsVaultAndAssistantKey) {
  SaveEverything();
  const auto entries = AppLock::SavedEntries(dir_);
  // Four entries: s1 and s2 from sessions.json (the empty-id and missing-id rows dropped),
  // console-v1 from the one vault entry with an id, and the assistant key.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].account, "s1");
  EXPECT_EQ(entries[0].label, "One");
  EXPECT_EQ(entries[1].account, "s2");
  // s2's label is empty, so the host stands in as its label.
  EXPECT_EQ(entries[1].label, "two.example");
  EXPECT_EQ(entries[2].account, "console-v1");
  EXPECT_EQ(entries[2].label, "Pellora console: Router");
  EXPECT_EQ(entries[3].account, "console-assistant-key");
  EXPECT_EQ(entries[3].label, "Pellora console: assistant API key");
}

// Each row names the two file contents and the accounts expected; an empty string means the file
// does not exist at all, not that it is empty.
TEST_F(AppLockResetTest, FilesThatDoNotReadContributeNothing) {
  struct Row {
    const char* name;
    std::string sessions, console;
    std::vector<std::string> want;
  } rows[] = {
      {"no files", "", "", {}},
      {"damaged files", "{", "[1]", {}},
      {"console without a vault", "", "{}", {"console-assistant-key"}},
      {"sessions not an array", "{\"sessions\":{\"id\":\"x\"}}", "", {}},
      {"byte-order marks", "\xEF\xBB\xBF{\"sessions\":[{\"id\":\"a\"}]}", "\xEF\xBB\xBF{\"vault\":5}",
       {"a", "console-assistant-key"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both files are removed before each row so that a file from the previous row cannot leak into
    // this one.
    std::filesystem::remove(Path("sessions.json"));
    std::filesystem::remove(Path("console.json"));
    if (!row.sessions.empty()) Write("sessions.json", row.sessions);
    if (!row.console.empty()) Write("console.json", row.console);
    EXPECT_EQ(Accounts(), row.want);
  }
}

TEST_F(AppLockResetTest, ResetWipesEverythingTheLockGuarded) {
  SaveEverything();
  // Saving a password record creates applock.json, which the reset must delete.
  ASSERT_TRUE(Lock().save(test::PasswordRecord("pass", RandomBytes(32))));
  // Kept byte for byte to show that the reset leaves sessions.json untouched.
  const std::string sessions = Read("sessions.json");
  std::string error;
  // Starts true so the check below shows that the reset actually writes false.
  bool unreachable = true;
  ASSERT_TRUE(Lock().resetAndWipe(&error, &unreachable)) << error;
  EXPECT_FALSE(unreachable);
  EXPECT_FALSE(Exists("applock.json"));
  EXPECT_FALSE(Exists("console-chats.json"));
  EXPECT_EQ(Read("sessions.json"), sessions);  // the sessions themselves stay
  std::string value;
  for (const char* account : {"s1", "s2", "console-v1", "console-assistant-key"}) {
    EXPECT_FALSE(keyring::raw::Lookup(account, value)) << account;
  }
  EXPECT_TRUE(keyring::raw::Lookup("account-token", value));  // not guarded by the lock
  const json::Value console = ConsoleJson();
  EXPECT_EQ(console.get("theme").asString(), "dark");
  EXPECT_TRUE(console.get("vault").isArray());
  EXPECT_EQ(console.get("vault").size(), 0u);
  EXPECT_FALSE(console.get("assistant").has("key"));
  // asBool(true) defaults to true, so a missing or non-boolean hasKey would fail the check that
  // follows.
  EXPECT_EQ(console.get("assistant").get("hasKey").isBool(), true);
  EXPECT_FALSE(console.get("assistant").get("hasKey").asBool(true));
  EXPECT_EQ(console.get("assistant").get("model").asString(), "m");
  EXPECT_EQ(Mode("console.json"), 0600);

  // Safe to repeat, with nothing left to do.
  EXPECT_TRUE(Lock().resetAndWipe(&error, &unreachable));
  EXPECT_FALSE(Exists("applock.json"));
}

// sessions.json lost and written anew, console.json gone: the search still
// finds the sealed secrets they listed and removes them; plain items stay.
TEST_F(AppLockResetTest, SealedItemsTheInventoryNoLongerListsAreRemovedToo) {
  SaveEverything();
  const test::Bytes master = RandomBytes(32);
  ASSERT_TRUE(Lock().save(test::PasswordRecord("pass", master)));
  // Reseals the stored secrets under `master`; these are the sealed items the later wipe finds
  // even though no file lists them.
  ASSERT_EQ(Lock().resealSecrets({}, master, nullptr), AppLock::kResealDone);
  // The new sessions.json lists only s9, which has no keyring item, and console.json is gone.
  Write("sessions.json", "{\"sessions\":[{\"id\":\"s9\",\"label\":\"New\"}]}");
  std::filesystem::remove(Path("console.json"));
  std::string error;
  bool left = true;
  ASSERT_TRUE(Lock().resetAndWipe(&error, &left)) << error;
  EXPECT_FALSE(left);
  std::string value;
  // Only account-token is left: s1, s2, console-v1 and the assistant key were removed even though
  // no inventory listed them.
  EXPECT_EQ(keyring_.size(), 1u);
  EXPECT_TRUE(keyring::raw::Lookup("account-token", value));

  // An unlisted item that cannot be read may be sealed: it stays, and the
  // reset says that something may have been left.
  std::string sealed;
  ASSERT_TRUE(MasterKey::seal(master, "pw", "s1", sealed));
  ASSERT_TRUE(keyring::raw::Store("s1", "One", sealed));
  // Lookups are made to fail during this reset, so the new s1 item cannot be read and checked; the
  // call after the reset turns the failures off again.
  keyring_.failLookups(1, 100);
  ASSERT_TRUE(Lock().resetAndWipe(&error, &left)) << error;
  keyring_.failLookups(0, -1);
  EXPECT_TRUE(left);
  EXPECT_TRUE(keyring::raw::Lookup("s1", value));
}

TEST_F(AppLockResetTest, ConsoleFilesAreChangedOnlyAsFarAsNeeded) {
  struct Row {
    const char* name;
    std::string console;
    std::string want;  // compact JSON after the reset; empty: file untouched
  } rows[] = {
      {"no assistant", "{\"a\":1}", "{\"a\":1,\"vault\":[]}"},
      {"assistant not an object", "{\"assistant\":\"x\",\"vault\":[1]}", "{\"assistant\":\"x\",\"vault\":[]}"},
      {"not an object", "[\"vault\"]", ""},
      {"damaged", "{\"vault\":", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Write("console.json", row.console);
    std::string error;
    // A null pointer for the unreachable flag is accepted.
    ASSERT_TRUE(Lock().resetAndWipe(&error, nullptr)) << error;
    if (row.want.empty()) {
      EXPECT_EQ(Read("console.json"), row.console);
    } else {
      // dump() is compact and keeps key order, so the added "vault" follows the existing keys.
      EXPECT_EQ(ConsoleJson().dump(), row.want);
    }
  }
}

TEST_F(AppLockResetTest, ADamagedLockFileIsRemovedToo) {
  Write("applock.json", "not json at all");
  // A lock file that is not JSON reads as damaged before the reset.
  ASSERT_TRUE(Lock().info().damaged);
  std::string error;
  bool unreachable = true;
  EXPECT_TRUE(Lock().resetAndWipe(&error, &unreachable));
  EXPECT_FALSE(unreachable);  // nothing was listed
  EXPECT_FALSE(Exists("applock.json"));
  EXPECT_FALSE(Lock().info().damaged);
}

TEST_F(AppLockResetTest, AnUnreachableKeyringIsReported) {
  Write("sessions.json", "{\"sessions\":[{\"id\":\"s1\",\"label\":\"One\"}]}");
  Write("console.json", "{\"vault\":[{\"id\":\"v\"}]}");
  ASSERT_TRUE(keyring::raw::Store("s1", "One", "secret"));
  ASSERT_TRUE(Lock().save(test::PasswordRecord("pass", RandomBytes(32))));
  // With the keyring unreachable, the file steps must still run while the reset reports what it
  // could not do.
  keyring_.setReachable(false);
  std::string error;
  // Starts false so the check below shows that the reset sets it.
  bool unreachable = false;
  EXPECT_TRUE(Lock().resetAndWipe(&error, &unreachable));
  EXPECT_TRUE(unreachable);
  EXPECT_FALSE(Exists("applock.json"));
  EXPECT_EQ(ConsoleJson().get("vault").size(), 0u);
  keyring_.setReachable(true);
  std::string value;
  EXPECT_TRUE(keyring::raw::Lookup("s1", value));  // it stays: the keyring could not be reached

  // With nothing listed the keyring may still hold items of sessions that
  // the inventory lost: an unreachable keyring is reported all the same.
  std::filesystem::remove(Path("sessions.json"));
  std::filesystem::remove(Path("console.json"));
  keyring_.setReachable(false);
  EXPECT_TRUE(Lock().resetAndWipe(&error, &unreachable));
  EXPECT_TRUE(unreachable);
}

TEST_F(AppLockResetTest, StepsThatFailSayWhich) {
  // A directory in place of the console's temporary file: it cannot be written.
  Write("console.json", "{}");
  // A non-empty directory at the temporary path means console.json cannot be written through its
  // temporary file.
  std::filesystem::create_directories(Path("console.json.tmp/x"));
  ASSERT_TRUE(Lock().save(test::PasswordRecord("pass", RandomBytes(32))));
  std::string error;
  EXPECT_FALSE(Lock().resetAndWipe(&error, nullptr));
  EXPECT_EQ(error, "console.json cannot be written");
  // The lock file survives a failed console step, so it is removed only after that step succeeds.
  EXPECT_TRUE(Exists("applock.json"));
  std::filesystem::remove_all(Path("console.json.tmp"));

  // console.json is writable again, but a non-empty directory now blocks removal of the chat file.
  std::filesystem::create_directories(Path("console-chats.json/x"));
  EXPECT_FALSE(Lock().resetAndWipe(&error, nullptr));
  EXPECT_EQ(error, "console-chats.json cannot be removed");
  EXPECT_TRUE(Exists("applock.json"));
  std::filesystem::remove_all(Path("console-chats.json"));

  // With both obstacles gone, the same reset succeeds and the lock file is finally removed.
  EXPECT_TRUE(Lock().resetAndWipe(&error, nullptr)) << error;
  EXPECT_FALSE(Exists("applock.json"));
}

}  // namespace
}  // namespace pl::lxc
