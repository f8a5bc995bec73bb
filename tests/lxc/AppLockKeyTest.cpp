// The key lock through the real FIDO2 binding over the software FIDO2
// library (PELLORA_LIBFIDO2 names it; see AppLockKeyTest.cmake).
#include <gtest/gtest.h>

#include <functional>

#include "foundation/Hash.h"
#include "lxc/AppLock.h"
#include "lxc/Fido2Authenticator.h"
#include "lxc/Keyring.h"
#include "lxc/MasterKey.h"
#include "tests/lxc/SecretsHarness.h"
#include "tests/lxc/SoftFido2Harness.h"

namespace pl::lxc {
namespace {

using test::Bytes;

// Passes every call to the real authenticator, letting a test change the
// request on the way in or the answer on the way out, and counts the calls.
class Twist : public Authenticator {
 public:
  // Twist holds only a reference, so the wrapped authenticator must outlive it; the fixture
  // declares key_ before twist_, so key_ is built first and destroyed last.
  explicit Twist(Authenticator& inner) : inner_(inner) {}
  bool makeCredential(const MakeCredentialRequest& request, Registration& out, FidoError& error) override {
    // The count is taken before forwarding, so calls the inner authenticator refuses are counted
    // too.
    ++calls;
    // The hook edits a copy, so the caller's request stays unchanged and the lock checks the
    // answer against what it actually asked.
    MakeCredentialRequest r = request;
    if (onCreate) onCreate(r);
    return inner_.makeCredential(r, out, error);
  }
  bool getAssertion(const GetAssertionRequest& request, Assertion& out, FidoError& error) override {
    ++calls;
    GetAssertionRequest r = request;
    if (onGet) onGet(r);
    // onAnswer runs only after a successful inner call, so a test can alter a genuine answer but
    // cannot turn a failed call into a success.
    if (!inner_.getAssertion(r, out, error)) return false;
    if (onAnswer) onAnswer(out);
    return true;
  }
  void cancel() override { inner_.cancel(); }
  // The one-time-code paths refuse outright and never reach the inner authenticator.
  bool askOneTimeCode(bool, pl::SecretString&) override { return false; }
  bool enrollOneTimeCode(const pl::SecretString&, const pl::SecretString&, const std::string&,
                         pl::SecretString&) override {
    return false;
  }

  // Each hook is empty by default, and an empty hook is skipped, so an untouched Twist behaves
  // exactly like the authenticator it wraps.
  std::function<void(MakeCredentialRequest&)> onCreate;
  std::function<void(GetAssertionRequest&)> onGet;
  std::function<void(Assertion&)> onAnswer;
  // Tests expect this to stay 0 to show that a refusal came before any key was asked.
  int calls = 0;

 private:
  Authenticator& inner_;
};

class AppLockKeyTest : public test::SecretsTest {
 protected:
  void SetUp() override {
    test::SecretsTest::SetUp();
    // Every test here needs the real FIDO2 binding; without it the fixture stops before any lock
    // is touched.
    ASSERT_TRUE(Fido2Authenticator::Available(nullptr));
    // The software device is configured through this text; tests rewrite it to switch devices or
    // to inject faults such as omit_id or bad_signature.
    fido_.write("device = key0\npin = 1234\n");
  }

  bool Bind(Authenticator& a, const Bytes& masterKey = {}) {
    // Both error holders are cleared first, so a message left by an earlier call cannot satisfy a
    // later expectation.
    err_ = FidoError();
    error_.clear();
    // An empty masterKey means no previous lock key is offered, which is enough when no password
    // lock exists.
    return Lock().bindKey(a, "blue key", masterKey, err_, &error_);
  }
  bool Unlock(Authenticator& a) {
    err_ = FidoError();
    error_.clear();
    return Lock().unlockWithKey(a, err_, &error_);
  }

