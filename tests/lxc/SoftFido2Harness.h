// Test helpers around the software FIDO2 library (tests/support/softfido2):
// a temporary directory with its configuration, call log and state file,
// access to its live-object counters, and OpenSSL checks of what a key
// returned. Each test program loads one library through PELLORA_LIBFIDO2.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Hex.h"

namespace softfido2 {

// The library this test program binds, named before any test runs. Given as
// a compile definition: the binding is fixed once per process.
#ifdef PL_TEST_LIBFIDO2
inline const int g_libraryChosen = setenv("PELLORA_LIBFIDO2", PL_TEST_LIBFIDO2, 1);
#endif

using Bytes = std::vector<uint8_t>;

// The library named by PELLORA_LIBFIDO2, already loaded by the binding.
inline void* Handle() {
  const char* path = std::getenv("PELLORA_LIBFIDO2");
  if (!path || !*path) return nullptr;
  return dlopen(path, RTLD_NOW | RTLD_NOLOAD);
}

inline std::string Strerr(int code) {
  void* h = Handle();
  auto fn = h ? reinterpret_cast<const char* (*)(int)>(dlsym(h, "fido_strerr")) : nullptr;
  return fn ? fn(code) : "?";
}

// Objects of one kind the library has handed out and not yet had back.
inline int Live(const char* kind) {
  void* h = Handle();
  auto fn = h ? reinterpret_cast<int (*)(const char*)>(dlsym(h, "softfido2_live")) : nullptr;
  return fn ? fn(kind) : -1;
}

// Waits up to `ms` for `count` key operations held before their wait for a
// touch (config `hold = 1`); how many are held, -1 without the library.
inline int WaitHeld(int ms, int count = 1) {
  void* h = Handle();
  auto fn = h ? reinterpret_cast<int (*)(int, int)>(dlsym(h, "softfido2_wait_held")) : nullptr;
  return fn ? fn(ms, count) : -1;
}

// Waits up to `ms` for `count` key operations waiting for a touch, when a
// cancel reaches them; how many wait, -1 without the library.
inline int WaitWaiting(int ms, int count = 1) {
  void* h = Handle();
  auto fn = h ? reinterpret_cast<int (*)(int, int)>(dlsym(h, "softfido2_wait_waiting")) : nullptr;
  return fn ? fn(ms, count) : -1;
}

// Lets one held key operation go on to its wait for a touch.
inline bool Release() {
  void* h = Handle();
  auto fn = h ? reinterpret_cast<void (*)()>(dlsym(h, "softfido2_release")) : nullptr;
  if (fn) fn();
  return fn != nullptr;
}

// A fresh directory with config, log and state files named in the
// environment for the library.
class Env {
 public:
  Env() {
    char tmpl[] = "/tmp/softfido2-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    dir_ = made ? made : "";
    config_ = dir_ + "/config";
    log_ = dir_ + "/calls.log";
    state_ = dir_ + "/state";
    setenv("SOFTFIDO2_CONFIG", config_.c_str(), 1);
    setenv("SOFTFIDO2_LOG", log_.c_str(), 1);
    unsetenv("SOFTFIDO2_STATE");
    write("devices = 1\n");
  }
  ~Env() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  void write(const std::string& text) const {
    std::ofstream(config_, std::ios::trunc) << text;
  }
  void useStateFile() const { setenv("SOFTFIDO2_STATE", state_.c_str(), 1); }
  const std::string& dir() const { return dir_; }
  const std::string& statePath() const { return state_; }

  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  // Log lines that begin with `prefix`.
  std::vector<std::string> calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : log())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  void clearLog() const { std::ofstream(log_, std::ios::trunc); }

 private:
  std::string dir_, config_, log_, state_;
};

inline Bytes Sha256(const std::string& s) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
  return out;
}

inline std::string Hex(const Bytes& b) { return pl::test::ToHex(b.data(), b.size()); }

// The parts of registration authenticator data a test checks, read by hand:
// rpIdHash(32) flags(1) counter(4) aaguid(16) idLen(2) id COSE_Key.
struct AttestedData {
  Bytes rpIdHash;
  uint8_t flags = 0;
  uint32_t counter = 0;
  Bytes credentialId;
  Bytes x, y;  // from COSE_Key {1:2, 3:-7, -1:1, -2:x, -3:y}
  int kty = 0, alg = 0, crv = 0;
};

inline bool ParseAttested(const Bytes& ad, AttestedData& out) {
  if (ad.size() < 55) return false;
  out.rpIdHash.assign(ad.begin(), ad.begin() + 32);
  out.flags = ad[32];
  out.counter = (uint32_t{ad[33]} << 24) | (uint32_t{ad[34]} << 16) | (uint32_t{ad[35]} << 8) | ad[36];
  size_t idLen = (size_t{ad[53]} << 8) | ad[54];
  size_t pos = 55;
  if (ad.size() - pos < idLen) return false;
  out.credentialId.assign(ad.begin() + pos, ad.begin() + pos + idLen);
  pos += idLen;
  // A five-pair map of small integer keys; values are small integers or
  // 32-byte strings.
  if (pos >= ad.size() || ad[pos++] != 0xA5) return false;
  for (int i = 0; i < 5; ++i) {
    if (pos >= ad.size()) return false;
    uint8_t k = ad[pos++];
    int key = k < 0x20 ? k : -1 - (k - 0x20);
    if (pos >= ad.size()) return false;
    uint8_t v = ad[pos];
    if (v == 0x58) {
      if (ad.size() - pos < 34 || ad[pos + 1] != 32) return false;
      Bytes b(ad.begin() + pos + 2, ad.begin() + pos + 34);
      pos += 34;
      if (key == -2) out.x = b;
      if (key == -3) out.y = b;
    } else {
      int value = v < 0x20 ? v : -1 - (v - 0x20);
      ++pos;
      if (key == 1) out.kty = value;
      if (key == 3) out.alg = value;
      if (key == -1) out.crv = value;
    }
  }
  return pos == ad.size();
}

// ECDSA P-256 / SHA-256 check of `sig` (DER) over authData || clientDataHash.
inline bool VerifyEs256(const Bytes& x, const Bytes& y, const Bytes& authData, const Bytes& cdh,
                        const Bytes& sig) {
  Bytes pub{0x04};
  pub.insert(pub.end(), x.begin(), x.end());
  pub.insert(pub.end(), y.begin(), y.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = pctx && EVP_PKEY_fromdata_init(pctx) == 1 &&
            EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  Bytes msg = authData;
  msg.insert(msg.end(), cdh.begin(), cdh.end());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ok = ok && md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
       EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

}  // namespace softfido2
