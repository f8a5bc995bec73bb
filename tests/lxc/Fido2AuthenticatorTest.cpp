// The FIDO2 authenticator through the real binding over the software FIDO2
// library (PELLORA_LIBFIDO2 names it; see Fido2AuthenticatorTest.cmake).
#include "lxc/Fido2Authenticator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "tests/lxc/SoftFido2Harness.h"

namespace pl::lxc {
namespace {

using softfido2::Bytes;

// The relying-party id used in every request. The tests compare rpIdHash against Sha256 of this
// same string.
const std::string kRp = "gate.example.test";

// The fixture requires a usable binding before each test. After each test it checks that the
// library keeps no live object of any kind.
class Fido2AuthenticatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Fido2Authenticator::Available(nullptr)); }

  void TearDown() override {
    // After every operation, good or bad, the library holds nothing of ours.
    for (const char* kind : {"dev", "open", "cred", "assert", "info"}) {
      SCOPED_TRACE(kind);
      EXPECT_EQ(softfido2::Live(kind), 0);
    }
  }

  // Records every status text in `statuses`. The two trailing nulls are the one-time-code
  // callbacks, in the constructor order that the last test uses.
  Fido2Authenticator make(Fido2Authenticator::AskPinFn askPin = nullptr) {
    return Fido2Authenticator([this](const std::string& t) { statuses.push_back(t); }, std::move(askPin),
                              nullptr, nullptr);
  }

  // The uv argument becomes requireUserVerification. The 8-byte userId appears in the log as
  // 0102030405060708.
  static MakeCredentialRequest credRequest(bool uv = false) {
    MakeCredentialRequest r;
    r.rpId = kRp;
    r.rpName = "Test Gate";
    r.userId = {1, 2, 3, 4, 5, 6, 7, 8};
    r.userName = "alice";
    r.userDisplayName = "Alice";
    r.clientDataHash = softfido2::Sha256("{\"type\":\"webauthn.create\"}");
    r.requireUserVerification = uv;
    r.timeoutMs = 30000;
    return r;
  }

  static GetAssertionRequest assertRequest(const std::vector<Bytes>& allow, bool uv = false) {
    GetAssertionRequest r;
    r.rpId = kRp;
    r.clientDataHash = softfido2::Sha256("{\"type\":\"webauthn.get\"}");
    r.allowCredentials = allow;
    r.requireUserVerification = uv;
    r.timeoutMs = 30000;
    return r;
  }

  // A PIN prompt that types `pin` and counts its calls in `asked`.
  static Fido2Authenticator::AskPinFn answering(const std::string& pin, int* asked = nullptr) {
    // Copies the PIN into the closure and always accepts. `asked` may be null when the caller does
    // not count the prompts.
    return [pin, asked](pl::SecretString& out) {
      if (asked) ++*asked;
      out.assign(pin);
      return true;
    };
  }

  // Enrols a credential on the single key `path` (with `pin`, and `extra`
  // settings), then clears the log and the statuses.
  Registration enrolOn(const std::string& path, const std::string& pin = "", const std::string& extra = "") {
    // Later tests rewrite the configuration with env.write and still find this credential on the
    // same path. A PIN is written only when one is given.
    env.write("device = " + path + "\n" + (pin.empty() ? "" : "pin = " + pin + "\n") + extra);
    auto auth = make(answering(pin));
    Registration reg;
    FidoError err;
    // Verification is required exactly when a PIN is given, so the enrolment prompts for the PIN
    // and uses it.
    EXPECT_TRUE(auth.makeCredential(credRequest(!pin.empty()), reg, err)) << err.detail;
    // Clearing these leaves each test's checks with only its own operation's statuses and calls.
    statuses.clear();
    env.clearLog();
    return reg;
  }

  softfido2::Env env;
  std::vector<std::string> statuses;
};

// The authData inside an attestation object of format "none".
Bytes AuthDataOf(const Bytes& attestation) {
  // The fixed CBOR bytes that come before authData in a "none" attestation object, the same bytes
  // spelled out in the attestation-object test at the end.
  static const Bytes prefix = {0xA3, 0x63, 'f', 'm', 't', 0x64, 'n', 'o', 'n', 'e', 0x67, 'a', 't', 't',
                               'S',  't',  'm', 't', 0xA0, 0x68, 'a', 'u', 't', 'h', 'D',  'a', 't', 'a'};
  // At least two bytes past the prefix are needed to read a length head. Any mismatch returns an
  // empty result.
  if (attestation.size() < prefix.size() + 2 || !std::equal(prefix.begin(), prefix.end(), attestation.begin()))
    return {};
  size_t pos = prefix.size();
  size_t len = 0;
  // Only the one-byte (0x58) and two-byte (0x59) big-endian length heads are read, which covers
  // every authData size these tests make. Example: 0x59 0x01 0x00 gives 256 and starts the data
  // three bytes later.
  if (attestation[pos] == 0x58) {
    len = attestation[pos + 1];
    pos += 2;
  } else if (attestation[pos] == 0x59) {
    len = (size_t{attestation[pos + 1]} << 8) | attestation[pos + 2];
    pos += 3;
  } else {
    return {};
  }
  // The declared length must use up the rest of the object exactly, otherwise the result is empty.
  if (attestation.size() - pos != len) return {};
  return Bytes(attestation.begin() + pos, attestation.end());
}

