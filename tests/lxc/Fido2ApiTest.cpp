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
// Each assertion compares a slot's declared type with the prototype from <fido.h>, so a signature
// that drifts stops the build and names the function through #fn. The 48 names here are the same
// 48 slots that the array in the first test lists.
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
// The binding's own ES256 constant must equal the library's, because it is handed straight to
// fido_cred_set_type. The authenticator tests see it logged as -7.
static_assert(COSE_ES256 == kCoseEs256);

// Gives the directory of the running test binary, taken from the /proc/self/exe link. readlink
// writes no terminating NUL, so only n bytes are used. On failure n is -1, the path is empty,
// rfind gives npos, and substr returns the empty string. Example: "/b/tests/Fido2ApiTest" gives
// "/b/tests".
std::string ProgramDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

// Lib() must return one shared object, which the address comparison checks. Every bound function
// must come from the file named by PL_TEST_LIBFIDO2 and not from another candidate.
TEST(Fido2ApiTest, BindsEveryFunctionOfTheNamedLibrary) {
  const Api& api = Lib();
  ASSERT_TRUE(api.ok) << api.error;
  EXPECT_TRUE(api.error.empty());
  EXPECT_EQ(&api, &Lib());
  // The slots are cast to untyped pointers so that each one can go through the same dladdr lookup
  // below.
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
  // Guards the array against a slot that was dropped by mistake, since the loop below would not
  // notice a shorter list.
  ASSERT_EQ(std::size(slots), 48u);
  void* lib = softfido2::Handle();
  ASSERT_NE(lib, nullptr) << "the named library is the one loaded";
  for (const void* slot : slots) {
    ASSERT_NE(slot, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(slot, &info), 0);
    // The comparison is an exact string match, so the loader must have recorded the candidate path
    // as it was given.
    EXPECT_STREQ(info.dli_fname, PL_TEST_LIBFIDO2);
  }
  // The sentinel shows that Available leaves its reason untouched when the library is usable.
  std::string why = "untouched";
  EXPECT_TRUE(Fido2Authenticator::Available(&why));
  EXPECT_EQ(why, "untouched");
}

// Candidates come in search order: the environment variable's path, then ../lib beside the
// program, then the program's own directory, and last the bare soname for the system loader
// search.
TEST(Fido2ApiTest, CandidatesInOrder) {
  const std::string dir = ProgramDir();
  EXPECT_EQ(LibraryCandidates(), (std::vector<std::string>{PL_TEST_LIBFIDO2, dir + "/../lib/libfido2.so.1",
                                                          dir + "/libfido2.so.1", "libfido2.so.1"}));
  // Set but empty: ignored.
  setenv("PELLORA_LIBFIDO2", "", 1);
  // Only the variable's entry disappears and the other three keep their order. The variable stays
  // empty for the rest of this process, because nothing restores it.
  EXPECT_EQ(LibraryCandidates(),
            (std::vector<std::string>{dir + "/../lib/libfido2.so.1", dir + "/libfido2.so.1", "libfido2.so.1"}));
}

// Each block drives LoadApi over an explicit candidate list with a fresh Api, so no earlier load
// can leak into the result.
TEST(Fido2ApiTest, LoadStepsReportWhatIsMissing) {
  {
    SCOPED_TRACE("nothing loads");
    Api api;
    // Three different failures: a path that does not exist, a file that is not a library, and an
    // empty name. All three end in the same not-found text.
    LoadApi(api, {"/nonexistent/libfido2.so.1", PL_TEST_NOT_A_LIBRARY, ""});
    EXPECT_FALSE(api.ok);
    EXPECT_EQ(api.error, "libfido2.so.1 was not found next to the program");
  }
  {
    SCOPED_TRACE("a library without the verification options");
    Api api;
    // The old variant loads but lacks both verification setters. The error names each missing
    // function in order, the missing slots stay null, and the slots it did bind are kept.
    LoadApi(api, {"/nonexistent/libfido2.so.1", PL_TEST_LIBFIDO2_OLD});
    EXPECT_FALSE(api.ok);
    EXPECT_EQ(api.error, "libfido2 is too old (missing fido_cred_set_uv, fido_assert_set_uv)");
    EXPECT_EQ(api.fido_cred_set_uv, nullptr);
    EXPECT_NE(api.fido_dev_make_cred, nullptr);
  }
  {
    SCOPED_TRACE("a library without a device time limit is usable");
    Api api;
    // The first candidate fails and the second loads. A missing fido_dev_set_timeout is tolerated:
    // ok stays true, the error stays empty and only that slot is null.
    LoadApi(api, {PL_TEST_NOT_A_LIBRARY, PL_TEST_LIBFIDO2_NOTO});
    EXPECT_TRUE(api.ok) << api.error;
    EXPECT_TRUE(api.error.empty());
    EXPECT_EQ(api.fido_dev_set_timeout, nullptr);
    EXPECT_NE(api.fido_assert_set_uv, nullptr);
  }
}

