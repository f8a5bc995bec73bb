/*
 * Binds libfido2 at run time and lists the security keys it sees. Lib loads the library once per
 * process: LibraryCandidates gives the paths in order, and LoadApi opens the first that loads and
 * resolves the functions into the Api table. It sets ok only when each required name was found and
 * fido_init has run, else it sets error. DevicePaths and DeviceLines go through ListKeys, which
 * calls Lib, allocates a listing for up to kMaxDevices keys, hands each present entry to its
 * callback and frees the listing.
 */
#include "lxc/Fido2Api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace pl::lxc {

namespace {

// The shared-object name with its major version, tried in each candidate directory and finally
// bare.
constexpr const char* kLibraryName = "libfido2.so.1";
// A listing holds at most this many keys; more are not seen.
constexpr size_t kMaxDevices = 16;

// Resolves `name` into `slot`; a missing required name joins `missing`.
template <typename Fn>
void Sym(void* handle, Fn& slot, const char* name, std::string& missing, bool required = true) {
  // An optional name that is absent leaves its slot null, so callers must check it before use; a
  // missing required one is only recorded here, and LoadApi decides.
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
  if (slot || !required) return;
  if (!missing.empty()) missing += ", ";
  missing += name;
}

std::string ProgramDir() {
  char buf[PATH_MAX];
  // readlink adds no terminator; the string is built from the returned length instead, and one
  // byte of the buffer is held back.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // For a program at /opt/app/bin/client the result is /opt/app/bin; for one at /client, slash is
  // 0 and the root "/" is kept rather than an empty string.
  return path.substr(0, slash == 0 ? 1 : slash);
}

// Runs `take` for each listed key, at most kMaxDevices of them.
template <typename Take>
std::vector<std::string> ListKeys(std::string* why, Take take) {
  std::vector<std::string> out;
  // Lib loads the library on the first call from any thread; a failed load reports its error
  // through why.
  const Api& api = Lib();
  if (!api.ok) {
    if (why) *why = api.error;
    return out;
  }
  fido_dev_info* list = api.fido_dev_info_new(kMaxDevices);
  // A failed allocation yields an empty list without setting why.
  if (!list) return out;
  size_t found = 0;
  // A nonzero return or no keys leaves the list empty, and why is not set in that case.
  if (api.fido_dev_info_manifest(list, kMaxDevices, &found) == 0 && found > 0) {
    // The library never reports more than it was given room for; trust no
    // more than that.
    if (found > kMaxDevices) found = kMaxDevices;
    for (size_t i = 0; i < found; ++i) {
      const fido_dev_info* info = api.fido_dev_info_ptr(list, i);
      if (info) take(api, info, out);
    }
  }
  // Freed with the count it was allocated with; the free call takes the pointer's address.
  api.fido_dev_info_free(&list, kMaxDevices);
  return out;
}

}  // namespace

// Order is priority: the PELLORA_LIBFIDO2 path when set and non-empty, then lib beside the
// program's parent directory, then the program's own directory, then the bare name, which leaves
// the search to the dynamic loader.
std::vector<std::string> LibraryCandidates() {
  std::vector<std::string> out;
  const char* env = std::getenv("PELLORA_LIBFIDO2");
  if (env && *env) out.emplace_back(env);
  std::string dir = ProgramDir();
  if (!dir.empty()) {
    out.push_back(dir + "/../lib/" + kLibraryName);
    out.push_back(dir + "/" + kLibraryName);
  }
  out.emplace_back(kLibraryName);
  return out;
}

