// A FIDO2 library without fido_cred_set_uv and fido_assert_set_uv, named
// through PELLORA_LIBFIDO2: the binding refuses it for the whole process and
// key operations fail with LibraryMissing instead of stopping the program.
#include <gtest/gtest.h>

#include "lxc/Fido2Authenticator.h"
#include "tests/lxc/SoftFido2Harness.h"

namespace pl::lxc {
namespace {

const char* const kTooOld = "libfido2 is too old (missing fido_cred_set_uv, fido_assert_set_uv)";

TEST(Fido2OldLibraryTest, KeyOperationsReportTheMissingFunctions) {
  softfido2::Env env;
  int callbacks = 0;
  Fido2Authenticator auth([&callbacks](const std::string&) { ++callbacks; },
                          [&callbacks](pl::SecretString&) {
                            ++callbacks;
                            return true;
                          },
                          nullptr, nullptr);
  MakeCredentialRequest mreq;
  mreq.rpId = "gate.example.test";
  mreq.userId = {1};
  mreq.clientDataHash.assign(32, 7);
  mreq.requireUserVerification = true;
  Registration reg;
  FidoError err;
  EXPECT_FALSE(auth.makeCredential(mreq, reg, err));
  EXPECT_EQ(err.kind, FidoError::LibraryMissing);
  EXPECT_EQ(err.detail, kTooOld);

  GetAssertionRequest areq;
  areq.rpId = mreq.rpId;
  areq.clientDataHash = mreq.clientDataHash;
  areq.allowCredentials = {{1, 2}};
  Assertion as;
  FidoError err2;
  EXPECT_FALSE(auth.getAssertion(areq, as, err2));
  EXPECT_EQ(err2.kind, FidoError::LibraryMissing);
  EXPECT_EQ(err2.detail, kTooOld);
  EXPECT_EQ(callbacks, 0);
  // The library was never used past the lookup.
  EXPECT_TRUE(env.log().empty());
}

TEST(Fido2OldLibraryTest, TheOutcomeIsFinalForTheProcess) {
  std::string why;
  EXPECT_FALSE(Fido2Authenticator::Available(&why));
  EXPECT_EQ(why, kTooOld);
  // Pointing at a complete library now changes nothing: no second load.
  setenv("PELLORA_LIBFIDO2", PL_TEST_LIBFIDO2_FULL, 1);
  std::string why2, why3, why4;
  EXPECT_FALSE(Fido2Authenticator::Available(&why2));
  EXPECT_EQ(why2, kTooOld);
  EXPECT_TRUE(DevicePaths(&why3).empty());
  EXPECT_EQ(why3, kTooOld);
  EXPECT_TRUE(Fido2Authenticator::ListDevices(&why4).empty());
  EXPECT_EQ(why4, kTooOld);
  EXPECT_EQ(dlopen(PL_TEST_LIBFIDO2_FULL, RTLD_NOW | RTLD_NOLOAD), nullptr);
  Fido2Authenticator auth(nullptr, nullptr, nullptr, nullptr);
  GetAssertionRequest areq;
  Assertion as;
  FidoError err;
  EXPECT_FALSE(auth.getAssertion(areq, as, err));
  EXPECT_EQ(err.kind, FidoError::LibraryMissing);
  EXPECT_EQ(err.detail, kTooOld);
  auth.cancel();  // harmless without a usable library
}

}  // namespace
}  // namespace pl::lxc
