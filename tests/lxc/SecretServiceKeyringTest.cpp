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
#include <string>
#include <vector>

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
    found.push_back({g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), label ? label : "", name ? name : ""});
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
