// The keyring's secret layer over the in-memory backend: sealing under a
// password lock, the locked flag and its per-thread scope.
#include "lxc/Keyring.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/Base64.h"
#include "lxc/MasterKey.h"
#include "tests/lxc/SecretsHarness.h"

namespace pl::lxc {
namespace {

using test::Bytes;

// Builds on SecretsTest, whose lock file and in-memory keyring_ each test reads and changes.
class KeyringTest : public test::SecretsTest {
 protected:
  // Sets a password lock whose master key is `master_`.
  void SetPasswordLock() { ASSERT_TRUE(Lock().save(test::PasswordRecord("pass", master_))); }

  const Bytes master_ = RandomBytes(32);
};

TEST_F(KeyringTest, WithoutALockSecretsAreStoredAsGiven) {
  // Built with an explicit length so the NUL is kept; storing and reading back must not change any
  // byte.
  const std::string secret("p\xFF\x00w\x80", 5);  // not UTF-8, with a NUL
  ASSERT_TRUE(keyring::Store("s1", "Office", secret));
  EXPECT_FALSE(keyring::Locked());
  std::string raw;
  pl::SecretString out;
  ASSERT_TRUE(keyring::raw::Lookup("s1", raw));
  EXPECT_EQ(raw, secret);
  ASSERT_TRUE(keyring::Lookup("s1", out));
  EXPECT_EQ(out.view(), secret);
  // The label is kept beside the secret, under the same account.
  EXPECT_EQ(keyring_.label("s1"), "Office");
}

TEST_F(KeyringTest, UnderAnOpenPasswordLockSecretsAreSealed) {
  SetPasswordLock();
  // With the lock's own master key in memory, Store seals the value instead of writing it plain.
  MasterKey::set(master_);
  ASSERT_TRUE(keyring::Store("s1", "Office", "hunter2"));
  std::string raw, out;
  ASSERT_TRUE(keyring::raw::Lookup("s1", raw));
  EXPECT_TRUE(MasterKey::isSealed(raw));
  // Opening with account "s1" succeeds, so the sealed text is tied to the account it was stored
  // under.
  ASSERT_TRUE(MasterKey::open(master_, raw, "s1", out));
  EXPECT_EQ(out, "hunter2");
  pl::SecretString looked;
  ASSERT_TRUE(keyring::Lookup("s1", looked));
  EXPECT_EQ(looked.view(), "hunter2");
  EXPECT_FALSE(keyring::Locked());
}

TEST_F(KeyringTest, AClosedOrForeignKeyIsRefusedAndTheItemKept) {
  // Written before any lock exists, so a plain value is already there for the refused Store to
  // keep.
  ASSERT_TRUE(keyring::raw::Store("s1", "Office", "old value"));
  SetPasswordLock();
  struct Row {
    const char* name;
    Bytes key;
  } rows[] = {{"no key in memory", {}}, {"another key", RandomBytes(32)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty key stands for no key in memory; a random key does not match the lock's master key.
    MasterKey::set(row.key);
    EXPECT_FALSE(keyring::Store("s1", "Office", "new value"));
    EXPECT_TRUE(keyring::Locked());
    std::string raw;
    ASSERT_TRUE(keyring::raw::Lookup("s1", raw));
    EXPECT_EQ(raw, "old value");
  }
}

TEST_F(KeyringTest, ADamagedLockFileRefusesToStorePlain) {
  // The record names the password method but nothing else; Store refuses rather than falling back
  // to plain text, and size 0 shows nothing was written.
  Write("applock.json", "{\"method\":\"password\"}");
  EXPECT_FALSE(keyring::Store("s1", "Office", "secret"));
  EXPECT_TRUE(keyring::Locked());
  EXPECT_EQ(keyring_.size(), 0u);
}

TEST_F(KeyringTest, LookupTellsALockedValueFromAMissingOne) {
  SetPasswordLock();
  MasterKey::set(master_);
  ASSERT_TRUE(keyring::Store("s1", "Office", "secret"));
  std::string sealed;
  ASSERT_TRUE(keyring::raw::Lookup("s1", sealed));
  // The sealed text is bound to "s1", so reading it as "s2" cannot open it and is reported as
  // locked.
  ASSERT_TRUE(keyring::raw::Store("s2", "Copy", sealed));  // the same sealed text under another account
  ASSERT_TRUE(keyring::raw::Store("legacy", "Old", "plain from before the lock"));

  struct Row {
    const char* name;
    std::string account;
    bool keyInMemory;
    bool found;
    bool locked;
    std::string value;
  } rows[] = {
      {"sealed, key in memory", "s1", true, true, false, "secret"},
      {"sealed, no key", "s1", false, false, true, ""},
      {"sealed for another account", "s2", true, false, true, ""},
      {"no item", "nothing", true, false, false, ""},
      {"plain item under the lock", "legacy", false, true, false, "plain from before the lock"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty Bytes clears the key in memory.
    MasterKey::set(row.keyInMemory ? master_ : Bytes());
    // Preset so that each row shows Lookup leaves the output alone when it finds nothing.
    pl::SecretString out("untouched");
    EXPECT_EQ(keyring::Lookup(row.account, out), row.found);
    EXPECT_EQ(keyring::Locked(), row.locked);
    EXPECT_EQ(out.view(), row.found ? row.value : "untouched");
  }
}

TEST_F(KeyringTest, TheLockedFlagBelongsToItsThread) {
  SetPasswordLock();
  EXPECT_FALSE(keyring::Store("s1", "Office", "secret"));
  ASSERT_TRUE(keyring::Locked());
  bool otherThread = true;
  // Read on a fresh thread, which has made no call, so it sees false while this thread still sees
  // true.
  std::thread([&] { otherThread = keyring::Locked(); }).join();
  EXPECT_FALSE(otherThread);
  EXPECT_TRUE(keyring::Locked());
  // The next call on this thread clears it.
  pl::SecretString out;
  // Any later call resets the flag, even a lookup that finds no item.
  EXPECT_FALSE(keyring::Lookup("missing", out));
  EXPECT_FALSE(keyring::Locked());
}

TEST_F(KeyringTest, ASecondStoreReplacesTheItem) {
  ASSERT_TRUE(keyring::Store("s1", "First", "one"));
  ASSERT_TRUE(keyring::Store("s1", "Second", "two"));
  EXPECT_EQ(keyring_.size(), 1u);
  pl::SecretString out;
  ASSERT_TRUE(keyring::Lookup("s1", out));
  EXPECT_EQ(out.view(), "two");
  EXPECT_EQ(keyring_.label("s1"), "Second");
  keyring::Clear("s1");
  EXPECT_FALSE(keyring::Lookup("s1", out));
  // A second clear has no item to remove; it must simply not fail.
  keyring::Clear("s1");  // clearing nothing is fine
}

TEST_F(KeyringTest, AFailedStoreLeavesTheOldSecret) {
  ASSERT_TRUE(keyring::Store("s1", "Office", "old"));
  // With the backend's stores failing, Store returns false without setting the locked flag, and
  // the old value survives.
  keyring_.failStores(1, 1);
  EXPECT_FALSE(keyring::Store("s1", "Office", "new"));
  EXPECT_FALSE(keyring::Locked());  // refused by the keyring, not by the lock
  pl::SecretString out;
  ASSERT_TRUE(keyring::Lookup("s1", out));
  EXPECT_EQ(out.view(), "old");
}

// The raw layer tells a missing item from one it could not read; the
// secret layer answers "not found" for both, never "locked".
TEST_F(KeyringTest, AMissingItemIsNotAnUnreadableOne) {
  ASSERT_TRUE(keyring::raw::Store("s1", "Office", "pw"));
  struct Row {
    const char* name;
    const char* account;
    bool failing;
    keyring::Outcome want;
  } rows[] = {
      {"there", "s1", false, keyring::Outcome::kFound},
      {"missing", "s2", false, keyring::Outcome::kNoItem},
      {"there but the call fails", "s1", true, keyring::Outcome::kCannotRead},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // `failing` chooses whether lookups on the backend fail for this row.
    keyring_.failLookups(1, row.failing ? 3 : 0);
    std::string data = "untouched", why;
    // Read reports one of three outcomes and fills `why` only for kCannotRead.
    EXPECT_EQ(keyring::raw::Read(row.account, data, &why), row.want);
    const bool found = row.want == keyring::Outcome::kFound;
    EXPECT_EQ(data, found ? "pw" : "untouched");
    EXPECT_EQ(why.empty(), row.want != keyring::Outcome::kCannotRead) << why;
    std::string stored;
    // Both lookup layers fold kNoItem and kCannotRead into false.
    EXPECT_EQ(keyring::raw::Lookup(row.account, stored), found);
    pl::SecretString secret;
    EXPECT_EQ(keyring::Lookup(row.account, secret), found);
    EXPECT_FALSE(keyring::Locked());
  }
}

TEST_F(KeyringTest, AvailabilityComesFromTheBackend) {
  std::string why;
  EXPECT_TRUE(keyring::Available(&why));
  // Without a reachable backend, Available gives false, fills `why`, and also works with no `why`
  // given; Store then fails without setting the locked flag.
  keyring_.setReachable(false);
  EXPECT_FALSE(keyring::Available(&why));
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(keyring::Available());
  EXPECT_FALSE(keyring::Store("s1", "Office", "x"));
  EXPECT_FALSE(keyring::Locked());
}

// The same against the in-memory keyring, under ThreadSanitizer too.
TEST_F(KeyringTest, AStoreDuringALockChangeEndsUnderTheNewKey) { StoreDuringALockChange(); }

}  // namespace
}  // namespace pl::lxc