TEST_F(Fido2AuthenticatorTest, MadeCredentialSignsAssertionsThatVerify) {
  auto auth = make();
  Registration reg;
  FidoError err;
  auto mreq = credRequest();
  ASSERT_TRUE(auth.makeCredential(mreq, reg, err)) << err.detail;
  EXPECT_EQ(reg.attestationFormat, "packed");
  // Without a PIN, a single plain "touch your key" status is given.
  EXPECT_EQ(statuses, std::vector<std::string>{"touch your key"});

  softfido2::AttestedData att;
  ASSERT_TRUE(softfido2::ParseAttested(AuthDataOf(reg.attestationObject), att));
  EXPECT_EQ(att.rpIdHash, softfido2::Sha256(kRp));
  EXPECT_EQ(att.flags & 0x41, 0x41);  // UP and AT
  EXPECT_EQ(att.flags & 0x04, 0);     // no UV without a PIN
  EXPECT_EQ(att.credentialId, reg.credentialId);
  EXPECT_EQ(att.kty, 2);
  EXPECT_EQ(att.alg, -7);
  EXPECT_EQ(att.crv, 1);
  // The harness makes 32-byte credential ids, which the ownership test in the other file also
  // relies on.
  ASSERT_EQ(reg.credentialId.size(), 32u);

  Assertion as;
  // Preset so that the check below can show the value is kept when the key returns no user handle.
  as.userHandle = {0xEE};
  auto areq = assertRequest({reg.credentialId});
  ASSERT_TRUE(auth.getAssertion(areq, as, err)) << err.detail;
  EXPECT_EQ(as.credentialId, reg.credentialId);
  EXPECT_EQ(as.userHandle, Bytes{0xEE});  // the key returned none
  // 37 = 32 rpIdHash + 1 flags + 4 counter. An assertion carries no attested credential data.
  ASSERT_EQ(as.authenticatorData.size(), 37u);
  EXPECT_EQ(Bytes(as.authenticatorData.begin(), as.authenticatorData.begin() + 32), softfido2::Sha256(kRp));
  EXPECT_EQ(as.authenticatorData[32] & 0x01, 0x01);
  // The counter is bytes 33..36 in big-endian order and must have gone up since the registration.
  uint32_t counter = (uint32_t{as.authenticatorData[33]} << 24) | (uint32_t{as.authenticatorData[34]} << 16) |
                     (uint32_t{as.authenticatorData[35]} << 8) | as.authenticatorData[36];
  EXPECT_GT(counter, att.counter);
  // The signature is checked with the public key taken from the attestation, over the assertion's
  // authData and its own request hash.
  EXPECT_TRUE(softfido2::VerifyEs256(att.x, att.y, as.authenticatorData, areq.clientDataHash, as.signature));
  // The check itself is not blind: another hash or a changed byte fails.
  EXPECT_FALSE(softfido2::VerifyEs256(att.x, att.y, as.authenticatorData, mreq.clientDataHash, as.signature));
  Bytes changed = as.authenticatorData;
  changed[36] ^= 1;
  EXPECT_FALSE(softfido2::VerifyEs256(att.x, att.y, changed, areq.clientDataHash, as.signature));

  // What the binding asked of the library.
  EXPECT_EQ(env.calls("fido_init"), std::vector<std::string>{"fido_init flags=0"});
  // The same value as att.alg above.
  EXPECT_EQ(env.calls("fido_cred_set_type"), std::vector<std::string>{"fido_cred_set_type -7"});
  EXPECT_EQ(env.calls("fido_cred_set_rp"), std::vector<std::string>{"fido_cred_set_rp id=" + kRp + " name=Test Gate"});
  EXPECT_EQ(env.calls("fido_cred_set_user"),
            std::vector<std::string>{"fido_cred_set_user id=0102030405060708 name=alice display=Alice icon=(null)"});
  // "omit" shows that the binding leaves rk and uv unset unless verification is required without a
  // PIN.
  EXPECT_EQ(env.calls("fido_cred_set_rk"), std::vector<std::string>{"fido_cred_set_rk omit"});
  EXPECT_EQ(env.calls("fido_cred_set_uv"), std::vector<std::string>{"fido_cred_set_uv omit"});
  // User presence is always asked for, and uv is omitted when it is not required.
  EXPECT_EQ(env.calls("fido_assert_set_up"), std::vector<std::string>{"fido_assert_set_up true"});
  EXPECT_EQ(env.calls("fido_assert_set_uv"), std::vector<std::string>{"fido_assert_set_uv omit"});
  EXPECT_EQ(env.calls("fido_assert_allow_cred"),
            std::vector<std::string>{"fido_assert_allow_cred " + softfido2::Hex(reg.credentialId)});
}

// With a key that verifies by itself and has no PIN, the binding sends uv=true. The prompt fails
// the test if it is ever called.
TEST_F(Fido2AuthenticatorTest, UserVerificationIsAskedOfTheKeyOnlyWithoutPin) {
  // A key with built-in verification and no PIN: uv is sent as true.
  env.write("device = k\nuv = 1\n");
  auto auth = make([](pl::SecretString&) {
    ADD_FAILURE() << "no PIN prompt for a key without a PIN";
    return false;
  });
  Registration reg;
  FidoError err;
  ASSERT_TRUE(auth.makeCredential(credRequest(true), reg, err)) << err.detail;
  Assertion as;
  ASSERT_TRUE(auth.getAssertion(assertRequest({reg.credentialId}, true), as, err)) << err.detail;
  EXPECT_EQ(as.authenticatorData[32] & 0x05, 0x05);  // UP and UV
  EXPECT_EQ(env.calls("fido_cred_set_uv"), std::vector<std::string>{"fido_cred_set_uv true"});
  EXPECT_EQ(env.calls("fido_assert_set_uv"), std::vector<std::string>{"fido_assert_set_uv true"});
}

