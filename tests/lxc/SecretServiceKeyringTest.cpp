// The keyring against a real Secret Service: gnome-keyring in a private
// D-Bus session (tests/support/keyring/with-keyring.sh starts both), and
// against buses that are missing or never answer.
#include "lxc/SecretServiceKeyring.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lxc/AppLock.h"
#include "lxc/Keyring.h"
#include "lxc/MasterKey.h"
#include "tests/lxc/SecretsHarness.h"

namespace pl::lxc::keyring {
namespace {

// The items of service "Pellora" for an account (every item of the service
// when `account` is empty), found with libsecret directly (object paths,
// labels and accounts), independent of the code under test.
struct Found {
  std::string path;
  std::string label;
  std::string account;
  std::string directory;
  guint64 modified;  // Unix seconds
};

std::vector<Found> Items(const std::string& account) {
  g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("Pellora"));
  if (!account.empty()) {
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  g_autoptr(GError) error = nullptr;
  g_autolist(GObject) items = secret_password_searchv_sync(nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  std::vector<Found> found;
  for (GList* l = items; l; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    g_autofree gchar* label = secret_item_get_label(item);
    g_autoptr(GHashTable) attrs = secret_item_get_attributes(item);
    const auto* name = static_cast<const char*>(g_hash_table_lookup(attrs, "account"));
    const auto* directory = static_cast<const char*>(g_hash_table_lookup(attrs, "directory"));
    found.push_back({g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), label ? label : "", name ? name : "",
                     directory ? directory : "", secret_item_get_modified(item)});
  }
  return found;
}

std::vector<std::string> AccountsOf(const std::vector<Found>& items) {
  std::vector<std::string> accounts;
  for (const Found& f : items) accounts.push_back(f.account);
  std::sort(accounts.begin(), accounts.end());
  return accounts;
}

const SecretSchema kOtherSchema = {"org.pellora.Secret",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

const SecretSchema kDirectorySchema = {"org.pellora.Secret",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"directory", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The default collection, through libsecret directly.
SecretCollection* DefaultCollection(SecretService* service) {
  g_autoptr(GError) error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  EXPECT_NE(collection, nullptr) << (error ? error->message : "");
  return collection;
}

// Locks the default collection through the Secret Service, as a screen lock
// or the user does; nobody is there to unlock it again.
void LockKeyring() {
  g_autoptr(GError) error = nullptr;
  g_autoptr(SecretService) service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  g_autoptr(SecretCollection) collection = DefaultCollection(service);
  ASSERT_NE(collection, nullptr);
  GList objects = {collection, nullptr, nullptr};
  ASSERT_EQ(secret_service_lock_sync(service, &objects, nullptr, nullptr, &error), 1)
      << (error ? error->message : "");
  g_autoptr(SecretCollection) again = DefaultCollection(service);
  ASSERT_TRUE(secret_collection_get_locked(again));
}

// Unlocks it with gnome-keyring's own unlock and the password the harness
// created it with (no prompt involved).
void UnlockKeyring() {
  g_autoptr(GError) error = nullptr;
  g_autoptr(SecretService) service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  g_autoptr(SecretCollection) collection = DefaultCollection(service);
  ASSERT_NE(collection, nullptr);
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
  g_autoptr(GVariant) opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  ASSERT_NE(opened, nullptr) << (error ? error->message : "");
  const char* session = nullptr;
  g_autoptr(GVariant) output = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  static const char kPassword[] = "test-keyring";
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof kPassword - 1, 1), "text/plain");
  g_autoptr(GVariant) unlocked = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)), secret), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(unlocked, nullptr) << (error ? error->message : "");
  g_autoptr(SecretCollection) again = DefaultCollection(service);
  ASSERT_FALSE(secret_collection_get_locked(again));
}

// An item written the way items were before they named their data
// directory: service and account only.
void StoreOldItem(const std::string& account, const std::string& value) {
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(&kOtherSchema, SECRET_COLLECTION_DEFAULT, "Pellora: old", value.c_str(),
                                         nullptr, &error, "service", "Pellora", "account", account.c_str(), nullptr))
      << (error ? error->message : "");
}

// An item naming its data directory by the given text, as items were
// written while the directory was named as the environment spelled it.
void StoreItemNaming(const std::string& directory, const std::string& account, const std::string& value) {
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(&kDirectorySchema, SECRET_COLLECTION_DEFAULT, "Pellora: spelled",
                                         value.c_str(), nullptr, &error, "service", "Pellora", "account",
                                         account.c_str(), "directory", directory.c_str(), nullptr))
      << (error ? error->message : "");
}

