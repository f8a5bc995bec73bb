// The password lock: setting, changing, checking with its growing wait,
// taking it off, and resealing the saved secrets with every failure undone.
// Records use 1000 rounds and an injected clock; one test runs the real
// round count.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "foundation/Json.h"
#include "lxc/AppLock.h"
#include "lxc/Keyring.h"
#include "lxc/MasterKey.h"
#include "tests/lxc/SecretsHarness.h"

namespace pl::lxc {
namespace {

using test::Bytes;

class AppLockPasswordTest : public test::SecretsTest {
 protected:
  ino_t Inode(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat(Path(name).c_str(), &st), 0);
    return st.st_ino;
  }
  AppLock::Record Stored() {
    AppLock::Record r;
    bool damaged = true;
    EXPECT_TRUE(Lock().load(r, damaged));
    return r;
  }
  // A key lock's file (its key is never asked for here).
  void WriteKeyLock() {
    Write("applock.json", "{\"v\":2,\"method\":\"key\",\"credentialId\":\"AQ\","
                          "\"publicKey\":\"{\\\"alg\\\":-7,\\\"kty\\\":\\\"EC2\\\",\\\"crv\\\":1,"
                          "\\\"x\\\":\\\"AQ\\\",\\\"y\\\":\\\"Ag\\\"}\",\"label\":\"k\"}");
  }
  Bytes SetLock(const std::string& password) {
    Bytes key;
    std::string error;
    EXPECT_TRUE(Lock().setPassword(password, {}, key, &error)) << error;
    return key;
  }
};

TEST_F(AppLockPasswordTest, PasswordLengthCountsCodePoints) {
  struct Row {
    const char* name;
    std::string text;
    size_t want;
  } rows[] = {
      {"ascii", "abcd", 4},
      {"empty", "", 0},
      {"two-byte letters", "\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3", 4},
      {"four-byte emoji", "\xF0\x9F\x94\x91", 1},
      {"stray continuation bytes", "\x80\x80", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PasswordLength(row.text), row.want);
  }
  Bytes key;
  std::string error;
  // Three code points, six bytes: too short.
  EXPECT_FALSE(Lock().setPassword("\xD0\xB0\xD0\xB1\xD0\xB2", {}, key, &error));
  EXPECT_EQ(error, "the password is too short");
  EXPECT_FALSE(Exists("applock.json"));
  EXPECT_TRUE(Lock().setPassword("\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3", {}, key, &error)) << error;
}

TEST_F(AppLockPasswordTest, ANewLockSealsEverySavedSecret) {
  SaveThreeSessions();
  const Bytes key = SetLock("correct horse");
  ASSERT_EQ(key.size(), 32u);
  EXPECT_TRUE(Lock().keyMatches(key));
  EXPECT_EQ(Mode("applock.json"), 0600);
  const AppLock::Record r = Stored();
  EXPECT_EQ(r.method, AppLock::kPassword);
  EXPECT_EQ(r.iterations, 1000u);
  EXPECT_EQ(r.salt.size(), 16u);
  EXPECT_EQ(r.failed, 0);
  for (const auto& [id, raw] : RawValues()) EXPECT_TRUE(MasterKey::isSealed(raw)) << id;
  ExpectReadableWith(key);
  EXPECT_EQ(keyring_.label("s2"), "two.example");

  Bytes out;
  int wait = -1;
  EXPECT_EQ(Lock().checkPassword("correct horse", wait, &out), AppLock::kOpened);
  EXPECT_EQ(out, key);
}

TEST_F(AppLockPasswordTest, SettingOverAnExistingLockNeedsItsKey) {
  const Bytes key = SetLock("first pass");
  Bytes out;
  std::string error;
  EXPECT_FALSE(Lock().setPassword("second pass", {}, out, &error));
  EXPECT_EQ(error, "the lock already has a master key");
  EXPECT_FALSE(Lock().setPassword("second pass", RandomBytes(32), out, &error));
  EXPECT_EQ(error, "this is not the lock's master key");
  int wait = 0;
  EXPECT_EQ(Lock().checkPassword("first pass", wait, nullptr), AppLock::kOpened);
}

TEST_F(AppLockPasswordTest, ChangingThePasswordKeepsTheKeyAndTheSecrets) {
  SaveThreeSessions();
  const Bytes key = SetLock("first pass");
  // Some wrong answers to be cleared by the new record.
  int wait = 0;
  for (int i = 0; i < 3; ++i) Lock().checkPassword("wrong", wait, nullptr);
  ASSERT_EQ(Stored().failed, 3);
  const auto before = RawValues();
  const int storesBefore = keyring_.stores();

  Bytes again;
  std::string error;
  ASSERT_TRUE(Lock().setPassword("second pass", key, again, &error)) << error;
  EXPECT_EQ(again, key);
  EXPECT_EQ(RawValues(), before);  // nothing resealed
  EXPECT_EQ(keyring_.stores(), storesBefore);
  EXPECT_EQ(Stored().failed, 0);
  EXPECT_EQ(Lock().checkPassword("first pass", wait, nullptr), AppLock::kWrongPassword);
  Bytes out;
  EXPECT_EQ(Lock().checkPassword("second pass", wait, &out), AppLock::kOpened);
  EXPECT_EQ(out, key);
}

TEST_F(AppLockPasswordTest, APasswordReplacesAKeyLock) {
  AppLock::Record keyLock;
  keyLock.method = AppLock::kKey;
  keyLock.credentialId = {1};
  keyLock.publicKey = "{\"alg\":-7,\"kty\":\"EC2\",\"crv\":1,\"x\":\"AQ\",\"y\":\"Ag\"}";
  ASSERT_TRUE(Lock().save(keyLock));
  ASSERT_EQ(Lock().info().kind, AppLock::kKey);
  SetLock("new pass");
  EXPECT_EQ(Lock().info().kind, AppLock::kPassword);
}

// Sealing three secrets takes three keyring writes. Whichever of them
// fails, the writes before it are put back, every secret is as it was and
// the lock file is what it was before (no file, or the key lock).
TEST_F(AppLockPasswordTest, AFailedWriteDuringTheResealUndoesEverything) {
  for (const bool overKeyLock : {false, true}) {
    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE((overKeyLock ? "over a key lock, write " : "no lock, write ") + std::to_string(n));
      Lock().removeFile();
      SaveThreeSessions();
      std::string keyLockText;
      if (overKeyLock) {
        WriteKeyLock();
        keyLockText = Read("applock.json");
        ASSERT_EQ(Lock().info().kind, AppLock::kKey);
      }
      const auto before = RawValues();
      keyring_.failStores(n, n);
      Bytes key;
      std::string error;
      EXPECT_FALSE(Lock().setPassword("correct horse", {}, key, &error));
      EXPECT_EQ(error, "the keyring did not take a secret");
      EXPECT_TRUE(key.empty());
      EXPECT_EQ(RawValues(), before);
      EXPECT_EQ(keyring_.stores(), n + (n - 1));  // n tries, then n-1 restores
      if (overKeyLock) {
        EXPECT_EQ(Read("applock.json"), keyLockText);
      } else {
        EXPECT_FALSE(Exists("applock.json"));
      }
      keyring_.failStores(0, -1);
    }
  }
}