// Out-of-range values are clamped to the bounds. Example: -5 and 999 both send 1000, and 600001
// sends 600000.
TEST_F(Fido2AuthenticatorTest, TimeLimitIsClampedToOneSecondToTenMinutes) {
  struct Row {
    const char* name;
    int timeoutMs;
    int sent;
  };
  const Row rows[] = {{"zero", 0, 1000},           {"negative", -5, 1000},   {"below", 999, 1000},
                      {"lowest", 1000, 1000},       {"usual", 30000, 30000}, {"highest", 600000, 600000},
                      {"above", 600001, 600000}};
  auto auth = make();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets an empty log, so exactly one timeout call is expected per row.
    env.clearLog();
    auto req = credRequest();
    req.timeoutMs = row.timeoutMs;
    Registration reg;
    FidoError err;
    ASSERT_TRUE(auth.makeCredential(req, reg, err)) << err.detail;
    EXPECT_EQ(env.calls("fido_dev_set_timeout"),
              std::vector<std::string>{"fido_dev_set_timeout ms=" + std::to_string(row.sent)});
  }
}

// With no key, neither the PIN prompt nor the status callback runs, so the device check comes
// before both.
TEST_F(Fido2AuthenticatorTest, NoKeyPluggedRunsNoCallback) {
  env.write("devices = 0\n");
  int asked = 0;
  auto auth = make([&asked](pl::SecretString&) {
    ++asked;
    return true;
  });
  Registration reg;
  FidoError err;
  EXPECT_FALSE(auth.makeCredential(credRequest(true), reg, err));
  EXPECT_EQ(err.kind, FidoError::NoDevice);
  EXPECT_EQ(err.detail, "no FIDO2 security key is plugged in");
  Assertion as;
  FidoError err2;
  EXPECT_FALSE(auth.getAssertion(assertRequest({{1}}, true), as, err2));
  EXPECT_EQ(err2.kind, FidoError::NoDevice);
  EXPECT_EQ(err2.detail, "no FIDO2 security key is plugged in");
  // A failing listing reads as no key too.
  env.write("manifest = fail\ndevices = 1\n");
  FidoError err3;
  EXPECT_FALSE(auth.getAssertion(assertRequest({{1}}), as, err3));
  EXPECT_EQ(err3.kind, FidoError::NoDevice);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(statuses.empty());
}

TEST_F(Fido2AuthenticatorTest, KeyThatCannotBeOpened) {
  Registration regB = enrolOn("keyB");
  // keyA cannot be opened. makeCredential uses the first key only and stops there with NoDevice.
  env.write("device = keyA\nopen = fail\ndevice = keyB\n");
  auto auth = make();
  Registration reg;
  FidoError err;
  EXPECT_FALSE(auth.makeCredential(credRequest(), reg, err));
  EXPECT_EQ(err.kind, FidoError::NoDevice);
  EXPECT_EQ(err.detail, "cannot open keyA (permissions? udev rule)");
  // getAssertion goes on to the next key.
  Assertion as;
  EXPECT_TRUE(auth.getAssertion(assertRequest({regB.credentialId}), as, err)) << err.detail;
  EXPECT_EQ(as.credentialId, regB.credentialId);
  // Only unopenable keys: the last one's text.
  env.write("device = keyA\nopen = fail\ndevice = keyC\nopen = fail\n");
  FidoError err2;
  EXPECT_FALSE(auth.getAssertion(assertRequest({regB.credentialId}), as, err2));
  EXPECT_EQ(err2.kind, FidoError::NoDevice);
  EXPECT_EQ(err2.detail, "cannot open keyC (permissions? udev rule)");
}

// keyA answers 46 (0x2E) with no statement, so keyB is tried and succeeds. Each key call gives its
// own status, which is why the status appears twice.
TEST_F(Fido2AuthenticatorTest, SecondKeyIsTriedWhenTheFirstHoldsNoCredential) {
  Registration reg = enrolOn("keyB");
  env.write("device = keyA\ndevice = keyB\n");
  auto auth = make();
  Assertion as;
  FidoError err;
  auto req = assertRequest({reg.credentialId});
  ASSERT_TRUE(auth.getAssertion(req, as, err)) << err.detail;
  EXPECT_EQ(as.credentialId, reg.credentialId);
  EXPECT_EQ(statuses, (std::vector<std::string>{"touch your key", "touch your key"}));
  EXPECT_EQ(env.calls("fido_dev_get_assert"),
            (std::vector<std::string>{"fido_dev_get_assert path=keyA pin=none up=true uv=omit -> 46 count=0",
                                      "fido_dev_get_assert path=keyB pin=none up=true uv=omit -> 0 count=1"}));

  // Neither key holds it: the key's own text for 0x2E.
  FidoError err2;
  // When no key holds the credential, the error carries the last key's own text for 0x2E.
  EXPECT_FALSE(auth.getAssertion(assertRequest({{9, 9, 9}}), as, err2));
  EXPECT_EQ(err2.kind, FidoError::NoCredential);
  EXPECT_EQ(err2.detail, softfido2::Strerr(0x2E));

  // makeCredential uses the first key only.
  env.clearLog();
  Registration reg2;
  ASSERT_TRUE(auth.makeCredential(credRequest(), reg2, err)) << err.detail;
  // Only keyA is opened, even though keyB is listed.
  EXPECT_EQ(env.calls("fido_dev_open"), std::vector<std::string>{"fido_dev_open path=keyA -> 0"});
}

// The PIN is asked once and sent to both keys, with uv omitted because a PIN is given.
TEST_F(Fido2AuthenticatorTest, PinIsAskedOnceAndUsedForEveryKey) {
  Registration reg = enrolOn("keyB", "1234");
  env.write("device = keyA\npin = 1234\ndevice = keyB\npin = 1234\n");
  int asked = 0;
  auto auth = make(answering("1234", &asked));
  Assertion as;
  FidoError err;
  ASSERT_TRUE(auth.getAssertion(assertRequest({reg.credentialId}, true), as, err)) << err.detail;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(as.authenticatorData[32] & 0x04, 0x04);  // verified by the PIN
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"PIN accepted - touch your key", "PIN accepted - touch your key"}));
  // The second key gets the same PIN and no verification option.
  EXPECT_EQ(env.calls("fido_dev_get_assert"),
            (std::vector<std::string>{"fido_dev_get_assert path=keyA pin=set up=true uv=omit -> 46 count=0",
                                      "fido_dev_get_assert path=keyB pin=set up=true uv=omit -> 0 count=1"}));
}