// A keyring that cannot be asked: every lookup cannot read (with a reason),
// never "no item"; nothing can be cleared or searched.
void ExpectNothingReadable(SecretServiceKeyring& service) {
  std::string out = "untouched", why;
  EXPECT_EQ(service.lookup("a", out, &why), Outcome::kCannotRead);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(out, "untouched");
  EXPECT_FALSE(service.clear("a"));
  std::vector<std::string> accounts{"stale"};
  why.clear();
  EXPECT_FALSE(service.accounts(accounts, &why));
  EXPECT_TRUE(accounts.empty());
  EXPECT_FALSE(why.empty());
}

class SecretServiceKeyringTest : public test::SecretsTest {
 protected:
  void SetUp() override {
    test::SecretsTest::SetUp();
    SetBackend(nullptr);  // the process-wide default: the Secret Service
    if (!::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      FAIL() << "no private session bus: run through tests/support/keyring/with-keyring.sh";
    }
  }
  SecretServiceKeyring service_{10000};
};

TEST_F(SecretServiceKeyringTest, IsAvailable) {
  std::string why;
  EXPECT_TRUE(service_.available(&why)) << why;
  EXPECT_TRUE(Available(&why)) << why;
}

TEST_F(SecretServiceKeyringTest, StoresLooksUpAndClearsExactBytes) {
  const std::string secret("p\xFF\x00\x80w\xC3", 6);  // not UTF-8, with a NUL
  ASSERT_TRUE(service_.store("acct-1", "Office", secret));
  std::string out;
  ASSERT_EQ(service_.lookup("acct-1", out, nullptr), Outcome::kFound);
  EXPECT_EQ(out, secret);
  const auto items = Items("acct-1");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Pellora: Office");

  EXPECT_TRUE(service_.clear("acct-1"));
  out = "untouched";
  std::string why = "unset";
  // The service answers that there is no item: no item, not a failure.
  EXPECT_EQ(service_.lookup("acct-1", out, &why), Outcome::kNoItem);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(why, "unset");
  EXPECT_TRUE(Items("acct-1").empty());
  EXPECT_TRUE(service_.clear("acct-1"));  // clearing nothing is fine
  EXPECT_EQ(service_.lookup("never-stored", out, &why), Outcome::kNoItem);
  EXPECT_FALSE(raw::Lookup("never-stored", out));
}

TEST_F(SecretServiceKeyringTest, AStoreReplacesTheItemInPlace) {
  ASSERT_TRUE(service_.store("acct-2", "First", "one"));
  const auto before = Items("acct-2");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(service_.store("acct-2", "Second", "two"));
  const auto after = Items("acct-2");
  ASSERT_EQ(after.size(), 1u);
  // The same item, updated: it was never deleted, so a store that fails
  // half-way cannot lose the old secret.
  EXPECT_EQ(after[0].path, before[0].path);
  EXPECT_EQ(after[0].label, "Pellora: Second");
  std::string out;
  ASSERT_EQ(service_.lookup("acct-2", out, nullptr), Outcome::kFound);
  EXPECT_EQ(out, "two");
}

TEST_F(SecretServiceKeyringTest, AccountsAreKeptApart) {
  ASSERT_TRUE(service_.store("a", "A", "alpha"));
  ASSERT_TRUE(service_.store("b", "B", "beta"));
  std::string out;
  ASSERT_EQ(service_.lookup("a", out, nullptr), Outcome::kFound);
  EXPECT_EQ(out, "alpha");
  ASSERT_EQ(service_.lookup("b", out, nullptr), Outcome::kFound);
  EXPECT_EQ(out, "beta");
  EXPECT_FALSE(service_.store(std::string("bad\xFF", 4), "X", "x"));  // D-Bus takes UTF-8 names only
}

