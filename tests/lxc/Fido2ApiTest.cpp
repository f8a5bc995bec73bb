// The FIDO2 library binding over the software FIDO2 library (named through
// PELLORA_LIBFIDO2 from PL_TEST_LIBFIDO2), plus the load steps over its
// reduced variants and over paths that do not load.
// <fido.h> only to compare the binding's prototypes with the published
// ones; it comes before the binding's header, which then uses its fido_opt_t.
#include <fido.h>

#include "lxc/Fido2Api.h"
#include <gtest/gtest.h>
#include <limits.h>

#include <type_traits>

#include "lxc/Fido2Authenticator.h"
#include "tests/lxc/SoftFido2Harness.h"

namespace pl::lxc {
namespace {

// Each slot has exactly the type of the published function.
#define PL_SAME_TYPE(fn) static_assert(std::is_same_v<decltype(Api::fn), decltype(&::fn)>, #fn)
PL_SAME_TYPE(fido_init);
PL_SAME_TYPE(fido_strerr);
PL_SAME_TYPE(fido_dev_info_new);
PL_SAME_TYPE(fido_dev_info_manifest);
PL_SAME_TYPE(fido_dev_info_ptr);
PL_SAME_TYPE(fido_dev_info_path);
PL_SAME_TYPE(fido_dev_info_product_string);
PL_SAME_TYPE(fido_dev_info_manufacturer_string);
PL_SAME_TYPE(fido_dev_info_free);
PL_SAME_TYPE(fido_dev_new);
PL_SAME_TYPE(fido_dev_open);
PL_SAME_TYPE(fido_dev_close);
PL_SAME_TYPE(fido_dev_free);
PL_SAME_TYPE(fido_dev_cancel);
PL_SAME_TYPE(fido_dev_has_pin);
PL_SAME_TYPE(fido_dev_set_timeout);
PL_SAME_TYPE(fido_cred_new);
PL_SAME_TYPE(fido_cred_free);
PL_SAME_TYPE(fido_cred_set_type);
PL_SAME_TYPE(fido_cred_set_clientdata_hash);
PL_SAME_TYPE(fido_cred_set_rp);
PL_SAME_TYPE(fido_cred_set_user);
PL_SAME_TYPE(fido_cred_set_rk);
PL_SAME_TYPE(fido_cred_set_uv);
PL_SAME_TYPE(fido_cred_exclude);
PL_SAME_TYPE(fido_dev_make_cred);
PL_SAME_TYPE(fido_cred_id_ptr);
PL_SAME_TYPE(fido_cred_id_len);
PL_SAME_TYPE(fido_cred_authdata_ptr);
PL_SAME_TYPE(fido_cred_authdata_len);
PL_SAME_TYPE(fido_cred_fmt);
PL_SAME_TYPE(fido_assert_new);
PL_SAME_TYPE(fido_assert_free);
PL_SAME_TYPE(fido_assert_set_clientdata_hash);
PL_SAME_TYPE(fido_assert_set_rp);
PL_SAME_TYPE(fido_assert_allow_cred);
PL_SAME_TYPE(fido_assert_set_up);
PL_SAME_TYPE(fido_assert_set_uv);
PL_SAME_TYPE(fido_dev_get_assert);
PL_SAME_TYPE(fido_assert_count);
PL_SAME_TYPE(fido_assert_authdata_ptr);
PL_SAME_TYPE(fido_assert_authdata_len);
PL_SAME_TYPE(fido_assert_sig_ptr);
PL_SAME_TYPE(fido_assert_sig_len);
PL_SAME_TYPE(fido_assert_id_ptr);
PL_SAME_TYPE(fido_assert_id_len);
PL_SAME_TYPE(fido_assert_user_id_ptr);
PL_SAME_TYPE(fido_assert_user_id_len);
#undef PL_SAME_TYPE
static_assert(COSE_ES256 == kCoseEs256);

std::string ProgramDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

TEST(Fido2ApiTest, BindsEveryFunctionOfTheNamedLibrary) {
  const Api& api = Lib();
  ASSERT_TRUE(api.ok) << api.error;
  EXPECT_TRUE(api.error.empty());
  EXPECT_EQ(&api, &Lib());
  const void* slots[] = {
      reinterpret_cast<const void*>(api.fido_init), reinterpret_cast<const void*>(api.fido_strerr),
      reinterpret_cast<const void*>(api.fido_dev_info_new), reinterpret_cast<const void*>(api.fido_dev_info_manifest),
      reinterpret_cast<const void*>(api.fido_dev_info_ptr), reinterpret_cast<const void*>(api.fido_dev_info_path),
      reinterpret_cast<const void*>(api.fido_dev_info_product_string),
      reinterpret_cast<const void*>(api.fido_dev_info_manufacturer_string),
      reinterpret_cast<const void*>(api.fido_dev_info_free), reinterpret_cast<const void*>(api.fido_dev_new),
      reinterpret_cast<const void*>(api.fido_dev_open), reinterpret_cast<const void*>(api.fido_dev_close),
      reinterpret_cast<const void*>(api.fido_dev_free), reinterpret_cast<const void*>(api.fido_dev_cancel),
      reinterpret_cast<const void*>(api.fido_dev_has_pin), reinterpret_cast<const void*>(api.fido_dev_set_timeout),
      reinterpret_cast<const void*>(api.fido_cred_new), reinterpret_cast<const void*>(api.fido_cred_free),
      reinterpret_cast<const void*>(api.fido_cred_set_type),
      reinterpret_cast<const void*>(api.fido_cred_set_clientdata_hash),
      reinterpret_cast<const void*>(api.fido_cred_set_rp), reinterpret_cast<const void*>(api.fido_cred_set_user),
      reinterpret_cast<const void*>(api.fido_cred_set_rk), reinterpret_cast<const void*>(api.fido_cred_set_uv),
      reinterpret_cast<const void*>(api.fido_cred_exclude), reinterpret_cast<const void*>(api.fido_dev_make_cred),
      reinterpret_cast<const void*>(api.fido_cred_id_ptr), reinterpret_cast<const void*>(api.fido_cred_id_len),
      reinterpret_cast<const void*>(api.fido_cred_authdata_ptr),
      reinterpret_cast<const void*>(api.fido_cred_authdata_len), reinterpret_cast<const void*>(api.fido_cred_fmt),
      reinterpret_cast<const void*>(api.fido_assert_new), reinterpret_cast<const void*>(api.fido_assert_free),
      reinterpret_cast<const void*>(api.fido_assert_set_clientdata_hash),
      reinterpret_cast<const void*>(api.fido_assert_set_rp), reinterpret_cast<const void*>(api.fido_assert_allow_cred),
      reinterpret_cast<const void*>(api.fido_assert_set_up), reinterpret_cast<const void*>(api.fido_assert_set_uv),
      reinterpret_cast<const void*>(api.fido_dev_get_assert), reinterpret_cast<const void*>(api.fido_assert_count),
      reinterpret_cast<const void*>(api.fido_assert_authdata_ptr),
      reinterpret_cast<const void*>(api.fido_assert_authdata_len),
      reinterpret_cast<const void*>(api.fido_assert_sig_ptr), reinterpret_cast<const void*>(api.fido_assert_sig_len),
      reinterpret_cast<const void*>(api.fido_assert_id_ptr), reinterpret_cast<const void*>(api.fido_assert_id_len),
      reinterpret_cast<const void*>(api.fido_assert_user_id_ptr),
      reinterpret_cast<const void*>(api.fido_assert_user_id_len)};
  ASSERT_EQ(std::size(slots), 48u);
  void* lib = softfido2::Handle();
  ASSERT_NE(lib, nullptr) << "the named library is the one loaded";
  for (const void* slot : slots) {
    ASSERT_NE(slot, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(slot, &info), 0);
    EXPECT_STREQ(info.dli_fname, PL_TEST_LIBFIDO2);
  }
  std::string why = "untouched";
  EXPECT_TRUE(Fido2Authenticator::Available(&why));
  EXPECT_EQ(why, "untouched");
}

TEST(Fido2ApiTest, CandidatesInOrder) {
  const std::string dir = ProgramDir();
  EXPECT_EQ(LibraryCandidates(), (std::vector<std::string>{PL_TEST_LIBFIDO2, dir + "/../lib/libfido2.so.1",
                                                          dir + "/libfido2.so.1", "libfido2.so.1"}));
  // Set but empty: ignored.
  setenv("PELLORA_LIBFIDO2", "", 1);
  EXPECT_EQ(LibraryCandidates(),
            (std::vector<std::string>{dir + "/../lib/libfido2.so.1", dir + "/libfido2.so.1", "libfido2.so.1"}));
}

TEST(Fido2ApiTest, LoadStepsReportWhatIsMissing) {
  {
    SCOPED_TRACE("nothing loads");
    Api api;
    LoadApi(api, {"/nonexistent/libfido2.so.1", PL_TEST_NOT_A_LIBRARY, ""});
    EXPECT_FALSE(api.ok);
    EXPECT_EQ(api.error, "libfido2.so.1 was not found next to the program");
  }
  {
    SCOPED_TRACE("a library without the verification options");
    Api api;
    LoadApi(api, {"/nonexistent/libfido2.so.1", PL_TEST_LIBFIDO2_OLD});
    EXPECT_FALSE(api.ok);
    EXPECT_EQ(api.error, "libfido2 is too old (missing fido_cred_set_uv, fido_assert_set_uv)");
    EXPECT_EQ(api.fido_cred_set_uv, nullptr);
    EXPECT_NE(api.fido_dev_make_cred, nullptr);
  }
  {
    SCOPED_TRACE("a library without a device time limit is usable");
    Api api;
    LoadApi(api, {PL_TEST_NOT_A_LIBRARY, PL_TEST_LIBFIDO2_NOTO});
    EXPECT_TRUE(api.ok) << api.error;
    EXPECT_TRUE(api.error.empty());
    EXPECT_EQ(api.fido_dev_set_timeout, nullptr);
    EXPECT_NE(api.fido_assert_set_uv, nullptr);
  }
}

TEST(Fido2ApiTest, ListsAtMostSixteenKeysInOrder) {
  softfido2::Env env;
  env.write("devices = 20\n");
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) expected.push_back("softfido2:" + std::to_string(i));
  EXPECT_EQ(DevicePaths(nullptr), expected);
  std::vector<std::string> lines = Fido2Authenticator::ListDevices(nullptr);
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[15], "softfido2:15 - SoftFIDO Software Key");
  EXPECT_EQ(env.calls("fido_dev_info_manifest"), (std::vector<std::string>{
                                                     "fido_dev_info_manifest ilen=16 -> 0 olen=16",
                                                     "fido_dev_info_manifest ilen=16 -> 0 olen=16"}));
  EXPECT_EQ(softfido2::Live("info"), 0);
}

TEST(Fido2ApiTest, EntriesWithoutPathOrNames) {
  softfido2::Env env;
  // "-" makes the library report no text for that field.
  env.write("device = one\nmanufacturer = Acme\nproduct = -\n"
            "device = -\nmanufacturer = -\nproduct = Token\n"
            "device = three\n");
  EXPECT_EQ(DevicePaths(nullptr), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(Fido2Authenticator::ListDevices(nullptr),
            (std::vector<std::string>{"one - Acme ", "? -  Token", "three - SoftFIDO Software Key"}));
  env.write("manifest = fail\ndevice = one\n");
  std::string why = "untouched";
  EXPECT_TRUE(DevicePaths(&why).empty());
  EXPECT_TRUE(Fido2Authenticator::ListDevices(&why).empty());
  EXPECT_EQ(why, "untouched");  // a failed listing is no error of its own
  env.write("devices = 0\n");
  EXPECT_TRUE(DevicePaths(nullptr).empty());
  EXPECT_EQ(softfido2::Live("info"), 0);
}

}  // namespace
}  // namespace pl::lxc