// When verification is required and the key has a PIN, the PIN is sent and uv is omitted, yet the
// UV flag is still set.
TEST_F(Fido2AuthenticatorTest, PinForMakeCredentialWhenVerificationIsRequired) {
  env.write("device = k\npin = 4321\n");
  int asked = 0;
  auto auth = make(answering("4321", &asked));
  Registration reg;
  FidoError err;
  ASSERT_TRUE(auth.makeCredential(credRequest(true), reg, err)) << err.detail;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(statuses, std::vector<std::string>{"PIN accepted - touch your key"});
  softfido2::AttestedData att;
  ASSERT_TRUE(softfido2::ParseAttested(AuthDataOf(reg.attestationObject), att));
  EXPECT_EQ(att.flags & 0x04, 0x04);
  EXPECT_EQ(env.calls("fido_cred_set_uv"), std::vector<std::string>{"fido_cred_set_uv omit"});
  EXPECT_EQ(env.calls("fido_dev_make_cred"),
            std::vector<std::string>{"fido_dev_make_cred path=k pin=set rk=omit uv=omit -> 0"});
}

// 0x36 (54 in the log) without a callback is final. With a callback the PIN is asked once, and the
// retry opens and closes a fresh device, which gives two opens and two closes.
TEST_F(Fido2AuthenticatorTest, PinRequiredAnswerAsksOnceAndRetriesOnAFreshHandle) {
  // The key has a PIN but verification was not asked for: it answers 0x36.
  env.write("device = k\npin = 1111\n");
  {
    SCOPED_TRACE("without a PIN callback");
    auto auth = make();
    Registration reg;
    FidoError err;
    EXPECT_FALSE(auth.makeCredential(credRequest(), reg, err));
    EXPECT_EQ(err.kind, FidoError::PinRequired);
    EXPECT_EQ(err.detail, softfido2::Strerr(0x36));
  }
  {
    SCOPED_TRACE("with a PIN callback");
    env.clearLog();
    int asked = 0;
    auto auth = make(answering("1111", &asked));
    Registration reg;
    FidoError err;
    ASSERT_TRUE(auth.makeCredential(credRequest(), reg, err)) << err.detail;
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(env.calls("fido_dev_make_cred"),
              (std::vector<std::string>{"fido_dev_make_cred path=k pin=none rk=omit uv=omit -> 54",
                                        "fido_dev_make_cred path=k pin=set rk=omit uv=omit -> 0"}));
    EXPECT_EQ(env.calls("fido_dev_open").size(), 2u);
    EXPECT_EQ(env.calls("fido_dev_close").size(), 2u);
  }
  {
    // A second 0x36 after the PIN has been given is final. The PIN is asked only once.
    SCOPED_TRACE("0x36 twice");
    env.write("device = k\nscript = 0x36, 0x36\n");
    int asked = 0;
    auto auth = make(answering("1111", &asked));
    Registration reg;
    FidoError err;
    EXPECT_FALSE(auth.makeCredential(credRequest(), reg, err));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(err.kind, FidoError::PinRequired);
    EXPECT_EQ(err.detail, softfido2::Strerr(0x36));
  }
}

// Here the assertion path treats 0x36 the same way. Without a callback it stops at once and does
// not open the second key.
TEST_F(Fido2AuthenticatorTest, PinRequiredAnswerDuringAssertion) {
  Registration reg = enrolOn("k", "2222");
  // A key that always wants verification answers 0x36 without the PIN.
  env.write("device = k\npin = 2222\nalways_uv = 1\ndevice = other\n");
  {
    SCOPED_TRACE("without a PIN callback: stop, later keys are not tried");
    auto auth = make();
    Assertion as;
    FidoError err;
    EXPECT_FALSE(auth.getAssertion(assertRequest({reg.credentialId}), as, err));
    EXPECT_EQ(err.kind, FidoError::PinRequired);
    EXPECT_EQ(err.detail, softfido2::Strerr(0x36));
    EXPECT_TRUE(env.calls("fido_dev_open path=other").empty());
  }
  {
    SCOPED_TRACE("with a PIN callback");
    env.clearLog();
    int asked = 0;
    auto auth = make(answering("2222", &asked));
    Assertion as;
    FidoError err;
    ASSERT_TRUE(auth.getAssertion(assertRequest({reg.credentialId}), as, err)) << err.detail;
    EXPECT_EQ(asked, 1);
    // One assertion call without the PIN and one retry with it.
    EXPECT_EQ(env.calls("fido_dev_get_assert path=k").size(), 2u);
  }
}

// A refused prompt ends everything as Cancelled before any key call, and the text typed so far is
// dropped. No status is given because no key call happens.
TEST_F(Fido2AuthenticatorTest, RefusedPinCancelsAndTriesNoOtherKey) {
  env.write("device = keyA\npin = 1234\ndevice = keyB\npin = 1234\n");
  int asked = 0;
  auto auth = make([&asked](pl::SecretString& pin) {
    ++asked;
    pin.assign("partial");  // what was typed before the refusal is not used
    return false;
  });
  Assertion as;
  FidoError err;
  EXPECT_FALSE(auth.getAssertion(assertRequest({{1, 2}}, true), as, err));
  EXPECT_EQ(err.kind, FidoError::Cancelled);
  EXPECT_EQ(err.detail, "PIN entry cancelled");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(env.calls("fido_dev_open path=keyB").empty());
  EXPECT_TRUE(env.calls("fido_dev_get_assert").empty());
  EXPECT_TRUE(statuses.empty());

  Registration reg;
  FidoError err2;
  EXPECT_FALSE(auth.makeCredential(credRequest(true), reg, err2));
  EXPECT_EQ(err2.kind, FidoError::Cancelled);
  EXPECT_EQ(err2.detail, "PIN entry cancelled");
  EXPECT_TRUE(env.calls("fido_dev_make_cred").empty());
}