// When the restores fail too, the lock stays (its key can open everything
// already sealed, and the rest is still plain) and the text says why.
TEST_F(AppLockPasswordTest, ARestoreThatFailsKeepsTheNewLockAndEverySecretReadable) {
  SaveThreeSessions();
  keyring_.failStores(2, 100);
  Bytes key;
  std::string error;
  EXPECT_TRUE(Lock().setPassword("correct horse", {}, key, &error));
  EXPECT_EQ(error, "the keyring did not take a secret");
  ASSERT_EQ(key.size(), 32u);
  keyring_.failStores(0, -1);
  ExpectReadableWith(key);
  EXPECT_EQ(Lock().resealSecrets({}, key, &error), AppLock::kResealDone);
  for (const auto& [id, raw] : RawValues()) EXPECT_TRUE(MasterKey::isSealed(raw)) << id;
}

// The fault that lost secrets: a lookup that cannot read while the item is
// there, as a Secret Service call that times out. Taking the lock off must
// refuse, not skip the secret and drop the only key that opens it.
TEST_F(AppLockPasswordTest, ASecretThatCannotBeReadKeepsTheLock) {
  SaveThreeSessions();
  const Bytes key = SetLock("correct horse");
  const std::string lockFile = Read("applock.json");
  const auto sealed = RawValues();
  keyring_.failLookups(2, 2);
  std::string error;
  EXPECT_FALSE(Lock().remove(key, &error));
  EXPECT_EQ(error, "the keyring could not read a secret: the call timed out");
  EXPECT_EQ(Read("applock.json"), lockFile);
  EXPECT_EQ(RawValues(), sealed);
}