TEST_F(SecretServiceKeyringTest, TheSecretLayerSealsIntoTheServiceUnderAPasswordLock) {
  const test::Bytes master = RandomBytes(32);
  ASSERT_TRUE(Lock().save(test::PasswordRecord("pass", master)));
  MasterKey::set(master);
  ASSERT_TRUE(Store("session-1", "Office", "hunter2"));
  std::string raw;
  pl::SecretString out;
  ASSERT_TRUE(raw::Lookup("session-1", raw));
  EXPECT_TRUE(MasterKey::isSealed(raw));
  ASSERT_TRUE(Lookup("session-1", out));
  EXPECT_EQ(out.view(), "hunter2");
  MasterKey::set({});
  EXPECT_FALSE(Lookup("session-1", out));
  EXPECT_TRUE(Locked());
  Clear("session-1");
  EXPECT_FALSE(raw::Lookup("session-1", raw));
}

TEST_F(SecretServiceKeyringTest, TheSearchListsThisProgramsAccountsOnly) {
  ASSERT_TRUE(service_.store("b", "B", "beta"));
  ASSERT_TRUE(service_.store("a", "A", "alpha"));
  // The same schema, another service: not this program's item.
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(&kOtherSchema, SECRET_COLLECTION_DEFAULT, "Other", "x", nullptr, &error,
                                         "service", "Other", "account", "c", nullptr))
      << (error ? error->message : "");
  std::vector<std::string> accounts;
  std::string why;
  ASSERT_TRUE(service_.accounts(accounts, &why)) << why;
  std::sort(accounts.begin(), accounts.end());
  EXPECT_EQ(accounts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(AccountsOf(Items("")), accounts);
}

// sessions.json lost and written anew: the reset still removes every sealed
// item, listed or not, and keeps the plain account token.
TEST_F(SecretServiceKeyringTest, AResetAfterSessionsWereReplacedLeavesNoSealedItem) {
  Write("sessions.json", "{\"sessions\":[{\"id\":\"s1\",\"label\":\"One\"},{\"id\":\"s2\",\"host\":\"h\"}]}");
  Write("console.json", "{\"vault\":[{\"id\":\"v1\",\"title\":\"Router\"}]}");
  for (const char* account : {"s1", "s2", "console-v1", "console-assistant-key"}) {
    ASSERT_TRUE(raw::Store(account, account, std::string("pw-") + account));
  }
  ASSERT_TRUE(raw::Store("account-token", "Account token", "the-token"));
  std::vector<uint8_t> key;
  std::string error;
  ASSERT_TRUE(Lock().setPassword("correct horse", {}, key, &error)) << error;
  std::string stored;
  ASSERT_TRUE(raw::Lookup("s2", stored));
  ASSERT_TRUE(MasterKey::isSealed(stored));
  Write("sessions.json", "{\"sessions\":[{\"id\":\"s9\",\"label\":\"New\"}]}");
  std::filesystem::remove(Path("console.json"));

  bool left = true;
  ASSERT_TRUE(Lock().resetAndWipe(&error, &left)) << error;
  EXPECT_FALSE(left);
  EXPECT_EQ(AccountsOf(Items("")), (std::vector<std::string>{"account-token"}));
}

// The collection locked with nobody to unlock it (no prompter, as over SSH):
// nothing is taken for "no such item", every change that would lose a
// secret refuses, and after gnome-keyring's own unlock every secret opens
// under the lock that holds.
TEST_F(SecretServiceKeyringTest, ALockedKeyringIsNeverTakenForAnEmptyOne) {
  SaveThreeSessions();
  std::vector<uint8_t> key;
  std::string error;
  ASSERT_TRUE(Lock().setPassword("correct horse", {}, key, &error)) << error;
  MasterKey::set(key);
  const std::string lockFile = Read("applock.json");
  const auto sealed = RawValues();
  ASSERT_EQ(sealed.size(), 3u);
  LockKeyring();

  std::string why;
  EXPECT_FALSE(Available(&why));
  EXPECT_EQ(why, kLockedReason);
  std::string raw = "untouched";
  why.clear();
  EXPECT_EQ(raw::Read("s1", raw, &why), Outcome::kCannotRead);
  EXPECT_EQ(why, kLockedReason);
  EXPECT_EQ(raw, "untouched");
  EXPECT_EQ(raw::Read("never-stored", raw, &why), Outcome::kNoItem);  // a missing item is still missing
  // The secret layer: "cannot be read", not "none saved", and not the entry lock.
  pl::SecretString secret;
  why.clear();
  EXPECT_EQ(keyring::Read("s2", secret, &why), Outcome::kCannotRead);
  EXPECT_FALSE(Locked());
  EXPECT_EQ(why, kLockedReason);
  EXPECT_FALSE(Lookup("s2", secret));
  // Nothing written over it, nothing deleted.
  EXPECT_FALSE(Store("s3", "Three", "typed over"));
  EXPECT_FALSE(Locked());
  EXPECT_FALSE(raw::Store("s3", "Three", "typed over"));
  EXPECT_FALSE(Clear("s1"));
  EXPECT_EQ(AccountsOf(Items("")), (std::vector<std::string>{"s1", "s2", "s3"}));

  // Every change of the lock refuses and leaves it as it was.
  error.clear();
  EXPECT_FALSE(Lock().remove(key, &error));
  EXPECT_EQ(error, kLockedReason);
  EXPECT_EQ(Read("applock.json"), lockFile);
  EXPECT_EQ(Lock().resealSecrets(key, RandomBytes(32), &error), AppLock::kResealUndone);
  EXPECT_TRUE(Lock().keyMatches(key));

  UnlockKeyring();
  EXPECT_TRUE(Available(&why)) << why;
  EXPECT_EQ(RawValues(), sealed);
  ExpectReadableUnderTheLock({key});
  ASSERT_EQ(keyring::Read("s2", secret, &why), Outcome::kFound) << why;
  EXPECT_EQ(secret.view(), "pw-s2");
  ASSERT_TRUE(Lock().remove(key, &error)) << error;
  ExpectReadableUnderTheLock({});
}