// With two retries, the first wrong PIN gives PinInvalid (0x31) and the second gives PinBlocked
// (0x32). Once blocked, even the right PIN fails.
TEST_F(Fido2AuthenticatorTest, WrongPinsCountDownToBlocked) {
  Registration reg = enrolOn("k", "1234", "retries = 2\n");
  env.write("device = k\npin = 1234\nretries = 2\n");
  auto wrong = make(answering("0000"));
  Assertion as;
  FidoError err;
  EXPECT_FALSE(wrong.getAssertion(assertRequest({reg.credentialId}, true), as, err));
  EXPECT_EQ(err.kind, FidoError::PinInvalid);
  EXPECT_EQ(err.detail, softfido2::Strerr(0x31));
  EXPECT_FALSE(wrong.getAssertion(assertRequest({reg.credentialId}, true), as, err));
  EXPECT_EQ(err.kind, FidoError::PinBlocked);
  EXPECT_EQ(err.detail, softfido2::Strerr(0x32));
  // Blocked for good: the right PIN no longer helps.
  auto right = make(answering("1234"));
  EXPECT_FALSE(right.getAssertion(assertRequest({reg.credentialId}, true), as, err));
  EXPECT_EQ(err.kind, FidoError::PinBlocked);
}

// Each row cancels at a different moment and must end in Cancelled. With touch=never the key call
// can end only through a cancel or the 600000 ms limit, so a lost cancel would hang the row for
// ten minutes.
TEST_F(Fido2AuthenticatorTest, ACancelIsNeverLostWhereverItComes) {
  enum class When {
    Before,     // before the operation starts
    Taking,     // while the key takes the request in, not yet waiting
    Unordered,  // once from another thread, in no set order with the operation
  };
  struct Row {
    const char* name;
    const char* cancelCode;  // what the key answers once cancelled
    bool assertion;
    When when;
  };
  const Row rows[] = {{"make, before the operation", "0x2d", false, When::Before},
                      {"assert, before the operation", "0x2d", true, When::Before},
                      {"make, key taking the request in, keep-alive cancel", "0x2d", false, When::Taking},
                      {"make, key taking the request in, any code", "0x7f", false, When::Taking},
                      {"assert, key taking the request in, any code", "-2", true, When::Taking},
                      {"make, from another thread", "0x2d", false, When::Unordered},
                      {"assert, from another thread", "0x2d", true, When::Unordered}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the assertion rows need a credential to look for.
    Registration reg = row.assertion ? enrolOn("k") : Registration{};
    // Never touched: only a cancel that reaches the waiting key ends its
    // call before the 10-minute limit.
    env.write(std::string("device = k\ntouch = never\ncancel_code = ") + row.cancelCode + "\n" +
              (row.when == When::Taking ? "hold = 1\n" : ""));
    env.clearLog();
    auto auth = make();
    // A cancel set before the call must still end this operation.
    if (row.when == When::Before) auth.cancel();
    FidoError err;
    bool ok = true;
    std::thread operation([&] {
      if (row.assertion) {
        Assertion as;
        GetAssertionRequest request = assertRequest({reg.credentialId});
        request.timeoutMs = 600000;
        ok = auth.getAssertion(request, as, err);
      } else {
        Registration out;
        MakeCredentialRequest request = credRequest();
        request.timeoutMs = 600000;
        ok = auth.makeCredential(request, out, err);
      }
    });
    if (row.when == When::Taking) {
      // WaitHeld returns 1 once the key holds the request, so the cancel below lands while nothing
      // is waiting yet.
      EXPECT_EQ(softfido2::WaitHeld(60000), 1);
      auth.cancel();
      // The cancel reached the key before anything waited there: on its
      // own it would be lost.
      EXPECT_FALSE(env.calls("fido_dev_cancel path=k waiting=0").empty());
      // After the release, the check at 816 requires a cancel logged with waiting=1. So a cancel
      // that came early must reach the key again once it waits.
      EXPECT_TRUE(softfido2::Release());
    } else if (row.when == When::Unordered) {
      auth.cancel();
    }
    operation.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(err.kind, FidoError::Cancelled);
    EXPECT_EQ(err.detail, "cancelled");
    const std::vector<std::string> calls =
        env.calls(row.assertion ? "fido_dev_get_assert path=k" : "fido_dev_make_cred path=k");
    if (row.when == When::Before) {
      // Ended before it opened a key.
      EXPECT_TRUE(env.calls("fido_dev_open").empty());
      EXPECT_TRUE(calls.empty());
      continue;
    }
    if (row.when == When::Taking) {
      EXPECT_EQ(calls.size(), 1u);
    }
    // A cancel from the other thread may come before the key call. The operation then ends with no
    // key call at all.
    if (calls.empty()) continue;  // an unordered cancel that came before the key call
    // The cancel reached the waiting key and ended the wait: the key gave
    // its cancel answer, not the one for a time limit run out.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(env.calls("fido_dev_cancel path=k waiting=1").empty());
    // strtol with base 0 reads hex and signed text: "0x2d" gives 45, "0x7f" gives 127 and "-2"
    // gives -2. The logged answer must contain that code.
    const std::string answer = "-> " + std::to_string(std::strtol(row.cancelCode, nullptr, 0));
    EXPECT_NE(calls[0].find(answer), std::string::npos) << calls[0];
  }
}