  softfido2::Env fido_;
  // The PIN callback always answers 1234, matching the PIN the fixture gives the software device.
  Fido2Authenticator key_{nullptr, [](pl::SecretString& pin) {
                            pin.assign("1234");
                            return true;
                          },
                          nullptr, nullptr};
  Twist twist_{key_};
  FidoError err_;
  std::string error_;
};

TEST_F(AppLockKeyTest, BindsAndUnlocksWithTheBoundKey) {
  ASSERT_TRUE(Bind(key_)) << error_;
  const AppLock::Info info = Lock().info();
  EXPECT_EQ(info.kind, AppLock::kKey);
  EXPECT_EQ(info.label, "blue key");
  EXPECT_EQ(Mode("applock.json"), 0600);
  const std::string file = Read("applock.json");
  // Two unlocks in a row show that an unlock leaves the record usable for the next one.
  ASSERT_TRUE(Unlock(key_)) << error_;
  ASSERT_TRUE(Unlock(key_)) << error_;
  EXPECT_EQ(Read("applock.json"), file);  // an unlock writes nothing
  EXPECT_FALSE(MasterKey::present());
}

TEST_F(AppLockKeyTest, TheRequestsNameTheLocksOwnRelyingPartyAndWantVerification) {
  MakeCredentialRequest create;
  GetAssertionRequest get;
  twist_.onCreate = [&](MakeCredentialRequest& r) { create = r; };
  twist_.onGet = [&](GetAssertionRequest& r) { get = r; };
  ASSERT_TRUE(Bind(twist_)) << error_;
  ASSERT_TRUE(Unlock(twist_)) << error_;
  EXPECT_EQ(create.rpId, AppLock::kKeyLockRpId);
  EXPECT_EQ(get.rpId, AppLock::kKeyLockRpId);
  EXPECT_TRUE(create.requireUserVerification);
  EXPECT_TRUE(get.requireUserVerification);
  // 120000 ms gives the user two minutes to touch the key.
  EXPECT_EQ(create.timeoutMs, 120000);
  AppLock::Record r;
  bool damaged = true;
  ASSERT_TRUE(Lock().load(r, damaged));
  // The unlock request may name only the credential stored at bind time.
  EXPECT_EQ(get.allowCredentials, std::vector<Bytes>{r.credentialId});
  // Each operation signs a challenge of its own.
  GetAssertionRequest first = get;
  ASSERT_TRUE(Unlock(twist_));
  // If challenges were reused, the replay test below could not tell an old answer from a new one.
  EXPECT_NE(get.clientDataHash, first.clientDataHash);
}

TEST_F(AppLockKeyTest, AnotherKeyDoesNotOpenTheLock) {
  ASSERT_TRUE(Bind(key_)) << error_;
  // Only the device changes; the record still names key0's credential.
  fido_.write("device = key1\npin = 1234\n");  // a different key, without the credential
  EXPECT_FALSE(Unlock(key_));
  EXPECT_EQ(err_.kind, FidoError::NoCredential);
  // The authenticator's own detail text is passed through unchanged as the error.
  EXPECT_EQ(error_, err_.detail);
}

TEST_F(AppLockKeyTest, AnAnswerFromAnotherCredentialIsRefused) {
  ASSERT_TRUE(Bind(key_)) << error_;
  // The signature stays genuine; only the id now names another credential, and that alone is
  // refused.
  twist_.onAnswer = [](Assertion& a) { a.credentialId = {1, 2, 3}; };
  EXPECT_FALSE(Unlock(twist_));
  EXPECT_EQ(err_.kind, FidoError::NoCredential);
  EXPECT_EQ(error_, "another key");
}

TEST_F(AppLockKeyTest, AnAnswerWithoutACredentialIdIsJudgedByItsSignature) {
  ASSERT_TRUE(Bind(key_)) << error_;
  // omit_id makes the device leave out the credential id, so the lock must decide by checking the
  // signature against the stored public key.
  fido_.write("device = key0\npin = 1234\nomit_id = 1\n");
  EXPECT_TRUE(Unlock(key_)) << error_;
}

TEST_F(AppLockKeyTest, AForgedOrReplayedSignatureIsRefused) {
  ASSERT_TRUE(Bind(key_)) << error_;
  Assertion recorded;
  twist_.onAnswer = [&](Assertion& a) { recorded = a; };
  ASSERT_TRUE(Unlock(twist_)) << error_;

  // The same answer again, for the next (fresh) challenge.
  twist_.onAnswer = [&](Assertion& a) { a = recorded; };
  EXPECT_FALSE(Unlock(twist_));
  EXPECT_EQ(err_.kind, FidoError::NoCredential);
  EXPECT_EQ(error_, "the signature does not match the bound key");

  twist_.onAnswer = nullptr;
  // Here the device itself returns a bad signature, with no rewriting by Twist.
  fido_.write("device = key0\npin = 1234\nbad_signature = 1\n");
  EXPECT_FALSE(Unlock(key_));
  EXPECT_EQ(error_, "the signature does not match the bound key");
}

TEST_F(AppLockKeyTest, AKeyThatDoesNotVerifyItsUserIsRefused) {
  // A key without a PIN, asked (against the lock's wish) without
  // verification: a touch only.
  fido_.write("device = key0\n");
  // Clearing the flag lets a PIN-less device answer with a touch only; the lock must still refuse
  // the missing verification and record nothing.
  twist_.onCreate = [](MakeCredentialRequest& r) { r.requireUserVerification = false; };
  EXPECT_FALSE(Bind(twist_));
  EXPECT_EQ(err_.kind, FidoError::PinRequired);
  EXPECT_EQ(error_, "the key did not verify its user");
  EXPECT_FALSE(Exists("applock.json"));  // nothing recorded

  fido_.write("device = key0\npin = 1234\n");
  ASSERT_TRUE(Bind(key_)) << error_;
  fido_.write("device = key0\npin = 1234\n# touch only\n");
  // The second half repeats the check at unlock, after a proper bind.
  twist_.onGet = [](GetAssertionRequest& r) { r.requireUserVerification = false; };
  EXPECT_FALSE(Unlock(twist_));
  EXPECT_EQ(err_.kind, FidoError::PinRequired);
  EXPECT_EQ(error_, "the key did not verify its user");
}

TEST_F(AppLockKeyTest, AnswersForAnotherRelyingPartyAreRefused) {
  twist_.onCreate = [](MakeCredentialRequest& r) { r.rpId = "gate.example.test"; };
  EXPECT_FALSE(Bind(twist_));
  EXPECT_EQ(error_, "the credential is for another relying party");
  EXPECT_FALSE(Exists("applock.json"));

  ASSERT_TRUE(Bind(key_)) << error_;
  // The same credential asked for another relying party: a key that keeps
  // credentials per relying party finds none.
  twist_.onGet = [](GetAssertionRequest& r) { r.rpId = "gate.example.test"; };
  EXPECT_FALSE(Unlock(twist_));
  // Only some failure is required, since the kind depends on how the device stores credentials.
  EXPECT_NE(err_.kind, FidoError::None);
  // An answer whose authenticator data names another relying party.
  twist_.onGet = nullptr;
  twist_.onAnswer = [](Assertion& a) {
    const Bytes other = Sha256(std::string_view("gate.example.test"));
    // In WebAuthn authenticator data the first 32 bytes are the SHA-256 of the relying party id;
    // overwriting them leaves the flags and counter after them untouched.
    std::copy(other.begin(), other.end(), a.authenticatorData.begin());
  };
  EXPECT_FALSE(Unlock(twist_));
  EXPECT_EQ(err_.kind, FidoError::Other);
  EXPECT_EQ(error_, "the answer is for another relying party");
}

TEST_F(AppLockKeyTest, BindingOverAPasswordLockNeedsItsMasterKeyAndMakesSecretsPlain) {
  Write("sessions.json", "{\"sessions\":[{\"id\":\"s1\",\"label\":\"One\"}]}");
  const Bytes master = RandomBytes(32);
  ASSERT_TRUE(Lock().save(test::PasswordRecord("pass", master)));
  std::string sealed;
  ASSERT_TRUE(MasterKey::seal(master, "pw-s1", "s1", sealed));
  ASSERT_TRUE(keyring::raw::Store("s1", "One", sealed));

  // Both no key and a random 32-byte key must be refused.
  for (const Bytes& wrong : {Bytes(), RandomBytes(32)}) {
    EXPECT_FALSE(Bind(twist_, wrong));
    EXPECT_EQ(error_, "the master key is needed to replace a password lock");
    // The master key is checked before the FIDO2 device is asked for a credential.
    EXPECT_EQ(twist_.calls, 0);  // refused before the key was asked
    EXPECT_EQ(Lock().info().kind, AppLock::kPassword);
  }
  std::string raw;
  ASSERT_TRUE(keyring::raw::Lookup("s1", raw));
  EXPECT_EQ(raw, sealed);

  ASSERT_TRUE(Bind(twist_, master)) << error_;
  EXPECT_EQ(Lock().info().kind, AppLock::kKey);
  ASSERT_TRUE(keyring::raw::Lookup("s1", raw));
  // After binding, s1 holds its plain value because a key lock keeps no master key to seal under.
  EXPECT_EQ(raw, "pw-s1");
}

TEST_F(AppLockKeyTest, AFailedResealKeepsThePasswordLock) {
  Write("sessions.json", "{\"sessions\":[{\"id\":\"s1\"},{\"id\":\"s2\"}]}");
  const Bytes master = RandomBytes(32);
  ASSERT_TRUE(Lock().save(test::PasswordRecord("pass", master)));
  for (const char* id : {"s1", "s2"}) {
    std::string sealed;
    ASSERT_TRUE(MasterKey::seal(master, "pw", id, sealed));
    ASSERT_TRUE(keyring::raw::Store(id, id, sealed));
  }
  // Only the second keyring store fails; the bind must then keep the password lock and its master
  // key.
  keyring_.failStores(2, 2);
  EXPECT_FALSE(Bind(key_, master));
  EXPECT_EQ(error_, "the keyring did not take a secret");
  EXPECT_EQ(Lock().info().kind, AppLock::kPassword);
  EXPECT_TRUE(Lock().keyMatches(master));
}

// Binding a key over a password lock with any single keyring call failing
// (a lookup that cannot read, a refused store): either the key lock is set
// and every secret is plain, or the password lock stays with every secret
// opening under its key.
TEST_F(AppLockKeyTest, NoKeyringFailureDuringABindLeavesASecretUnderAKeyNobodyHolds) {
  // Three sessions, each looked up twice and stored once, give 6 lookups and 3 stores per reseal.
  constexpr int kLookups = 6, kStores = 3;  // each item read twice, written once
  for (const bool lookups : {true, false}) {
    // Running n to kLookups+1 includes one fault beyond the last call made, so that bind must
    // succeed.
    for (int n = 1; n <= kLookups + 1; ++n) {
      SCOPED_TRACE((lookups ? "lookup " : "store ") + std::to_string(n));
      SaveThreeSessions();
      const Bytes master = RandomBytes(32);
      ASSERT_TRUE(Lock().save(test::PasswordRecord("pass", master)));
      // Sealing the three plain secrets under master first gives the bind sealed secrets to turn
      // plain.
      ASSERT_EQ(Lock().resealSecrets({}, master, nullptr), AppLock::kResealDone);
      if (lookups) {
        keyring_.failLookups(n, n);
      } else {
        keyring_.failStores(n, n);
      }
      const bool bound = Bind(key_, master);
      // The injected faults are cleared before checking, so the checks read the keyring normally.
      keyring_.failLookups(0, -1);
      keyring_.failStores(0, -1);
      // For example, a failing sixth lookup makes the bind fail and a failing seventh lets it
      // succeed; for stores the cut is between 3 and 4.
      EXPECT_EQ(bound, n > (lookups ? kLookups : kStores)) << error_;
      EXPECT_EQ(Lock().info().kind, bound ? AppLock::kKey : AppLock::kPassword);
      // Each secret must open under whichever lock is set now.
      ExpectReadableUnderTheLock({master});
    }
  }
}

TEST_F(AppLockKeyTest, UnlockWithoutAKeyLockNeverAsksTheKey) {
  struct Row {
    const char* name;
    std::string file;  // empty: no file
  } rows[] = {
      {"no lock", ""},
      {"damaged file", "{\"method\":\"key\"}"},
      {"password lock", "password"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The file is removed each round so one row's lock does not carry into the next.
    std::filesystem::remove(Path("applock.json"));
    if (row.file == "password") {
      ASSERT_TRUE(Lock().save(test::PasswordRecord("pass", RandomBytes(32))));
    } else if (!row.file.empty()) {
      Write("applock.json", row.file);
    }
    EXPECT_FALSE(Unlock(twist_));
    EXPECT_EQ(error_, "no key is bound");
    // With no usable key lock, the refusal comes before the authenticator is called.
    EXPECT_EQ(twist_.calls, 0);
  }
}

TEST_F(AppLockKeyTest, ANewBindingReplacesTheOldKeyWithoutAskingIt) {
  ASSERT_TRUE(Bind(key_)) << error_;
  fido_.write("device = key1\npin = 1234\n");
  // Rebinding succeeds with key1 alone; the old key0 credential is never asked for.
  ASSERT_TRUE(Bind(key_)) << error_;
  EXPECT_TRUE(Unlock(key_)) << error_;
  fido_.write("device = key0\npin = 1234\n");
  // After rebinding, the first key no longer opens the lock.
  EXPECT_FALSE(Unlock(key_));
}

}  // namespace
}  // namespace pl::lxc
