// The price of one password check at the real round count (600000 PBKDF2
// rounds), against the bare derivation as the baseline of the same run: the
// check should cost one derivation plus a small file read and write. A check
// during a pending wait spends no derivation at all.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "foundation/Hash.h"
#include "lxc/AppLock.h"
#include "lxc/MemoryKeyring.h"

namespace {

constexpr char kPassword[] = "correct horse battery";

// A data directory holding a password lock made at the real round count.
class LockDir {
 public:
  LockDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pl-bench-lock-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) dir_ = tmpl;
    pl::lxc::keyring::SetBackend(&keyring_);
    std::vector<uint8_t> key;
    std::string error;
    ok_ = !dir_.empty() && pl::lxc::AppLock(dir_).setPassword(kPassword, {}, key, &error);
  }
  ~LockDir() {
    pl::lxc::keyring::SetBackend(nullptr);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  LockDir(const LockDir&) = delete;
  LockDir& operator=(const LockDir&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }

 private:
  pl::lxc::keyring::MemoryKeyring keyring_;
  std::string dir_;
  bool ok_ = false;
};

void BM_Pbkdf2Baseline(benchmark::State& state) {
  const std::vector<uint8_t> salt(16, 0x5A);
  for (auto _ : state) {
    std::vector<uint8_t> key = pl::Pbkdf2Sha256(kPassword, salt, pl::lxc::AppLock::kIterations, 32);
    benchmark::DoNotOptimize(key.data());
  }
}

void BM_CheckPassword(benchmark::State& state) {
  LockDir dir;
  if (!dir.ok()) {
    state.SkipWithError("no lock could be set");
    return;
  }
  pl::lxc::AppLock lock(dir.dir());
  for (auto _ : state) {
    int wait = 0;
    std::vector<uint8_t> key;
    const int result = lock.checkPassword(kPassword, wait, &key);
    if (result != pl::lxc::AppLock::kOpened) {
      state.SkipWithError("the right password was refused");
      break;
    }
  }
}

// Ten wrong answers leave a 900 s wait; every check then ends before any
// derivation.
void BM_CheckPasswordDuringAWait(benchmark::State& state) {
  LockDir dir;
  if (!dir.ok()) {
    state.SkipWithError("no lock could be set");
    return;
  }
  pl::lxc::AppLock lock(dir.dir());
  int wait = 0;
  while (lock.checkPassword("wrong", wait, nullptr) == pl::lxc::AppLock::kWrongPassword && wait == 0) {
  }
  for (auto _ : state) {
    if (lock.checkPassword(kPassword, wait, nullptr) != pl::lxc::AppLock::kMustWait) {
      state.SkipWithError("no wait was pending");
      break;
    }
  }
}

BENCHMARK(BM_Pbkdf2Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckPassword)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckPasswordDuringAWait)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