// Each status marks the start of one key call, and the canceller cancels right after each new one.
// Of 200 operations, odd iterations assert and even ones make.
TEST_F(Fido2AuthenticatorTest, CancelRacingTheEndOfAKeyCallNeverReachesAFreedDevice) {
  // Keys touched at once: each key call ends, and its handle is closed and
  // freed, while another thread cancels it as soon as it has started. A
  // cancel that reached a closed or freed handle is refused by the library
  // (or, freed, shows up under the sanitizers).
  Registration reg = enrolOn("k");
  env.write("device = k\n");
  std::atomic<int> keyCalls{0};
  // The status callback counts key calls instead of recording texts. keyCalls is atomic because
  // the canceller thread reads it.
  Fido2Authenticator auth([&](const std::string&) { ++keyCalls; }, nullptr, nullptr, nullptr);
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    int seen = 0;
    while (!done.load()) {
      const int now = keyCalls.load();
      if (now != seen) {
        seen = now;
        auth.cancel();
      }
      std::this_thread::yield();
    }
  });
  int cancelled = 0;
  for (int i = 0; i < 200; ++i) {
    FidoError err;
    bool ok;
    if (i % 2) {
      Assertion as;
      ok = auth.getAssertion(assertRequest({reg.credentialId}), as, err);
    } else {
      Registration out;
      ok = auth.makeCredential(credRequest(), out, err);
    }
    if (!ok) {
      ++cancelled;
      EXPECT_EQ(err.kind, FidoError::Cancelled) << err.detail;
      EXPECT_EQ(err.detail, "cancelled");
    }
  }
  done = true;
  canceller.join();
  // The first operation met no cancel before its key call, and each cancel
  // (one per key call at most) ended one operation at most.
  EXPECT_GT(keyCalls.load(), 0);
  // Each cancel can end at most one operation, so the number of failed operations cannot exceed
  // the number of key calls.
  EXPECT_LE(cancelled, keyCalls.load());
  // Every cancel that reached the library found its key open.
  const std::vector<std::string> cancels = env.calls("fido_dev_cancel");
  // Every cancel the library saw must name the open device k. Any "refused" line would be a cancel
  // sent to a closed handle.
  for (const std::string& line : cancels) EXPECT_EQ(line.rfind("fido_dev_cancel path=k waiting=", 0), 0u) << line;
  EXPECT_TRUE(env.calls("fido_dev_cancel refused").empty());
}

// One pending cancel ends only the next operation. The operations after it run normally.
TEST_F(Fido2AuthenticatorTest, ACancelEndsOneOperationOnly) {
  auto auth = make();
  auth.cancel();
  Registration reg;
  FidoError err;
  EXPECT_FALSE(auth.makeCredential(credRequest(), reg, err));
  EXPECT_EQ(err.kind, FidoError::Cancelled);
  // The cancelled operation took the cancel with it.
  EXPECT_TRUE(auth.makeCredential(credRequest(), reg, err)) << err.detail;
  Assertion as;
  EXPECT_TRUE(auth.getAssertion(assertRequest({reg.credentialId}), as, err)) << err.detail;
}

// The prompt reaches the authenticator through the unique_ptr, which is set only after
// construction, so it can cancel from inside its own call.
TEST_F(Fido2AuthenticatorTest, CancelDuringThePinPromptEndsTheOperationBeforeItsKeyCall) {
  Registration reg = enrolOn("k", "1234");
  std::unique_ptr<Fido2Authenticator> auth;
  bool cancelInPrompt = true;
  auth = std::make_unique<Fido2Authenticator>(nullptr,
                                              [&](pl::SecretString& pin) {
                                                if (cancelInPrompt) auth->cancel();
                                                pin.assign("1234");
                                                return true;
                                              },
                                              nullptr, nullptr);
  Assertion as;
  FidoError err;
  EXPECT_FALSE(auth->getAssertion(assertRequest({reg.credentialId}, true), as, err));
  EXPECT_EQ(err.kind, FidoError::Cancelled);
  EXPECT_EQ(err.detail, "cancelled");
  // The cancel made during the prompt stops the operation before any assertion call.
  EXPECT_TRUE(env.calls("fido_dev_get_assert").empty());
  cancelInPrompt = false;
  EXPECT_TRUE(auth->getAssertion(assertRequest({reg.credentialId}, true), as, err)) << err.detail;
  // The log was not cleared, so this single call shows that the first attempt made none.
  EXPECT_EQ(env.calls("fido_dev_get_assert").size(), 1u);
}

