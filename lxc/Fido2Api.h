// The process-wide binding of the FIDO2 library (libfido2), loaded at run
// time and never linked: one table of the library's functions, resolved by
// name once per process.
// Owned by the process: made at first use, lives until exit; the library is
// never unloaded. Any thread may call Lib(): the load runs once and other
// callers wait for it; afterwards the table is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The library's handle types, declared here as the opaque types of its
// published interface; nothing of the library is included at build time.
struct fido_dev;
struct fido_dev_info;
struct fido_cred;
struct fido_assert;

// The library's option values, spelled as in its published interface so the
// pointer types below are exactly the library's (a call through a pointer of
// another type is undefined). A file that also includes <fido.h> includes it
// first.
#ifndef _FIDO_TYPES_H
typedef enum {
  FIDO_OPT_OMIT = 0,  // the key's default; the option is not sent
  FIDO_OPT_FALSE,
  FIDO_OPT_TRUE,
} fido_opt_t;
#endif

namespace pl::lxc {

// COSE algorithm identifier of ES256 (ECDSA P-256 with SHA-256).
constexpr int kCoseEs256 = -7;

struct Api {
  // The library is loaded, every required function was found and fido_init
  // ran.
  bool ok = false;
  // Why the library is not usable; empty while ok or before the first load.
  std::string error;

  // The library's functions, in the order they are resolved; null when not
  // found. Every one is required except fido_dev_set_timeout.
  void (*fido_init)(int) = nullptr;
  const char* (*fido_strerr)(int) = nullptr;
  fido_dev_info* (*fido_dev_info_new)(size_t) = nullptr;
  int (*fido_dev_info_manifest)(fido_dev_info*, size_t, size_t*) = nullptr;
  const fido_dev_info* (*fido_dev_info_ptr)(const fido_dev_info*, size_t) = nullptr;
  const char* (*fido_dev_info_path)(const fido_dev_info*) = nullptr;
  const char* (*fido_dev_info_product_string)(const fido_dev_info*) = nullptr;
  const char* (*fido_dev_info_manufacturer_string)(const fido_dev_info*) = nullptr;
  void (*fido_dev_info_free)(fido_dev_info**, size_t) = nullptr;
  fido_dev* (*fido_dev_new)(void) = nullptr;
  int (*fido_dev_open)(fido_dev*, const char*) = nullptr;
  int (*fido_dev_close)(fido_dev*) = nullptr;
  void (*fido_dev_free)(fido_dev**) = nullptr;
  int (*fido_dev_cancel)(fido_dev*) = nullptr;
  bool (*fido_dev_has_pin)(const fido_dev*) = nullptr;
  int (*fido_dev_set_timeout)(fido_dev*, int) = nullptr;  // optional
  fido_cred* (*fido_cred_new)(void) = nullptr;
  void (*fido_cred_free)(fido_cred**) = nullptr;
  int (*fido_cred_set_type)(fido_cred*, int) = nullptr;
  int (*fido_cred_set_clientdata_hash)(fido_cred*, const unsigned char*, size_t) = nullptr;
  int (*fido_cred_set_rp)(fido_cred*, const char*, const char*) = nullptr;
  int (*fido_cred_set_user)(fido_cred*, const unsigned char*, size_t, const char*, const char*,
                            const char*) = nullptr;
  int (*fido_cred_set_rk)(fido_cred*, fido_opt_t) = nullptr;
  int (*fido_cred_set_uv)(fido_cred*, fido_opt_t) = nullptr;
  int (*fido_cred_exclude)(fido_cred*, const unsigned char*, size_t) = nullptr;
  int (*fido_dev_make_cred)(fido_dev*, fido_cred*, const char*) = nullptr;
  const unsigned char* (*fido_cred_id_ptr)(const fido_cred*) = nullptr;
  size_t (*fido_cred_id_len)(const fido_cred*) = nullptr;
  const unsigned char* (*fido_cred_authdata_ptr)(const fido_cred*) = nullptr;
  size_t (*fido_cred_authdata_len)(const fido_cred*) = nullptr;
  const char* (*fido_cred_fmt)(const fido_cred*) = nullptr;
  fido_assert* (*fido_assert_new)(void) = nullptr;
  void (*fido_assert_free)(fido_assert**) = nullptr;
  int (*fido_assert_set_clientdata_hash)(fido_assert*, const unsigned char*, size_t) = nullptr;
  int (*fido_assert_set_rp)(fido_assert*, const char*) = nullptr;
  int (*fido_assert_allow_cred)(fido_assert*, const unsigned char*, size_t) = nullptr;
  int (*fido_assert_set_up)(fido_assert*, fido_opt_t) = nullptr;
  int (*fido_assert_set_uv)(fido_assert*, fido_opt_t) = nullptr;
  int (*fido_dev_get_assert)(fido_dev*, fido_assert*, const char*) = nullptr;
  size_t (*fido_assert_count)(const fido_assert*) = nullptr;
  const unsigned char* (*fido_assert_authdata_ptr)(const fido_assert*, size_t) = nullptr;
  size_t (*fido_assert_authdata_len)(const fido_assert*, size_t) = nullptr;
  const unsigned char* (*fido_assert_sig_ptr)(const fido_assert*, size_t) = nullptr;
  size_t (*fido_assert_sig_len)(const fido_assert*, size_t) = nullptr;
  const unsigned char* (*fido_assert_id_ptr)(const fido_assert*, size_t) = nullptr;
  size_t (*fido_assert_id_len)(const fido_assert*, size_t) = nullptr;
  const unsigned char* (*fido_assert_user_id_ptr)(const fido_assert*, size_t) = nullptr;
  size_t (*fido_assert_user_id_len)(const fido_assert*, size_t) = nullptr;

  Api() = default;
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;
};

// The binding, loading the library on the first call in the process. The
// outcome is final: a failed load is never retried.
const Api& Lib();

// Where the library is looked for, in order: PELLORA_LIBFIDO2 when set and
// not empty, <program dir>/../lib/libfido2.so.1, <program dir>/libfido2.so.1,
// then the bare name for the loader's own search.
std::vector<std::string> LibraryCandidates();

// The load steps over the given candidates: opens the first that loads,
// resolves every function and runs fido_init. Lib() runs it once with
// LibraryCandidates(); it is public so the failure texts can be checked.
void LoadApi(Api& api, const std::vector<std::string>& candidates);

// Paths of the plugged keys in the library's order, at most 16. Empty when
// the library is not usable (its text goes to `why` when given), when no
// key is plugged or when the listing fails.
std::vector<std::string> DevicePaths(std::string* why);

// As DevicePaths, one line per key: path + " - " + manufacturer + " " +
// product; a missing path reads "?", a missing string reads as empty.
std::vector<std::string> DeviceLines(std::string* why);

}  // namespace pl::lxc
