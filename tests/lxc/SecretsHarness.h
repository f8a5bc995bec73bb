// Shared by the tests of the saved secrets, the entry lock and the session
// store: a fixture with its own data directory (PELLORA_CONFIG_DIR), an
// in-memory keyring plugged in and no master key, plus helpers to read and
// write the directory's files and to build password-lock records quickly
// (1000 rounds instead of the real count).
// Test-only; every test case runs in its own process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Hash.h"
#include "foundation/Mutex.h"
#include "lxc/AppLock.h"
#include "lxc/Keyring.h"
#include "lxc/MasterKey.h"
#include "lxc/MemoryKeyring.h"
#include "tests/support/ChildState.h"

namespace pl::test {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kWrapAad = "pellora.client.applock.masterkey.v1";

// A password-lock record for `password` wrapping `masterKey`, made without
// the code under test's own record builder.
inline lxc::AppLock::Record PasswordRecord(const std::string& password, const Bytes& masterKey,
                                           uint64_t iterations = 1000) {
  lxc::AppLock::Record r;
  r.method = lxc::AppLock::kPassword;
  r.salt = RandomBytes(16);
  r.iterations = iterations;
  const Bytes wrapKey = Pbkdf2Sha256(password, r.salt, iterations, 32);
  EXPECT_TRUE(lxc::MasterKey::aeadSeal(wrapKey, masterKey, kWrapAad, r.wrap));
  Bytes mac = HmacSha256(masterKey, std::string_view("pellora.client.applock.keycheck.v1"));
  mac.resize(16);
  r.check = mac;
  return r;
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pl-secrets-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("PELLORA_CONFIG_DIR", dir_.c_str(), 1);
    lxc::keyring::SetBackend(&keyring_);
    lxc::MasterKey::set({});
  }
  void TearDown() override {
    lxc::keyring::SetBackend(nullptr);
    lxc::MasterKey::set({});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }
  // Permission bits of the file, or -1 when it is missing.
  int Mode(const std::string& name) const {
    struct stat st {};
    if (::stat(Path(name).c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }
  lxc::AppLock Lock() const {
    lxc::AppLock::Options options;
    options.now = &Now;
    options.iterations = 1000;
    return lxc::AppLock(dir_, options);
  }
  // Three saved sessions ("s1".."s3") with plain passwords ("pw-s1"...) in
  // the keyring.
  void SaveThreeSessions() {
    Write("sessions.json",
          "{\"sessions\":[{\"id\":\"s1\",\"label\":\"One\"},{\"id\":\"s2\",\"host\":\"two.example\"},"
          "{\"id\":\"s3\",\"label\":\"Three\"}]}");
    for (const char* id : {"s1", "s2", "s3"}) {
      ASSERT_TRUE(lxc::keyring::raw::Store(id, id, std::string("pw-") + id));
    }
  }
  std::map<std::string, std::string> RawValues() {
    std::map<std::string, std::string> values;
    for (const char* id : {"s1", "s2", "s3"}) {
      std::string v;
      if (lxc::keyring::raw::Lookup(id, v)) values[id] = v;
    }
    return values;
  }
  // Every session password opens with `key` (plain or sealed under it; an
  // empty key opens plain values only).
  void ExpectReadableWith(const Bytes& key) {
    for (const char* id : {"s1", "s2", "s3"}) {
      std::string raw, plain;
      ASSERT_TRUE(lxc::keyring::raw::Lookup(id, raw)) << id;
      ASSERT_TRUE(lxc::MasterKey::open(key, raw, id, plain)) << id;
      EXPECT_EQ(plain, std::string("pw-") + id);
    }
  }
  // Every session password opens under the lock now set: with the password
  // lock's master key, which must be one of `keys`, or plain without one.
  void ExpectReadableUnderTheLock(const std::vector<Bytes>& keys) {
    const lxc::AppLock::Info info = Lock().info();
    ASSERT_FALSE(info.damaged);
    Bytes key;
    if (info.kind == lxc::AppLock::kPassword) {
      for (const Bytes& k : keys) {
        if (Lock().keyMatches(k)) key = k;
      }
      ASSERT_FALSE(key.empty()) << "a password lock under a key nobody holds";
    }
    ExpectReadableWith(key);
  }
  // A secret stored on another thread while this one changes the lock (as
  // the client's lock workers do, holding AppLock::ChangeMutex) waits for the
  // change: it ends sealed under the new key, not plain beside sealed ones.
  void StoreDuringALockChange() {
    SaveThreeSessions();
    Bytes key;
    std::atomic<pid_t> storeTid{0};
    std::thread store;
    {
      MutexLock hold(lxc::AppLock::ChangeMutex());
      store = std::thread([&] {
        storeTid = ::gettid();
        EXPECT_TRUE(lxc::keyring::Store("s2", "Two", "typed meanwhile"));
      });
      // The change starts once the store waits for the mutex held here.
      while (storeTid.load() == 0) std::this_thread::yield();
      EXPECT_TRUE(WaitUntilInSyscall(storeTid.load(), {SYS_futex})) << "the store never waited for the change";
      std::string error;
      EXPECT_TRUE(Lock().setPassword("correct horse", {}, key, &error)) << error;
      lxc::MasterKey::set(key);
    }
    store.join();
    std::string raw, plain;
    ASSERT_TRUE(lxc::keyring::raw::Lookup("s2", raw));
    EXPECT_TRUE(lxc::MasterKey::isSealed(raw));
    ASSERT_TRUE(lxc::MasterKey::open(key, raw, "s2", plain));
    EXPECT_EQ(plain, "typed meanwhile");
  }
  // The injected wall clock of Lock().
  static int64_t Now() { return now_; }

  std::string dir_;
  lxc::keyring::MemoryKeyring keyring_;
  static inline int64_t now_ = 1800000000;
};

}  // namespace pl::test