// Each key answer maps to an error kind, and 0x2B and 0x2C depend on whether verification was
// required. Every row runs for both make and assert, and the detail is always the key's own text.
TEST_F(Fido2AuthenticatorTest, KeyAnswersMapToKinds) {
  struct Row {
    int code;
    bool requireUv;
    int kind;
  };
  const Row rows[] = {
      {0x19, false, FidoError::AlreadyEnrolled}, {0x27, false, FidoError::Cancelled},
      {0x2D, false, FidoError::Cancelled},       {0x30, false, FidoError::Cancelled},
      {0x2E, false, FidoError::NoCredential},    {0x2F, false, FidoError::Timeout},
      {0x3A, false, FidoError::Timeout},         {0x31, false, FidoError::PinInvalid},
      {0x3F, false, FidoError::PinInvalid},      {0x32, false, FidoError::PinBlocked},
      {0x34, false, FidoError::PinBlocked},      {0x3C, false, FidoError::PinBlocked},
      {0x35, false, FidoError::PinRequired},     {0x36, false, FidoError::PinRequired},
      {0x2B, true, FidoError::PinRequired},      {0x2B, false, FidoError::Other},
      {0x2C, true, FidoError::PinRequired},      {0x2C, false, FidoError::Other},
      {0x33, false, FidoError::Other},           {0x7F, false, FidoError::Other},
      {-2, false, FidoError::Other},             {-7, false, FidoError::Other},
  };
  auto auth = make();  // no PIN callback: 0x36 is final
  for (const Row& row : rows) {
    for (bool assertion : {false, true}) {
      SCOPED_TRACE(std::to_string(row.code) + (row.requireUv ? " uv" : "") + (assertion ? " assert" : " make"));
      // A fresh script per row: the library restarts it on a new config.
      env.write("device = k\nscript = " + std::to_string(row.code) + "\n# " + std::to_string(row.code) +
                (assertion ? "a" : "m") + (row.requireUv ? "u" : "") + "\n");
      FidoError err;
      bool ok;
      if (assertion) {
        Assertion as;
        ok = auth.getAssertion(assertRequest({{1, 2, 3}}, row.requireUv), as, err);
      } else {
        Registration reg;
        ok = auth.makeCredential(credRequest(row.requireUv), reg, err);
      }
      EXPECT_FALSE(ok);
      EXPECT_EQ(err.kind, row.kind);
      EXPECT_EQ(err.detail, softfido2::Strerr(row.code));
    }
  }
}

// Every excluded id is passed on once, in order. A match on the key gives AlreadyEnrolled with the
// key's text for 0x19.
TEST_F(Fido2AuthenticatorTest, ExcludedCredentialIsAlreadyEnrolled) {
  auto auth = make();
  Registration reg;
  FidoError err;
  ASSERT_TRUE(auth.makeCredential(credRequest(), reg, err)) << err.detail;
  auto req = credRequest();
  req.excludeCredentials = {{7, 7, 7}, reg.credentialId};
  Registration again;
  EXPECT_FALSE(auth.makeCredential(req, again, err));
  EXPECT_EQ(err.kind, FidoError::AlreadyEnrolled);
  EXPECT_EQ(err.detail, softfido2::Strerr(0x19));
  EXPECT_EQ(env.calls("fido_cred_exclude"),
            (std::vector<std::string>{"fido_cred_exclude 070707",
                                      "fido_cred_exclude " + softfido2::Hex(reg.credentialId)}));
}

// Four of the harness's wrapping forms are accepted and two are rejected. A rejection fails the
// operation as Other and leaves the registration's id empty.
TEST_F(Fido2AuthenticatorTest, AuthenticatorDataWrappingForms) {
  struct Row {
    const char* head;
    bool accepted;
  };
  const Row rows[] = {{"auto", true}, {"1", true}, {"2", true}, {"4", true}, {"8", false}, {"raw", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.head);
    // Enrolled again for each row, because enrolOn writes its own configuration.
    Registration reg = enrolOn("k");
    // A second key holding the credential must not be tried after a bad
    // encoding on the first.
    env.write(std::string("device = k\nhead = ") + row.head + "\n");
    auto auth = make();
    FidoError err;
    Assertion as;
    bool ok = auth.getAssertion(assertRequest({reg.credentialId}), as, err);
    EXPECT_EQ(ok, row.accepted) << err.detail;
    if (row.accepted) {
      EXPECT_EQ(as.authenticatorData.size(), 37u);
    } else {
      EXPECT_EQ(err.kind, FidoError::Other);
      EXPECT_EQ(err.detail, "unexpected authenticatorData encoding");
    }
    Registration reg2;
    FidoError err2;
    ok = auth.makeCredential(credRequest(), reg2, err2);
    EXPECT_EQ(ok, row.accepted) << err2.detail;
    if (row.accepted) {
      softfido2::AttestedData att;
      EXPECT_TRUE(softfido2::ParseAttested(AuthDataOf(reg2.attestationObject), att));
      EXPECT_EQ(att.credentialId, reg2.credentialId);
    } else {
      EXPECT_EQ(err2.kind, FidoError::Other);
      EXPECT_EQ(err2.detail, "unexpected authenticatorData encoding");
      EXPECT_TRUE(reg2.credentialId.empty());
    }
  }
}

// When the key omits the id, it is filled in only when exactly one id was allowed. With two
// allowed ids it stays empty.
TEST_F(Fido2AuthenticatorTest, AssertionWithoutIdOrUser) {
  Registration reg = enrolOn("k");
  env.write("device = k\nomit_id = 1\n");
  auto auth = make();
  Assertion as;
  FidoError err;
  ASSERT_TRUE(auth.getAssertion(assertRequest({reg.credentialId}), as, err)) << err.detail;
  EXPECT_EQ(as.credentialId, reg.credentialId);  // the only allowed id
  Assertion as2;
  ASSERT_TRUE(auth.getAssertion(assertRequest({{4, 4}, reg.credentialId}), as2, err)) << err.detail;
  EXPECT_TRUE(as2.credentialId.empty());  // two allowed: no guess

  // When the key does return a user id, it replaces the preset handle.
  env.write("device = k\nuser_id = 1\n");
  Assertion as3;
  as3.userHandle = {0xAA};
  ASSERT_TRUE(auth.getAssertion(assertRequest({reg.credentialId}), as3, err)) << err.detail;
  EXPECT_EQ(as3.userHandle, credRequest().userId);
}

// A successful call that yields no statement still counts as a missing credential and gets the
// binding's own text.
TEST_F(Fido2AuthenticatorTest, SuccessWithoutAssertionMeansNoCredential) {
  Registration reg = enrolOn("keyB");
  env.write("device = keyB\nno_assertion = 1\n");
  auto auth = make();
  Assertion as;
  FidoError err;
  EXPECT_FALSE(auth.getAssertion(assertRequest({reg.credentialId}), as, err));
  EXPECT_EQ(err.kind, FidoError::NoCredential);
  EXPECT_EQ(err.detail, "none of the keys holds a credential for this gate");
}

