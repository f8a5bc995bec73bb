// The lock file: reading, the damaged-file rules, writing and keyMatches.
#include <gtest/gtest.h>

#include "foundation/Base64.h"
#include "foundation/Json.h"
#include "foundation/PublicKey.h"
#include "lxc/AppLock.h"
#include "tests/lxc/SecretsHarness.h"

namespace pl::lxc {
namespace {

using test::Bytes;

// Lock, Write, Read, Exists and Mode come from the secrets harness and work on applock.json in the
// test's directory.
class AppLockFileTest : public test::SecretsTest {
 protected:
  // A valid password-lock file as JSON, for the damage table to change.
  json::Value PasswordFile() {
    // The baseline has all nine password members with valid sizes: a 16-byte salt, 60-byte wrap
    // and 16-byte check. The damage table changes or removes one member at a time.
    json::Value o = json::Value::Object();
    o.set("v", 2);
    o.set("method", "password");
    o.set("kdf", "pbkdf2_sha256");
    o.set("iterations", 600000);
    o.set("salt", HexEncode(Bytes(16, 0x5A)));
    o.set("wrap", Base64UrlEncode(Bytes(60, 0x77)));
    o.set("check", HexEncode(Bytes(16, 0x33)));
    o.set("failed", 2);
    o.set("retryAt", 1700000000);
    return o;
  }
  // A valid key-lock file with a credential id, a serialized public key and a label, for the key
  // damage rows to change.
  json::Value KeyFile() {
    PublicKey key;
    key.alg = -7;
    key.crv = 1;
    key.x = Bytes(32, 1);
    key.y = Bytes(32, 2);
    json::Value o = json::Value::Object();
    o.set("v", 2);
    o.set("method", "key");
    o.set("credentialId", Base64UrlEncode(Bytes{1, 2, 3}));
    o.set("publicKey", SerializePublicKey(key));
    o.set("label", "blue key");
    return o;
  }
};

// A missing file is not damage: load succeeds with method kNone, info reports kind 0, and no key
// matches.
TEST_F(AppLockFileTest, NoFileIsNoLock) {
  AppLock::Record r;
  // method and damaged are set beforehand so the test shows load resets both.
  r.method = 1;
  bool damaged = true;
  EXPECT_TRUE(Lock().load(r, damaged));
  EXPECT_FALSE(damaged);
  EXPECT_EQ(r.method, AppLock::kNone);
  const AppLock::Info info = Lock().info();
  EXPECT_EQ(info.kind, 0);
  EXPECT_FALSE(info.damaged);
  EXPECT_FALSE(Lock().keyMatches(Bytes(32, 1)));
  EXPECT_EQ(Lock().path(), dir_ + "/applock.json");
}

TEST_F(AppLockFileTest, ReadsBothKindsAndSkipsAByteOrderMark) {
  // The three bytes are a UTF-8 byte order mark, which load must skip before parsing the JSON.
  Write("applock.json", "\xEF\xBB\xBF" + PasswordFile().dump(2));
  AppLock::Record r;
  bool damaged = true;
  ASSERT_TRUE(Lock().load(r, damaged));
  EXPECT_EQ(r.method, AppLock::kPassword);
  EXPECT_EQ(r.iterations, 600000u);
  EXPECT_EQ(r.salt, Bytes(16, 0x5A));
  EXPECT_EQ(r.wrap, Bytes(60, 0x77));
  EXPECT_EQ(r.check, Bytes(16, 0x33));
  EXPECT_EQ(r.failed, 2);
  EXPECT_EQ(r.retryAt, 1700000000);
  EXPECT_EQ(Lock().info().kind, AppLock::kPassword);
  // A password lock has no label, so info reports an empty one.
  EXPECT_EQ(Lock().info().label, "");

  Write("applock.json", KeyFile().dump(2));
  // Loading a key file into the same Record switches it to kKey, with the key-lock fields filled
  // in.
  ASSERT_TRUE(Lock().load(r, damaged));
  EXPECT_EQ(r.method, AppLock::kKey);
  EXPECT_EQ(r.credentialId, (Bytes{1, 2, 3}));
  EXPECT_EQ(r.label, "blue key");
  const AppLock::Info info = Lock().info();
  EXPECT_EQ(info.kind, AppLock::kKey);
  EXPECT_EQ(info.label, "blue key");
}

// Each row writes either raw text or the password baseline with one member changed or removed.
// Every such file must fail to load, set damaged, and show in info as kind 0.
TEST_F(AppLockFileTest, DamagedFilesReadAsKindZeroAndDamaged) {
  struct Row {
    const char* name;
    std::string key;     // member to change in a valid password file ("" = use `raw`)
    json::Value value;   // its new value; null removes it
    std::string raw;     // whole file text when key is ""
  };
  // The iteration bounds are 1000 and 100000000, so 999 and 100000001 fall just outside. wrap must
  // be exactly 60 bytes and check exactly 16.
  const std::vector<Row> rows = {
      {"not json", "", nullptr, "{"},
      {"not an object", "", nullptr, "[1,2]"},
      {"empty file", "", nullptr, ""},
      {"no method", "method", nullptr, ""},
      {"unknown method", "method", "fingerprint", ""},
      {"other kdf", "kdf", "scrypt", ""},
      {"no kdf", "kdf", nullptr, ""},
      {"999 iterations", "iterations", 999, ""},
      {"100000001 iterations", "iterations", 100000001, ""},
      {"negative iterations", "iterations", -600000, ""},
      {"empty salt", "salt", "", ""},
      {"salt not hex", "salt", "zz", ""},
      {"wrap of 59 bytes", "wrap", Base64UrlEncode(Bytes(59, 1)), ""},
      {"wrap of 61 bytes", "wrap", Base64UrlEncode(Bytes(61, 1)), ""},
      {"check of 15 bytes", "check", HexEncode(Bytes(15, 1)), ""},
      {"check of 17 bytes", "check", HexEncode(Bytes(17, 1)), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.key.empty()) {
      Write("applock.json", row.raw);
    } else {
      json::Value file = PasswordFile();
      if (row.value.isNull()) {
        file.remove(row.key);
      } else {
        file.set(row.key, row.value);
      }
      Write("applock.json", file.dump(2));
    }
    // The file is saved before the read so the test can prove reading left it as it was.
    const std::string before = Read("applock.json");
    AppLock::Record r;
    bool damaged = false;
    EXPECT_FALSE(Lock().load(r, damaged));
    EXPECT_TRUE(damaged);
    const AppLock::Info info = Lock().info();
    EXPECT_EQ(info.kind, 0);
    EXPECT_TRUE(info.damaged);
    EXPECT_EQ(Read("applock.json"), before);  // never repaired by reading
  }
}

// A key lock with a missing or empty credential id, or a public key that does not parse, reads as
// kind 0 and damaged. Its label is then hidden.
TEST_F(AppLockFileTest, DamagedKeyLocks) {
  struct Row {
    const char* name;
    std::string key;
    json::Value value;
  } rows[] = {
      {"no credential id", "credentialId", nullptr},
      {"empty credential id", "credentialId", ""},
      {"unreadable public key", "publicKey", "{\"kty\":\"OKP\"}"},
      {"public key not json", "publicKey", "nope"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json::Value file = KeyFile();
    if (row.value.isNull()) {
      file.remove(row.key);
    } else {
      file.set(row.key, row.value);
    }
    Write("applock.json", file.dump(2));
    const AppLock::Info info = Lock().info();
    EXPECT_EQ(info.kind, 0);
    EXPECT_TRUE(info.damaged);
    EXPECT_EQ(info.label, "");
  }
}

// Iterations at exactly 1000 and 100000000 load. The failed counter is clamped to 0 through 1000,
// and missing counters default to 0. Numeric strings are read as numbers.
TEST_F(AppLockFileTest, IterationBoundsAndCounterClamps) {
  struct Row {
    const char* name;
    json::Value iterations, failed, retryAt;
    uint64_t wantIterations;
    int wantFailed;
    int64_t wantRetryAt;
  } rows[] = {
      {"lowest count", 1000, 0, 0, 1000, 0, 0},
      {"highest count", 100000000, 0, 0, 100000000, 0, 0},
      {"negative failures", 600000, -5, 0, 600000, 0, 0},
      {"too many failures", 600000, 5000, 0, 600000, 1000, 0},
      {"failures beyond 32 bits", 600000, 4294967297.0, 0, 600000, 1000, 0},
      {"counters missing", 600000, nullptr, nullptr, 600000, 0, 0},
      {"numeric text", "2000", "3", "12", 2000, 3, 12},
  };
  // 4294967297 (2^32 + 1) reads as 1000, not 1, so the failure count is clamped before any 32-bit
  // truncation.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json::Value file = PasswordFile();
    file.set("iterations", row.iterations);
    if (row.failed.isNull()) file.remove("failed"); else file.set("failed", row.failed);
    if (row.retryAt.isNull()) file.remove("retryAt"); else file.set("retryAt", row.retryAt);
    Write("applock.json", file.dump(2));
    AppLock::Record r;
    bool damaged = true;
    ASSERT_TRUE(Lock().load(r, damaged));
    EXPECT_FALSE(damaged);
    EXPECT_EQ(r.iterations, row.wantIterations);
    EXPECT_EQ(r.failed, row.wantFailed);
    EXPECT_EQ(r.retryAt, row.wantRetryAt);
  }
}

// A kNone record is refused without writing the file or its .tmp companion. Each kind of lock is
// written with its own key order.
TEST_F(AppLockFileTest, SaveWritesEitherKindWholeWithMode0600) {
  AppLock::Record none;
  EXPECT_FALSE(Lock().save(none));
  EXPECT_FALSE(Exists("applock.json"));
  EXPECT_FALSE(Exists("applock.json.tmp"));

  const Bytes master = RandomBytes(32);
  AppLock::Record pw = test::PasswordRecord("pass", master);
  pw.failed = 7;
  pw.retryAt = 123;
  ASSERT_TRUE(Lock().save(pw));
  EXPECT_EQ(Mode("applock.json"), 0600);
  json::Value written;
  ASSERT_TRUE(json::Value::tryParse(Read("applock.json"), written));
  const std::vector<std::string> keys = {"v", "method", "kdf", "iterations", "salt", "wrap", "check", "failed",
                                         "retryAt"};
  EXPECT_EQ(written.keys, keys);
  EXPECT_EQ(written.get("v").asInt64(), 2);
  // 60 wrap bytes in unpadded Base64url give 60 / 3 * 4 = 80 characters.
  EXPECT_EQ(written.get("wrap").asString().size(), 80u);
  EXPECT_EQ(written.get("check").asString(), HexEncode(pw.check));
  AppLock::Record back;
  bool damaged = true;
  ASSERT_TRUE(Lock().load(back, damaged));
  EXPECT_EQ(back.salt, pw.salt);
  EXPECT_EQ(back.wrap, pw.wrap);
  EXPECT_EQ(back.failed, 7);
  EXPECT_EQ(back.retryAt, 123);

  AppLock::Record key;
  key.method = AppLock::kKey;
  key.credentialId = {9, 8, 7};
  PublicKey pk;
  pk.crv = 1;
  pk.x = Bytes(32, 3);
  pk.y = Bytes(32, 4);
  key.publicKey = SerializePublicKey(pk);
  key.label = "my key";
  // Saving a key record over the password file replaces it whole; no password members remain.
  ASSERT_TRUE(Lock().save(key));
  ASSERT_TRUE(json::Value::tryParse(Read("applock.json"), written));
  const std::vector<std::string> keyKeys = {"v", "method", "credentialId", "publicKey", "label"};
  EXPECT_EQ(written.keys, keyKeys);
  EXPECT_EQ(Lock().info().label, "my key");
  // removeFile deletes the lock file.
  EXPECT_TRUE(Lock().removeFile());
  EXPECT_FALSE(Exists("applock.json"));
  EXPECT_TRUE(Lock().removeFile());  // nothing left to remove is success
}

// keyMatches is true only for the exact 32-byte master key the password lock wrapped. A different,
// shorter or empty key is refused, and so is any key-lock or unreadable file.
TEST_F(AppLockFileTest, KeyMatchesOnlyThePasswordLocksOwnKey) {
  const Bytes master = RandomBytes(32);
  ASSERT_TRUE(Lock().save(test::PasswordRecord("pass", master)));
  EXPECT_TRUE(Lock().keyMatches(master));
  EXPECT_FALSE(Lock().keyMatches(RandomBytes(32)));
  EXPECT_FALSE(Lock().keyMatches(Bytes(master.begin(), master.begin() + 31)));
  EXPECT_FALSE(Lock().keyMatches({}));

  Write("applock.json", KeyFile().dump(2));
  EXPECT_FALSE(Lock().keyMatches(master));
  Write("applock.json", "{");
  EXPECT_FALSE(Lock().keyMatches(master));
}

TEST_F(AppLockFileTest, DerivedKeyIsPbkdf2Sha256) {
  // RFC 7914 section 11: PBKDF2-HMAC-SHA256 with P="passwd", S="salt", c=1.
  const Bytes salt = {'s', 'a', 'l', 't'};
  const Bytes key = AppLock::deriveKey("passwd", salt, 1);
  EXPECT_EQ(HexEncode(key), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
}

TEST_F(AppLockFileTest, ARefusedDataDirectoryReadsAsDamaged) {
  // An empty directory path makes the lock read as damaged and refuse to save.
  AppLock lock("");
  EXPECT_TRUE(lock.info().damaged);
  EXPECT_FALSE(lock.save(test::PasswordRecord("pass", RandomBytes(32))));
}

}  // namespace
}  // namespace pl::lxc