// A store that says yes and keeps the old value: only reading back shows it.
TEST_F(AppLockPasswordTest, ASecretThatDoesNotReadBackAsWrittenIsARefusal) {
  class ForgetfulKeyring : public keyring::MemoryKeyring {
   public:
    bool store(const std::string& account, const std::string& label, const std::string& data) override {
      if (forget == account) return true;
      return MemoryKeyring::store(account, label, data);
    }
    std::string forget;
  } forgetful;
  keyring::SetBackend(&forgetful);
  SaveThreeSessions();
  const Bytes key = SetLock("correct horse");
  const auto sealed = RawValues();
  forgetful.forget = "s2";
  std::string error;
  EXPECT_FALSE(Lock().remove(key, &error));
  EXPECT_EQ(error, "a secret did not read back as written");
  EXPECT_TRUE(Lock().keyMatches(key));
  EXPECT_EQ(RawValues(), sealed);  // s1 and s3 put back under the key

  // Setting a lock over plain secrets: undone, and no lock is left.
  forgetful.forget.clear();
  ASSERT_TRUE(Lock().remove(key, &error)) << error;
  forgetful.forget = "s3";
  Bytes fresh;
  EXPECT_FALSE(Lock().setPassword("another pass", {}, fresh, &error));
  EXPECT_EQ(error, "a secret did not read back as written");
  EXPECT_FALSE(Exists("applock.json"));
  ExpectReadableWith({});
}

// A store that says yes and loses the item: "not found" is never "as
// written", so the reseal is undone and the secret put back.
TEST_F(AppLockPasswordTest, AnItemGoneAfterTheWriteDidNotReadBack) {
  class LosingKeyring : public keyring::MemoryKeyring {
   public:
    bool store(const std::string& account, const std::string& label, const std::string& data) override {
      if (lose == account) return clear(account);
      return MemoryKeyring::store(account, label, data);
    }
    std::string lose;
  } losing;
  keyring::SetBackend(&losing);
  SaveThreeSessions();
  const Bytes key = SetLock("correct horse");
  const auto sealed = RawValues();
  losing.lose = "s2";
  std::string error;
  EXPECT_FALSE(Lock().remove(key, &error));
  EXPECT_EQ(error, "a secret did not read back as written");
  EXPECT_TRUE(Lock().keyMatches(key));
  losing.lose.clear();
  // s2 is gone (the keyring lost it), the others are back under the key.
  auto left = sealed;
  left.erase("s2");
  EXPECT_EQ(RawValues(), left);
}

// The put-back of a lock file after an undone reseal can fail as well: it is
// reported, and the new lock (whose file stayed) keeps its key, under which
// every secret still opens.
TEST_F(AppLockPasswordTest, APutBackThatFailsIsReportedAndTheNewLockKeepsItsKey) {
  // The first reseal write plants a directory where the put-back must create
  // its temporary file, and is refused.
  class BlockingKeyring : public keyring::MemoryKeyring {
   public:
    explicit BlockingKeyring(std::string tmp) : tmp_(std::move(tmp)) {}
    bool store(const std::string& account, const std::string& label, const std::string& data) override {
      if (!block) return MemoryKeyring::store(account, label, data);
      std::filesystem::create_directories(tmp_ + "/in-the-way");
      return false;
    }
    bool block = false;

   private:
    std::string tmp_;
  } blocking(Path("applock.json.tmp"));
  keyring::SetBackend(&blocking);
  SaveThreeSessions();
  WriteKeyLock();
  ASSERT_EQ(Lock().info().kind, AppLock::kKey);
  blocking.block = true;
  Bytes key;
  std::string error;
  EXPECT_TRUE(Lock().setPassword("correct horse", {}, key, &error));
  blocking.block = false;
  EXPECT_EQ(error,
            "the keyring did not take a secret; the lock file could not be put back, so the new password lock is set");
  ASSERT_EQ(key.size(), 32u);
  EXPECT_TRUE(Lock().keyMatches(key));
  ExpectReadableUnderTheLock({key});
  std::filesystem::remove_all(Path("applock.json.tmp"));

  // With no lock file before, the put-back is a removal, which works: the
  // call fails as before and leaves no lock.
  Lock().removeFile();
  blocking.block = true;
  EXPECT_FALSE(Lock().setPassword("correct horse", {}, key, &error));
  blocking.block = false;
  EXPECT_EQ(error, "the keyring did not take a secret");
  EXPECT_FALSE(Exists("applock.json"));
  ExpectReadableWith({});
}