// A null format reported by the key is recorded as "none".
TEST_F(Fido2AuthenticatorTest, AttestationFormatReportedByTheKey) {
  const std::pair<const char*, const char*> rows[] = {{"packed", "packed"}, {"none", "none"}, {"null", "none"}};
  auto auth = make();
  for (const auto& [fmt, expected] : rows) {
    SCOPED_TRACE(fmt);
    env.write(std::string("device = k\nfmt = ") + fmt + "\n");
    Registration reg;
    FidoError err;
    ASSERT_TRUE(auth.makeCredential(credRequest(), reg, err)) << err.detail;
    EXPECT_EQ(reg.attestationFormat, expected);
  }
}

// The credential is made in a forked child with a state file and read back in the parent. This
// shows that it lives in that file and not in process memory.
TEST_F(Fido2AuthenticatorTest, CredentialsOutliveTheProcessThatMadeThem) {
  env.useStateFile();
  env.write("device = k\n");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    Fido2Authenticator auth(nullptr, nullptr, nullptr, nullptr);
    Registration reg;
    FidoError err;
    // _exit keeps the child from running the inherited exit handlers and flushing the parent's
    // duplicated buffers.
    if (!auth.makeCredential(credRequest(), reg, err)) _exit(1);
    ssize_t n = write(fds[1], reg.credentialId.data(), reg.credentialId.size());
    _exit(n == static_cast<ssize_t>(reg.credentialId.size()) ? 0 : 2);
  }
  close(fds[1]);
  Bytes id(64);
  // Reads up to 64 bytes, and the id is then cut down to what the child actually sent.
  ssize_t n = read(fds[0], id.data(), id.size());
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(n, 0);
  id.resize(static_cast<size_t>(n));

  auto auth = make();
  Assertion as;
  FidoError err;
  ASSERT_TRUE(auth.getAssertion(assertRequest({id}), as, err)) << err.detail;
  EXPECT_EQ(as.credentialId, id);
  // The state file is where it lives: without it the key knows nothing.
  std::string kept = env.statePath() + ".kept";
  // With the file moved aside, the same id is no longer found.
  ASSERT_EQ(rename(env.statePath().c_str(), kept.c_str()), 0);
  EXPECT_FALSE(auth.getAssertion(assertRequest({id}), as, err));
  EXPECT_EQ(err.kind, FidoError::NoCredential);
}

TEST(Fido2AttestationObjectTest, NoneFormatAroundAuthData) {
  // The fixed part: {"fmt": "none", "attStmt": {}, "authData": ...} (RFC 8949
  // heads: 0xA3 map(3), 0x63 text(3), 0x64 text(4), 0x67 text(7), 0xA0 map(0),
  // 0x68 text(8)).
  const Bytes prefix = {0xA3, 0x63, 0x66, 0x6D, 0x74, 0x64, 0x6E, 0x6F, 0x6E, 0x65, 0x67, 0x61, 0x74, 0x74,
                        0x53, 0x74, 0x6D, 0x74, 0xA0, 0x68, 0x61, 0x75, 0x74, 0x68, 0x44, 0x61, 0x74, 0x61};
  struct Row {
    size_t length;
    Bytes head;  // byte-string head for that length
  };
  // The byte-string heads by length: lengths up to 23 fit in the head byte, 24..255 take one more
  // byte, 256..65535 take two, and 65536 takes four.
  const Row rows[] = {{0, {0x40}},
                      {23, {0x57}},
                      {24, {0x58, 0x18}},
                      {255, {0x58, 0xFF}},
                      {256, {0x59, 0x01, 0x00}},
                      {65535, {0x59, 0xFF, 0xFF}},
                      {65536, {0x5A, 0x00, 0x01, 0x00, 0x00}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    Bytes data(row.length);
    // The i*7 pattern, cut to one byte, keeps the content uneven so that any shifted offset would
    // show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    Bytes expected = prefix;
    expected.insert(expected.end(), row.head.begin(), row.head.end());
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(BuildNoneAttestationObject(data), expected);
  }
}

TEST(Fido2OneTimeCodeTest, PromptsAreForwardedOrDeclined) {
  Fido2Authenticator none(nullptr, nullptr, nullptr, nullptr);
  SecretString code("keep");
  // Without callbacks both prompts decline and leave the code unchanged.
  EXPECT_FALSE(none.askOneTimeCode(true, code));
  EXPECT_FALSE(none.enrollOneTimeCode(SecretString("s"), SecretString("u"), "h", code));
  EXPECT_EQ(code.view(), "keep");

  std::vector<std::string> seen;
  Fido2Authenticator both(
      nullptr, nullptr,
      [&seen](bool retry, SecretString& c) {
        seen.push_back(retry ? "retry" : "first");
        c.assign("123456");
        return true;
      },
      [&seen](const SecretString& secret, const SecretString& uri, const std::string& hint, SecretString& c) {
        seen.push_back(std::string(secret.view()) + "|" + std::string(uri.view()) + "|" + hint);
        c.assign("654321");
        return false;
      });
  // With callbacks, the retry flag, the secret, the URI and the hint are passed on, and each
  // callback's answer and code are returned as given.
  EXPECT_TRUE(both.askOneTimeCode(true, code));
  EXPECT_EQ(code.view(), "123456");
  EXPECT_FALSE(both.enrollOneTimeCode(SecretString("JBSW"), SecretString("otpauth://totp/x"), "try again", code));
  EXPECT_EQ(code.view(), "654321");
  EXPECT_EQ(seen, (std::vector<std::string>{"retry", "JBSW|otpauth://totp/x|try again"}));
}

}  // namespace
}  // namespace pl::lxc