void LoadApi(Api& api, const std::vector<std::string>& candidates) {
  void* handle = nullptr;
  for (const std::string& path : candidates) {
    // dlopen("") would hand back the program itself.
    if (path.empty()) continue;
    // Immediate binding and local symbols: nothing of the library leaks into
    // the global namespace. The handle is never closed.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) break;
  }
  // dlerror is not consulted, so the message names the library alone, whichever candidates failed.
  if (!handle) {
    api.error = std::string(kLibraryName) + " was not found next to the program";
    return;
  }
  std::string missing;
  Sym(handle, api.fido_init, "fido_init", missing);
  Sym(handle, api.fido_strerr, "fido_strerr", missing);
  Sym(handle, api.fido_dev_info_new, "fido_dev_info_new", missing);
  Sym(handle, api.fido_dev_info_manifest, "fido_dev_info_manifest", missing);
  Sym(handle, api.fido_dev_info_ptr, "fido_dev_info_ptr", missing);
  Sym(handle, api.fido_dev_info_path, "fido_dev_info_path", missing);
  Sym(handle, api.fido_dev_info_product_string, "fido_dev_info_product_string", missing);
  Sym(handle, api.fido_dev_info_manufacturer_string, "fido_dev_info_manufacturer_string", missing);
  Sym(handle, api.fido_dev_info_free, "fido_dev_info_free", missing);
  Sym(handle, api.fido_dev_new, "fido_dev_new", missing);
  Sym(handle, api.fido_dev_open, "fido_dev_open", missing);
  Sym(handle, api.fido_dev_close, "fido_dev_close", missing);
  Sym(handle, api.fido_dev_free, "fido_dev_free", missing);
  Sym(handle, api.fido_dev_cancel, "fido_dev_cancel", missing);
  Sym(handle, api.fido_dev_has_pin, "fido_dev_has_pin", missing);
  // fido_dev_set_timeout is optional, so a library without it still loads, with that slot null.
  Sym(handle, api.fido_dev_set_timeout, "fido_dev_set_timeout", missing, false);
  Sym(handle, api.fido_cred_new, "fido_cred_new", missing);
  Sym(handle, api.fido_cred_free, "fido_cred_free", missing);
  Sym(handle, api.fido_cred_set_type, "fido_cred_set_type", missing);
  Sym(handle, api.fido_cred_set_clientdata_hash, "fido_cred_set_clientdata_hash", missing);
  Sym(handle, api.fido_cred_set_rp, "fido_cred_set_rp", missing);
  Sym(handle, api.fido_cred_set_user, "fido_cred_set_user", missing);
  Sym(handle, api.fido_cred_set_rk, "fido_cred_set_rk", missing);
  Sym(handle, api.fido_cred_set_uv, "fido_cred_set_uv", missing);
  Sym(handle, api.fido_cred_exclude, "fido_cred_exclude", missing);
  Sym(handle, api.fido_dev_make_cred, "fido_dev_make_cred", missing);
  Sym(handle, api.fido_cred_id_ptr, "fido_cred_id_ptr", missing);
  Sym(handle, api.fido_cred_id_len, "fido_cred_id_len", missing);
  Sym(handle, api.fido_cred_authdata_ptr, "fido_cred_authdata_ptr", missing);
  Sym(handle, api.fido_cred_authdata_len, "fido_cred_authdata_len", missing);
  Sym(handle, api.fido_cred_fmt, "fido_cred_fmt", missing);
  Sym(handle, api.fido_assert_new, "fido_assert_new", missing);
  Sym(handle, api.fido_assert_free, "fido_assert_free", missing);
  Sym(handle, api.fido_assert_set_clientdata_hash, "fido_assert_set_clientdata_hash", missing);
  Sym(handle, api.fido_assert_set_rp, "fido_assert_set_rp", missing);
  Sym(handle, api.fido_assert_allow_cred, "fido_assert_allow_cred", missing);
  Sym(handle, api.fido_assert_set_up, "fido_assert_set_up", missing);
  Sym(handle, api.fido_assert_set_uv, "fido_assert_set_uv", missing);
  Sym(handle, api.fido_dev_get_assert, "fido_dev_get_assert", missing);
  Sym(handle, api.fido_assert_count, "fido_assert_count", missing);
  Sym(handle, api.fido_assert_authdata_ptr, "fido_assert_authdata_ptr", missing);
  Sym(handle, api.fido_assert_authdata_len, "fido_assert_authdata_len", missing);
  Sym(handle, api.fido_assert_sig_ptr, "fido_assert_sig_ptr", missing);
  Sym(handle, api.fido_assert_sig_len, "fido_assert_sig_len", missing);
  Sym(handle, api.fido_assert_id_ptr, "fido_assert_id_ptr", missing);
  Sym(handle, api.fido_assert_id_len, "fido_assert_id_len", missing);
  Sym(handle, api.fido_assert_user_id_ptr, "fido_assert_user_id_ptr", missing);
  Sym(handle, api.fido_assert_user_id_len, "fido_assert_user_id_len", missing);
  if (!missing.empty()) {
    // Left open: the binding never unloads what it loaded.
    api.error = "libfido2 is too old (missing " + missing + ")";
    return;
  }
  // Initialised only after every required symbol resolved, and before ok lets any caller use the
  // table.
  api.fido_init(0);
  api.ok = true;
}

const Api& Lib() {
  // Function-local statics with call_once: concurrent first callers wait for a single load, and a
  // failed load is kept for the process and never retried.
  static Api api;
  static std::once_flag once;
  std::call_once(once, [] { LoadApi(api, LibraryCandidates()); });
  return api;
}

std::vector<std::string> DevicePaths(std::string* why) {
  return ListKeys(why, [](const Api& api, const fido_dev_info* info, std::vector<std::string>& out) {
    const char* path = api.fido_dev_info_path(info);
    // Entries without a path are dropped, so the list can be shorter than the keys found.
    if (path) out.emplace_back(path);
  });
}

std::vector<std::string> DeviceLines(std::string* why) {
  return ListKeys(why, [](const Api& api, const fido_dev_info* info, std::vector<std::string>& out) {
    const char* path = api.fido_dev_info_path(info);
    const char* maker = api.fido_dev_info_manufacturer_string(info);
    const char* product = api.fido_dev_info_product_string(info);
    // Missing strings become "?" or empty; a key with only a path gives for example "/dev/hidraw3
    // - " followed by one more space.
    out.push_back(std::string(path ? path : "?") + " - " + (maker ? maker : "") + " " + (product ? product : ""));
  });
}

}  // namespace pl::lxc