// Whatever single keyring call fails (a lookup that cannot read, a refused
// store, or a lookup failing after the writes while every restore is
// refused too), setting, changing or taking off the lock either happens or
// leaves the lock as it was, and every secret opens under the lock then set.
TEST_F(AppLockPasswordTest, NoKeyringFailureLeavesASecretUnderAKeyNobodyHolds) {
  enum class Op { kSet, kChange, kRemove };
  enum class Fault { kLookup, kStore, kLookupAndRestores };
  // One reseal reads each of the three items twice (before and after the
  // writes) and writes each once.
  constexpr int kLookups = 6, kStores = 3;
  for (const Op op : {Op::kSet, Op::kChange, Op::kRemove}) {
    for (const Fault fault : {Fault::kLookup, Fault::kStore, Fault::kLookupAndRestores}) {
      for (int n = 1; n <= kLookups + 1; ++n) {
        SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + ", fault " +
                     std::to_string(static_cast<int>(fault)) + ", call " + std::to_string(n));
        Lock().removeFile();
        SaveThreeSessions();
        const Bytes before = op == Op::kSet ? Bytes() : SetLock("first pass");
        if (fault == Fault::kStore) {
          keyring_.failStores(n, n);
        } else {
          keyring_.failLookups(n, n);
          if (fault == Fault::kLookupAndRestores) keyring_.failStores(kStores + 1, 100);
        }
        Bytes after;
        std::string error;
        bool ok = false;
        if (op == Op::kRemove) {
          ok = Lock().remove(before, &error);
        } else {
          ok = Lock().setPassword("second pass", before, after, &error);
        }
        keyring_.failLookups(0, -1);
        keyring_.failStores(0, -1);
        ExpectReadableUnderTheLock({before, after});
        // A change keeps the key and touches no secret; the others fail
        // exactly when a call they needed failed.
        if (op == Op::kChange) {
          EXPECT_TRUE(ok) << error;
          EXPECT_EQ(after, before);
        } else if (fault == Fault::kStore) {
          EXPECT_EQ(ok, n > kStores) << error;
        } else if (op == Op::kRemove || fault == Fault::kLookup || n <= kLookups / 2) {
          EXPECT_EQ(ok, n > kLookups) << error;
        }
        if (op == Op::kRemove) EXPECT_EQ(Exists("applock.json"), !ok);
      }
    }
  }
}

TEST_F(AppLockPasswordTest, ResealMovesOnlyWhatItCanOpen) {
  SaveThreeSessions();
  const Bytes oldKey = RandomBytes(32), newKey = RandomBytes(32), lostKey = RandomBytes(32);
  std::string sealed;
  ASSERT_TRUE(MasterKey::seal(oldKey, "pw-s1", "s1", sealed));
  ASSERT_TRUE(keyring::raw::Store("s1", "s1", sealed));
  ASSERT_TRUE(MasterKey::seal(lostKey, "pw-s2", "s2", sealed));
  ASSERT_TRUE(keyring::raw::Store("s2", "s2", sealed));
  const std::string lost = RawValues()["s2"];
  std::string error;
  EXPECT_EQ(Lock().resealSecrets(oldKey, newKey, &error), AppLock::kResealDone);
  const auto after = RawValues();
  std::string plain;
  ASSERT_TRUE(MasterKey::open(newKey, after.at("s1"), "s1", plain));
  EXPECT_EQ(plain, "pw-s1");
  EXPECT_EQ(after.at("s2"), lost);  // sealed under a key that is gone: left alone
  ASSERT_TRUE(MasterKey::open(newKey, after.at("s3"), "s3", plain));  // plain before, sealed now
  EXPECT_EQ(plain, "pw-s3");

  // An unreachable keyring: nothing is done. From plain that is fine (plain
  // secrets open under any lock); from a key it is a refusal, since the
  // sealed secrets would stay under it.
  keyring_.setReachable(false);
  EXPECT_EQ(Lock().resealSecrets({}, newKey, &error), AppLock::kResealDone);
  EXPECT_EQ(Lock().resealSecrets(newKey, {}, &error), AppLock::kResealUndone);
  EXPECT_EQ(error, "no keyring");
  keyring_.setReachable(true);
  EXPECT_EQ(RawValues(), after);
}