// Twenty devices are configured but only sixteen come back, because the listing asks the library
// for room for sixteen entries.
TEST(Fido2ApiTest, ListsAtMostSixteenKeysInOrder) {
  softfido2::Env env;
  env.write("devices = 20\n");
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) expected.push_back("softfido2:" + std::to_string(i));
  EXPECT_EQ(DevicePaths(nullptr), expected);
  std::vector<std::string> lines = Fido2Authenticator::ListDevices(nullptr);
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[15], "softfido2:15 - SoftFIDO Software Key");
  // Two manifest calls appear, one from DevicePaths and one from ListDevices. Each asks for 16 and
  // receives 16.
  EXPECT_EQ(env.calls("fido_dev_info_manifest"), (std::vector<std::string>{
                                                     "fido_dev_info_manifest ilen=16 -> 0 olen=16",
                                                     "fido_dev_info_manifest ilen=16 -> 0 olen=16"}));
  // A count of zero shows that each listing freed its info array.
  EXPECT_EQ(softfido2::Live("info"), 0);
}

TEST(Fido2ApiTest, EntriesWithoutPathOrNames) {
  softfido2::Env env;
  // "-" makes the library report no text for that field.
  env.write("device = one\nmanufacturer = Acme\nproduct = -\n"
            "device = -\nmanufacturer = -\nproduct = Token\n"
            "device = three\n");
  // An entry without a path is dropped from the paths but still listed, shown as "?".
  EXPECT_EQ(DevicePaths(nullptr), (std::vector<std::string>{"one", "three"}));
  // Lines follow "path - manufacturer product", and a missing name becomes empty text. So "one"
  // with no product ends in a space, and the second entry has two spaces after the dash.
  EXPECT_EQ(Fido2Authenticator::ListDevices(nullptr),
            (std::vector<std::string>{"one - Acme ", "? -  Token", "three - SoftFIDO Software Key"}));
  // When the manifest call fails, both listings come back empty and no reason is written.
  env.write("manifest = fail\ndevice = one\n");
  std::string why = "untouched";
  EXPECT_TRUE(DevicePaths(&why).empty());
  EXPECT_TRUE(Fido2Authenticator::ListDevices(&why).empty());
  EXPECT_EQ(why, "untouched");  // a failed listing is no error of its own
  env.write("devices = 0\n");
  EXPECT_TRUE(DevicePaths(nullptr).empty());
  EXPECT_EQ(softfido2::Live("info"), 0);
}