// A reset while the keyring is locked deletes nothing it cannot and says so
// ("keyring left"); the items are still there once it is unlocked.
TEST_F(SecretServiceKeyringTest, AResetOverALockedKeyringSaysWhatIsLeft) {
  SaveThreeSessions();
  Write("console.json", "{\"vault\":[]}");
  ASSERT_TRUE(raw::Store("console-assistant-key", "assistant", "sk-1"));
  std::vector<uint8_t> key;
  std::string error;
  ASSERT_TRUE(Lock().setPassword("correct horse", {}, key, &error)) << error;
  MasterKey::set(key);
  ASSERT_TRUE(Store("unlisted", "a session of a lost list", "sealed"));
  LockKeyring();
  bool left = false;
  EXPECT_TRUE(Lock().resetAndWipe(&error, &left)) << error;
  EXPECT_TRUE(left);
  EXPECT_FALSE(Exists("applock.json"));
  UnlockKeyring();
  EXPECT_EQ(AccountsOf(Items("")), (std::vector<std::string>{"console-assistant-key", "s1", "s2", "s3", "unlisted"}));
  // Run again with the keyring open, the reset finishes its work.
  ASSERT_TRUE(Lock().resetAndWipe(&error, &left)) << error;
  EXPECT_FALSE(left);
  EXPECT_TRUE(Items("").empty());
}

