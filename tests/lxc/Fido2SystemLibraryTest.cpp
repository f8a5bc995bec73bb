// The binding over the system's libfido2.so.1 (Debian's libfido2-1), found
// by the loader after PELLORA_LIBFIDO2 is ignored (empty) or names a file
// that does not load; PL_TEST_LIBFIDO2 gives that value.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "lxc/Fido2Authenticator.h"

namespace pl::lxc {
namespace {

const int g_libraryChosen = setenv("PELLORA_LIBFIDO2", PL_TEST_LIBFIDO2, 1);

TEST(Fido2SystemLibraryTest, BindsEveryFunctionOfTheSystemLibrary) {
  std::string why;
  ASSERT_TRUE(Fido2Authenticator::Available(&why)) << why;
  const Api& api = Lib();
  // Every name resolved, the optional one included (libfido2 1.12 has it).
  EXPECT_NE(api.fido_dev_set_timeout, nullptr);
  EXPECT_NE(api.fido_assert_user_id_len, nullptr);
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(api.fido_dev_make_cred), &info), 0);
  EXPECT_NE(std::strstr(info.dli_fname, "libfido2.so.1"), nullptr) << info.dli_fname;
  EXPECT_EQ(std::string(api.fido_strerr(0x36)), "FIDO_ERR_PIN_REQUIRED");
}

TEST(Fido2SystemLibraryTest, NoKeyPluggedIsNoDevice) {
  std::string why;
  if (!DevicePaths(&why).empty()) GTEST_SKIP() << "a security key is plugged in on this machine";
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
  mreq.clientDataHash.assign(32, 1);
  Registration reg;
  FidoError err;
  EXPECT_FALSE(auth.makeCredential(mreq, reg, err));
  EXPECT_EQ(err.kind, FidoError::NoDevice);
  EXPECT_EQ(err.detail, "no FIDO2 security key is plugged in");
  GetAssertionRequest areq;
  areq.rpId = mreq.rpId;
  areq.clientDataHash = mreq.clientDataHash;
  areq.allowCredentials = {{1}};
  Assertion as;
  FidoError err2;
  EXPECT_FALSE(auth.getAssertion(areq, as, err2));
  EXPECT_EQ(err2.kind, FidoError::NoDevice);
  EXPECT_EQ(err2.detail, "no FIDO2 security key is plugged in");
  EXPECT_EQ(callbacks, 0);
}

}  // namespace
}  // namespace pl::lxc