// What the binding relies on from the library, as libfido2 publishes it:
// every *_free nulls the caller's pointer, freeing a key does not close it,
// a listing fills no more entries than it has room for, a new assertion
// holds no statement, and authenticator data comes as one CBOR byte string
// that the getters keep owning.
TEST(Fido2ApiTest, LibraryKeepsThePublishedOwnershipRules) {
  // Three devices exist, but only two fit in the list created below.
  softfido2::Env env;
  env.write("devices = 3\n");
  const Api& api = Lib();
  ASSERT_TRUE(api.ok) << api.error;

  fido_dev_info* list = api.fido_dev_info_new(2);
  ASSERT_NE(list, nullptr);
  size_t found = 99;
  // found is preset to 99, so the value 2 shows that the library wrote it and stayed within the
  // room given.
  ASSERT_EQ(api.fido_dev_info_manifest(list, 2, &found), 0);
  EXPECT_EQ(found, 2u);
  api.fido_dev_info_free(&list, 2);
  EXPECT_EQ(list, nullptr);

  // The device is opened and then freed without a close. The free nulls the pointer and the device
  // count drops to 0, but the open count stays 1.
  fido_dev* leaked = api.fido_dev_new();
  ASSERT_EQ(api.fido_dev_open(leaked, "softfido2:0"), 0);
  api.fido_dev_free(&leaked);
  EXPECT_EQ(leaked, nullptr);
  EXPECT_EQ(softfido2::Live("dev"), 0);
  EXPECT_EQ(softfido2::Live("open"), 1);  // never closed: a lost descriptor

  fido_dev* dev = api.fido_dev_new();
  ASSERT_EQ(api.fido_dev_open(dev, "softfido2:1"), 0);
  fido_cred* cred = api.fido_cred_new();
  const softfido2::Bytes cdh = softfido2::Sha256("create");
  const unsigned char user[] = {1, 2, 3};
  ASSERT_EQ(api.fido_cred_set_type(cred, kCoseEs256), 0);
  ASSERT_EQ(api.fido_cred_set_clientdata_hash(cred, cdh.data(), cdh.size()), 0);
  ASSERT_EQ(api.fido_cred_set_rp(cred, "gate.example.test", "Gate"), 0);
  ASSERT_EQ(api.fido_cred_set_user(cred, user, sizeof(user), "u", "U", nullptr), 0);
  // A real credential is made so that the wrapped authenticator data can be checked byte by byte.
  ASSERT_EQ(api.fido_dev_make_cred(dev, cred, nullptr), 0);
  const unsigned char* wrapped = api.fido_cred_authdata_ptr(cred);
  const size_t wrappedLen = api.fido_cred_authdata_len(cred);
  // rpIdHash(32) flags(1) counter(4) aaguid(16) idLen(2) id(32) COSE_Key(77):
  // between 24 and 255 bytes, so the shortest head is 0x58 n.
  ASSERT_GE(wrappedLen, 2u);
  EXPECT_EQ(wrapped[0], 0x58);
  EXPECT_EQ(size_t{wrapped[1]}, wrappedLen - 2);
  const softfido2::Bytes id(api.fido_cred_id_ptr(cred), api.fido_cred_id_ptr(cred) + api.fido_cred_id_len(cred));
  // The id starts after the 2-byte head and the 55 fixed bytes before it: rpIdHash 32, flags 1,
  // counter 4, aaguid 16 and idLen 2.
  ASSERT_GE(wrappedLen, 2 + 55 + id.size());
  EXPECT_EQ(softfido2::Bytes(wrapped + 2 + 55, wrapped + 2 + 55 + id.size()), id);
  api.fido_cred_free(&cred);
  EXPECT_EQ(cred, nullptr);

  // A fresh assertion has no statements: its count is 0, and the getters at index 0 give null and
  // 0 instead of failing.
  fido_assert* as = api.fido_assert_new();
  EXPECT_EQ(api.fido_assert_count(as), 0u);
  EXPECT_EQ(api.fido_assert_authdata_ptr(as, 0), nullptr);
  EXPECT_EQ(api.fido_assert_authdata_len(as, 0), 0u);
  api.fido_assert_free(&as);
  EXPECT_EQ(as, nullptr);
  EXPECT_EQ(api.fido_dev_close(dev), 0);
  api.fido_dev_free(&dev);
  // The count of 1 is still the device leaked above. This correctly closed device added nothing to
  // it.
  EXPECT_EQ(softfido2::Live("open"), 1);
  EXPECT_EQ(softfido2::Live("cred"), 0);
  EXPECT_EQ(softfido2::Live("assert"), 0);
}

}  // namespace
}  // namespace pl::lxc