// Two data directories of one user share the keyring: a reset in one leaves
// the other's lock and every one of its secrets working, its assistant key
// (the same account name in both) included. An old item without a directory
// is still found through the inventory that lists it.
TEST_F(SecretServiceKeyringTest, AResetInOneDataDirectoryLeavesTheOtherWhole) {
  const std::string a = dir_;
  const std::string b = dir_ + "/other";
  ASSERT_TRUE(std::filesystem::create_directory(b));
  std::filesystem::permissions(b, std::filesystem::perms::owner_all);
  AppLock::Options options;
  options.iterations = 1000;
  AppLock lockB(b, options);

  // B: two sessions, its assistant key, an unlisted sealed item, a lock.
  ::setenv("PELLORA_CONFIG_DIR", b.c_str(), 1);
  std::ofstream(b + "/sessions.json") << "{\"sessions\":[{\"id\":\"b1\",\"label\":\"B1\"},{\"id\":\"b2\",\"host\":\"h\"}]}";
  std::ofstream(b + "/console.json") << "{\"vault\":[]}";
  for (const char* account : {"b1", "b2", "console-assistant-key"}) {
    ASSERT_TRUE(raw::Store(account, account, std::string("B-") + account));
  }
  std::vector<uint8_t> keyB;
  std::string error;
  ASSERT_TRUE(lockB.setPassword("password of b", {}, keyB, &error)) << error;
  MasterKey::set(keyB);
  ASSERT_TRUE(Store("b-unlisted", "kept", "B-unlisted"));
  MasterKey::set({});

  // A: its sessions, its own assistant key, a lock; and an old item of a
  // session it lists, plus an old one nobody lists.
  ::setenv("PELLORA_CONFIG_DIR", a.c_str(), 1);
  SaveThreeSessions();
  Write("console.json", "{\"vault\":[]}");
  ASSERT_TRUE(raw::Store("console-assistant-key", "assistant", "A-key"));
  std::vector<uint8_t> keyA;
  ASSERT_TRUE(Lock().setPassword("password of a", {}, keyA, &error)) << error;
  StoreOldItem("s-old", "old-plain");
  StoreOldItem("nobodys", "old-unlisted");
  Write("sessions.json", "{\"sessions\":[{\"id\":\"s1\"},{\"id\":\"s2\"},{\"id\":\"s3\"},{\"id\":\"s-old\"}]}");
  std::string raw;
  ASSERT_TRUE(raw::Lookup("s-old", raw));  // found through the inventory's account
  EXPECT_EQ(raw, "old-plain");

  bool left = true;
  ASSERT_TRUE(Lock().resetAndWipe(&error, &left)) << error;
  EXPECT_FALSE(left);
  EXPECT_FALSE(raw::Lookup("s1", raw));
  EXPECT_FALSE(raw::Lookup("s-old", raw));

  // B is untouched: its lock opens with its key and every secret with it.
  ::setenv("PELLORA_CONFIG_DIR", b.c_str(), 1);
  EXPECT_TRUE(lockB.keyMatches(keyB));
  MasterKey::set(keyB);
  for (const char* account : {"b1", "b2", "console-assistant-key", "b-unlisted"}) {
    pl::SecretString secret;
    std::string why;
    ASSERT_EQ(keyring::Read(account, secret, &why), Outcome::kFound) << account << ": " << why;
    EXPECT_EQ(secret.view(), account == std::string("b-unlisted") ? "B-unlisted" : std::string("B-") + account);
  }
  EXPECT_EQ(AccountsOf(Items("")),
            (std::vector<std::string>{"b-unlisted", "b1", "b2", "console-assistant-key", "nobodys"}));
}

// One data directory reached by several spellings: its canonical path, a
// trailing '/', a doubled '/' and a parent folder reached through a link.
class SpelledDirectoryTest : public SecretServiceKeyringTest {
 protected:
  void SetUp() override {
    SecretServiceKeyringTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string data = dir_ + "/home/data";
    ASSERT_TRUE(std::filesystem::create_directories(data));
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    ASSERT_EQ(::symlink((dir_ + "/home").c_str(), (dir_ + "/link").c_str()), 0);
    canonical_ = std::filesystem::canonical(data).string();
    spellings_ = {canonical_, data + "/", dir_ + "/home//data", dir_ + "/link/data"};
  }
  static void Use(const std::string& spelling) { ::setenv("PELLORA_CONFIG_DIR", spelling.c_str(), 1); }
  static AppLock LockAt(const std::string& spelling) {
    AppLock::Options options;
    options.iterations = 1000;
    return AppLock(spelling, options);
  }
  // No item of this program and no lock file.
  void Forget() {
    g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("Pellora"));
    g_autoptr(GError) error = nullptr;
    secret_password_clearv_sync(nullptr, attributes, nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    std::filesystem::remove(canonical_ + "/applock.json");
  }
  void WriteSessions() const {
    std::ofstream(canonical_ + "/sessions.json") << "{\"sessions\":[{\"id\":\"s1\"},{\"id\":\"s2\"},{\"id\":\"s3\"}]}";
  }
  std::string canonical_;
  std::vector<std::string> spellings_;
};

// A secret stored under any spelling of the directory is found, listed and
// cleared under every other, and names the directory by its canonical path.
TEST_F(SpelledDirectoryTest, ASecretIsFoundUnderEverySpellingOfItsDirectory) {
  for (const std::string& written : spellings_) {
    for (const std::string& read : spellings_) {
      if (read == written) continue;
      SCOPED_TRACE("stored under " + written + ", read under " + read);
      Use(written);
      ASSERT_TRUE(raw::Store("acct", "A", "value"));
      const auto items = Items("acct");
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].directory, canonical_);
      Use(read);
      std::string out, why;
      ASSERT_EQ(raw::Read("acct", out, &why), Outcome::kFound) << why;
      EXPECT_EQ(out, "value");
      std::vector<std::string> accounts;
      ASSERT_TRUE(raw::Accounts(accounts, &why)) << why;
      EXPECT_EQ(accounts, std::vector<std::string>{"acct"});
      EXPECT_TRUE(Clear("acct"));
      Use(written);
      EXPECT_EQ(raw::Read("acct", out, &why), Outcome::kNoItem);
      EXPECT_TRUE(Items("acct").empty());
    }
  }
}