TEST_F(AppLockPasswordTest, WithoutAKeyringTheLockIsStillSet) {
  SaveThreeSessions();
  const auto before = RawValues();
  keyring_.setReachable(false);
  const Bytes key = SetLock("correct horse");
  EXPECT_EQ(key.size(), 32u);
  keyring_.setReachable(true);
  EXPECT_EQ(RawValues(), before);  // plain until a later unlock reseals them
}

TEST_F(AppLockPasswordTest, WrongAnswersGrowTheWait) {
  SetLock("correct horse");
  struct Row {
    int attempt;
    int wait;
  } rows[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 30}, {6, 60}, {7, 120}, {8, 240}, {9, 480}, {10, 900}, {11, 900},
              {12, 900}};
  for (const Row& row : rows) {
    SCOPED_TRACE("attempt " + std::to_string(row.attempt));
    int wait = -1;
    // A fresh lock object each time: the count lives in the file only.
    EXPECT_EQ(Lock().checkPassword("wrong", wait, nullptr), AppLock::kWrongPassword);
    EXPECT_EQ(wait, row.wait);
    EXPECT_EQ(Stored().failed, row.attempt);
    EXPECT_EQ(Lock().waitSeconds(), row.wait);
    if (row.wait == 0) continue;
    // Within the wait: refused without counting or touching the file.
    now_ += row.wait - 1;
    const std::string file = Read("applock.json");
    EXPECT_EQ(Lock().checkPassword("correct horse", wait, nullptr), AppLock::kMustWait);
    EXPECT_EQ(wait, 1);
    EXPECT_EQ(Read("applock.json"), file);
    now_ += 1;
    EXPECT_EQ(Lock().waitSeconds(), 0);
  }
}

TEST_F(AppLockPasswordTest, TheRightPasswordClearsTheCountersWithOneWrite) {
  const Bytes key = SetLock("correct horse");
  int wait = 0;
  Bytes out;
  // Counters already clear: the file is not written.
  const ino_t first = Inode("applock.json");
  EXPECT_EQ(Lock().checkPassword("correct horse", wait, &out), AppLock::kOpened);
  EXPECT_EQ(Inode("applock.json"), first);

  for (int i = 0; i < 5; ++i) Lock().checkPassword("wrong", wait, nullptr);
  ASSERT_EQ(wait, 30);
  now_ += 30;
  const ino_t before = Inode("applock.json");
  EXPECT_EQ(Lock().checkPassword("correct horse", wait, &out), AppLock::kOpened);
  EXPECT_EQ(wait, 0);
  EXPECT_EQ(out, key);
  EXPECT_NE(Inode("applock.json"), before);
  const AppLock::Record r = Stored();
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.retryAt, 0);
}

TEST_F(AppLockPasswordTest, AClockSetBackWaitsAtMostTheLongestWait) {
  SetLock("correct horse");
  AppLock::Record r = Stored();
  r.failed = 6;
  r.retryAt = now_ + 86400 * 365;  // written before the clock went back a year
  ASSERT_TRUE(Lock().save(r));
  EXPECT_EQ(Lock().waitSeconds(), 900);
  int wait = 0;
  EXPECT_EQ(Lock().checkPassword("correct horse", wait, nullptr), AppLock::kMustWait);
  EXPECT_EQ(wait, 900);
  EXPECT_EQ(Stored().retryAt, now_ + 900);
  EXPECT_EQ(Stored().failed, 6);
  now_ += 899;
  EXPECT_EQ(Lock().checkPassword("correct horse", wait, nullptr), AppLock::kMustWait);
  EXPECT_EQ(wait, 1);
  now_ += 1;
  EXPECT_EQ(Lock().checkPassword("correct horse", wait, nullptr), AppLock::kOpened);
}

