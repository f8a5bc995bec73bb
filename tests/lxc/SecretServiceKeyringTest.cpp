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

#include <filesystem>
#include <string>
#include <vector>

#include "lxc/Keyring.h"
#include "lxc/MasterKey.h"
#include "tests/lxc/SecretsHarness.h"

namespace pl::lxc::keyring {
namespace {

// The items of service "Pellora" for an account, found with libsecret
// directly (object paths and labels), independent of the code under test.
struct Found {
  std::string path;
  std::string label;
};

std::vector<Found> Items(const std::string& account) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("Pellora"));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* error = nullptr;
  GList* items = secret_password_searchv_sync(nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  std::vector<Found> found;
  for (GList* l = items; l; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    gchar* label = secret_item_get_label(item);
    found.push_back({g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), label ? label : ""});
    g_free(label);
  }
  g_list_free_full(items, g_object_unref);
  return found;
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
  ASSERT_TRUE(service_.lookup("acct-1", out));
  EXPECT_EQ(out, secret);
  const auto items = Items("acct-1");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Pellora: Office");

  service_.clear("acct-1");
  out = "untouched";
  EXPECT_FALSE(service_.lookup("acct-1", out));
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(Items("acct-1").empty());
  service_.clear("acct-1");  // clearing nothing is fine
  EXPECT_FALSE(service_.lookup("never-stored", out));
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
  ASSERT_TRUE(service_.lookup("acct-2", out));
  EXPECT_EQ(out, "two");
}

TEST_F(SecretServiceKeyringTest, AccountsAreKeptApart) {
  ASSERT_TRUE(service_.store("a", "A", "alpha"));
  ASSERT_TRUE(service_.store("b", "B", "beta"));
  std::string out;
  ASSERT_TRUE(service_.lookup("a", out));
  EXPECT_EQ(out, "alpha");
  ASSERT_TRUE(service_.lookup("b", out));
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

TEST_F(SecretServiceKeyringTest, NoBusMeansNoKeyring) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 1);
  SecretServiceKeyring service(2000);
  std::string why;
  EXPECT_FALSE(service.available(&why));
  EXPECT_EQ(why.rfind("no keyring", 0), 0u) << why;
  EXPECT_FALSE(service.store("a", "A", "x"));
  std::string out;
  EXPECT_FALSE(service.lookup("a", out));
  service.clear("a");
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
  ::close(listener);
}

}  // namespace
}  // namespace pl::lxc::keyring
