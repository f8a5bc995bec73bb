// A FIDO2 library without fido_dev_set_timeout, named through
// PELLORA_LIBFIDO2: usable, and key operations run without a device limit.
#include <gtest/gtest.h>

#include "lxc/Fido2Authenticator.h"
#include "tests/lxc/SoftFido2Harness.h"

namespace pl::lxc {
namespace {

TEST(Fido2NoTimeoutTest, KeyOperationsWorkWithoutADeviceTimeLimit) {
  softfido2::Env env;
  std::string why;
  ASSERT_TRUE(Fido2Authenticator::Available(&why)) << why;
  // Lib() must report the function as absent, or this test would not cover running without a
  // device time limit.
  EXPECT_EQ(Lib().fido_dev_set_timeout, nullptr);

  Fido2Authenticator auth(nullptr, nullptr, nullptr, nullptr);
  MakeCredentialRequest mreq;
  mreq.rpId = "gate.example.test";
  mreq.userId = {1, 2, 3};
  mreq.clientDataHash = softfido2::Sha256("create");
  // A timeout is still requested, though the library has no call to apply it to the device.
  mreq.timeoutMs = 5000;
  Registration reg;
  FidoError err;
  ASSERT_TRUE(auth.makeCredential(mreq, reg, err)) << err.detail;

  GetAssertionRequest areq;
  areq.rpId = mreq.rpId;
  areq.clientDataHash = softfido2::Sha256("get");
  // Allowing only the credential just made ties the assertion to the makeCredential step above.
  areq.allowCredentials = {reg.credentialId};
  areq.timeoutMs = 5000;
  Assertion as;
  ASSERT_TRUE(auth.getAssertion(areq, as, err)) << err.detail;
  EXPECT_EQ(as.credentialId, reg.credentialId);
  EXPECT_EQ(env.calls("fido_dev_make_cred").size(), 1u);
  EXPECT_EQ(env.calls("fido_dev_get_assert").size(), 1u);
  EXPECT_TRUE(env.calls("fido_dev_set_timeout").empty());
}

}  // namespace
}  // namespace pl::lxc