TEST_F(AppLockPasswordTest, NoPasswordLock) {
  int wait = -1;
  EXPECT_EQ(Lock().checkPassword("anything", wait, nullptr), AppLock::kNoPasswordLock);
  EXPECT_EQ(wait, 0);
  EXPECT_EQ(Lock().waitSeconds(), 0);
  std::string error;
  EXPECT_TRUE(Lock().remove({}, &error));
  Write("applock.json", "{\"method\":\"password\"}");  // damaged
  EXPECT_EQ(Lock().checkPassword("anything", wait, nullptr), AppLock::kNoPasswordLock);
  EXPECT_EQ(Lock().waitSeconds(), 0);
}

TEST_F(AppLockPasswordTest, RemoveMakesTheSecretsPlainAgain) {
  SaveThreeSessions();
  const Bytes key = SetLock("correct horse");
  std::string error;
  EXPECT_FALSE(Lock().remove({}, &error));
  EXPECT_EQ(error, "the master key is needed to take a password lock off");
  EXPECT_FALSE(Lock().remove(RandomBytes(32), &error));
  EXPECT_TRUE(Exists("applock.json"));

  // A keyring write that fails leaves the lock and every secret sealed.
  keyring_.failStores(2, 2);
  EXPECT_FALSE(Lock().remove(key, &error));
  EXPECT_EQ(error, "the keyring did not take a secret");
  EXPECT_TRUE(Exists("applock.json"));
  for (const auto& [id, raw] : RawValues()) EXPECT_TRUE(MasterKey::isSealed(raw)) << id;
  keyring_.failStores(0, -1);

  ASSERT_TRUE(Lock().remove(key, &error)) << error;
  EXPECT_FALSE(Exists("applock.json"));
  const auto after = RawValues();
  EXPECT_EQ(after.at("s1"), "pw-s1");
  EXPECT_EQ(after.at("s3"), "pw-s3");
}

TEST_F(AppLockPasswordTest, RemoveWithoutAKey) {
  struct Row {
    const char* name;
    std::string file;
    bool removed;
  } rows[] = {
      {"key lock", "{\"v\":2,\"method\":\"key\",\"credentialId\":\"AQ\",\"publicKey\":"
                   "\"{\\\"alg\\\":-7,\\\"kty\\\":\\\"EC2\\\",\\\"crv\\\":1,\\\"x\\\":\\\"AQ\\\",\\\"y\\\":\\\"Ag\\\"}\"}",
       true},
      {"damaged, other method", "{\"method\":\"fingerprint\"}", true},
      {"damaged password lock", "{\"method\":\"password\",\"kdf\":\"pbkdf2_sha256\"}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Write("applock.json", row.file);
    std::string error;
    EXPECT_EQ(Lock().remove({}, &error), row.removed);
    EXPECT_EQ(Exists("applock.json"), !row.removed);
  }
}

// The real round count, once: what every record written outside tests uses.
TEST(AppLockRealCountTest, NewRecordsUseSixHundredThousandRounds) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pl-lock-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  keyring::MemoryKeyring keyring;
  keyring::SetBackend(&keyring);
  AppLock lock(tmpl);
  Bytes key;
  std::string error;
  ASSERT_TRUE(lock.setPassword("correct horse", {}, key, &error)) << error;
  AppLock::Record r;
  bool damaged = true;
  ASSERT_TRUE(lock.load(r, damaged));
  EXPECT_EQ(r.iterations, 600000u);
  int wait = 0;
  Bytes out;
  EXPECT_EQ(lock.checkPassword("correct horse", wait, &out), AppLock::kOpened);
  EXPECT_EQ(out, key);
  EXPECT_EQ(lock.checkPassword("Correct horse", wait, &out), AppLock::kWrongPassword);
  keyring::SetBackend(nullptr);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace pl::lxc