// Items written while the directory was named as the environment spelled
// it are this directory's own under every spelling: found, listed, and
// replaced by one item under the canonical path on the next store.
TEST_F(SpelledDirectoryTest, AnItemNamingAnotherSpellingIsThisDirectorysOwn) {
  for (const std::string& named : spellings_) {
    for (const std::string& read : spellings_) {
      SCOPED_TRACE("named " + named + ", read under " + read);
      Forget();
      StoreItemNaming(named, "acct", "old value");
      Use(read);
      std::string out, why;
      ASSERT_EQ(raw::Read("acct", out, &why), Outcome::kFound) << why;
      EXPECT_EQ(out, "old value");
      std::vector<std::string> accounts;
      ASSERT_TRUE(raw::Accounts(accounts, &why)) << why;
      EXPECT_EQ(accounts, std::vector<std::string>{"acct"});
      ASSERT_TRUE(raw::Store("acct", "A", "new value"));
      const auto items = Items("acct");
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].directory, canonical_);
      ASSERT_EQ(raw::Read("acct", out, &why), Outcome::kFound) << why;
      EXPECT_EQ(out, "new value");
    }
  }
  // Two spellings, one item each (the program was started both ways): the
  // newer one is read, whichever was made first, listed once, and a clear
  // takes both.
  Forget();
  // The service keeps whole seconds: each write must fall in a later one.
  auto afterLastWrite = [] {
    guint64 last = 0;
    for (const Found& f : Items("acct")) last = std::max(last, f.modified);
    while (static_cast<guint64>(g_get_real_time() / G_USEC_PER_SEC) <= last) g_usleep(10000);
  };
  Use(spellings_[2]);
  const struct {
    const std::string& named;
    const char* value;
  } writes[] = {{spellings_[1], "first"}, {spellings_[3], "second"}, {spellings_[1], "third"}};
  for (const auto& w : writes) {
    SCOPED_TRACE(std::string("then ") + w.value);
    afterLastWrite();
    StoreItemNaming(w.named, "acct", w.value);
    std::string out, why;
    ASSERT_EQ(raw::Read("acct", out, &why), Outcome::kFound) << why;
    EXPECT_EQ(out, w.value);
  }
  EXPECT_EQ(Items("acct").size(), 2u);
  std::string why;
  std::vector<std::string> accounts;
  ASSERT_TRUE(raw::Accounts(accounts, &why)) << why;
  EXPECT_EQ(accounts, std::vector<std::string>{"acct"});
  EXPECT_TRUE(Clear("acct"));
  EXPECT_TRUE(Items("acct").empty());
}

// Items of truly other directories stay out of every call: another
// directory, one that is gone, and a link to this one (the client refuses a
// data directory that is a link, so no item of this one ever named it).
TEST_F(SpelledDirectoryTest, ItemsOfOtherDirectoriesAreLeftAlone) {
  const std::string other = dir_ + "/home/other";
  ASSERT_TRUE(std::filesystem::create_directory(other));
  ASSERT_EQ(::symlink(canonical_.c_str(), (dir_ + "/datalink").c_str()), 0);
  const std::string others[] = {other, dir_ + "/home/gone", dir_ + "/datalink", dir_ + "/datalink/"};
  for (const std::string& named : others) StoreItemNaming(named, "s1", "theirs");
  WriteSessions();
  for (const std::string& spelling : spellings_) {
    SCOPED_TRACE("under " + spelling);
    Use(spelling);
    std::string out, why;
    EXPECT_EQ(raw::Read("s1", out, &why), Outcome::kNoItem);
    std::vector<std::string> accounts;
    ASSERT_TRUE(raw::Accounts(accounts, &why)) << why;
    EXPECT_TRUE(accounts.empty());
    ASSERT_TRUE(raw::Store("s1", "mine", "mine"));
    ASSERT_EQ(raw::Read("s1", out, &why), Outcome::kFound) << why;
    EXPECT_EQ(out, "mine");
    EXPECT_TRUE(Clear("s1"));
    ASSERT_TRUE(raw::Store("s1", "mine", "mine"));
    bool left = true;
    ASSERT_TRUE(LockAt(spelling).resetAndWipe(&why, &left)) << why;
    EXPECT_FALSE(left);
    std::vector<std::string> named;
    for (const Found& f : Items("s1")) named.push_back(f.directory);
    std::sort(named.begin(), named.end());
    std::vector<std::string> expected(std::begin(others), std::end(others));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(named, expected);
  }
}

// The lock set under one spelling and taken off under another: every secret
// it sealed comes back plain, under either spelling.
TEST_F(SpelledDirectoryTest, ALockSetUnderOneSpellingComesOffUnderAnother) {
  for (const std::string& set : spellings_) {
    for (const std::string& off : spellings_) {
      if (off == set) continue;
      SCOPED_TRACE("set under " + set + ", taken off under " + off);
      Forget();
      WriteSessions();
      Use(set);
      for (const char* id : {"s1", "s2", "s3"}) ASSERT_TRUE(raw::Store(id, id, std::string("pw-") + id));
      std::vector<uint8_t> key;
      std::string error;
      ASSERT_TRUE(LockAt(set).setPassword("correct horse", {}, key, &error)) << error;
      std::string stored;
      ASSERT_TRUE(raw::Lookup("s1", stored));
      ASSERT_TRUE(MasterKey::isSealed(stored));
      Use(off);
      ASSERT_TRUE(LockAt(off).remove(key, &error)) << error;
      EXPECT_FALSE(std::filesystem::exists(canonical_ + "/applock.json"));
      for (const std::string& spelling : {set, off}) {
        Use(spelling);
        ExpectReadableWith({});
      }
    }
  }
}

// Secrets sealed into items that name the directory as the environment
// spelled it, under a lock the lock file holds: taking the lock off under
// another spelling leaves every secret plain, and a reset leaves none.
TEST_F(SpelledDirectoryTest, ALockOverItemsNamingAnotherSpellingComesOffWithEverySecret) {
  for (const bool reset : {false, true}) {
    for (size_t named = 1; named < spellings_.size(); ++named) {
      const std::string& off = spellings_[(named + 1) % spellings_.size()];
      SCOPED_TRACE((reset ? "reset under " : "taken off under ") + off + ", items named " + spellings_[named]);
      Forget();
      WriteSessions();
      const test::Bytes key = RandomBytes(32);
      ASSERT_TRUE(LockAt(spellings_[named]).save(test::PasswordRecord("correct horse", key)));
      for (const std::string id : {"s1", "s2", "s3"}) {
        std::string sealed;
        ASSERT_TRUE(MasterKey::seal(key, "pw-" + id, id, sealed));
        StoreItemNaming(spellings_[named], id, sealed);
      }
      Use(off);
      std::string error;
      if (reset) {
        bool left = true;
        ASSERT_TRUE(LockAt(off).resetAndWipe(&error, &left)) << error;
        EXPECT_FALSE(left);
        EXPECT_TRUE(Items("").empty());
      } else {
        ASSERT_TRUE(LockAt(off).remove(key, &error)) << error;
        ExpectReadableWith({});
        for (const Found& f : Items("")) EXPECT_EQ(f.directory, canonical_) << f.account;
      }
      EXPECT_FALSE(std::filesystem::exists(canonical_ + "/applock.json"));
    }
  }
}

// A secret stored while the lock is being changed waits for the change and
// ends sealed under the key that holds afterwards.
TEST_F(SecretServiceKeyringTest, AStoreDuringALockChangeEndsUnderTheNewKey) { StoreDuringALockChange(); }

TEST_F(SecretServiceKeyringTest, NoBusMeansNoKeyring) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 1);
  SecretServiceKeyring service(2000);
  std::string why;
  EXPECT_FALSE(service.available(&why));
  EXPECT_EQ(why.rfind("no keyring", 0), 0u) << why;
  EXPECT_FALSE(service.store("a", "A", "x"));
  ExpectNothingReadable(service);
}

TEST_F(SecretServiceKeyringTest, ABusThatNeverAnswersEndsAtTheTimeLimit) {
  // A socket that accepts connections and never says a word.
  const std::string path = dir_ + "/silent-bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  SecretServiceKeyring service(300);
  std::string why;
  EXPECT_FALSE(service.available(&why));
  EXPECT_FALSE(service.store("a", "A", "x"));
  ExpectNothingReadable(service);
  ::close(listener);
}

}  // namespace
}  // namespace pl::lxc::keyring
