// Helpers of the file-transfer tests: a private temporary folder per test,
// files written and read whole, a folder's files with their SHA-256, and
// a fake transport that records what an engine sends.
// Test-only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Hash.h"
#include "stream/transfer/FileTransfer.h"
#include "stream/transfer/TransferLink.h"
#include "tests/support/Hex.h"
#include "tests/support/PartFiles.h"

namespace pl::stream::test {

namespace fs = std::filesystem;

class TransferDirTest : public ::testing::Test {
 public:
  fs::path Path(const std::string& name) const { return dir_ / name; }

 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pl-transfer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Deterministic bytes that differ at every offset of a file.
inline std::string Pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = char(x);
  }
  return out;
}

inline std::string Sha256Hex(const std::string& bytes) {
  const std::vector<uint8_t> digest = Sha256(bytes);
  return pl::test::ToHex(digest.data(), digest.size());
}

// Relative name -> SHA-256 of every regular file under `root` (and "/" for
// each empty folder), so two trees compare byte-exact in one expectation.
inline std::map<std::string, std::string> TreeDigest(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).generic_string();
    if (entry.is_regular_file()) out[name] = Sha256Hex(ReadFile(entry.path()));
    if (entry.is_directory() && fs::is_empty(entry.path())) out[name] = "/";
  }
  return out;
}

using pl::test::PartFiles;

// Records every message; refuses them all once `closed` is set.
class RecordingLink : public TransferLink {
 public:
  struct Sent {
    Channel channel;
    std::vector<uint8_t> bytes;
  };
  bool sendMessage(Channel channel, const uint8_t* data, size_t size) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed) return false;
    sent_.push_back({channel, std::vector<uint8_t>(data, data + size)});
    return true;
  }
  uint64_t fileBacklogBytes() const override { return backlog; }
  std::vector<Sent> take() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Sent> out;
    out.swap(sent_);
    return out;
  }

  bool closed = false;
  uint64_t backlog = 0;

 private:
  std::mutex lock_;
  std::vector<Sent> sent_;
};

// Every report an engine's callback gave, for tests to wait on.
class Reports {
 public:
  FileTransfer::Callback callback() {
    return [this](const TransferInfo& info) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        all_.push_back(info);
      }
      changed_.notify_all();
      if (hook) hook(info);
    };
  }
  bool waitFor(const std::function<bool(const std::vector<TransferInfo>&)>& ready, int ms = 20000) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return ready(all_); });
  }
  std::vector<TransferInfo> all() {
    std::lock_guard<std::mutex> hold(lock_);
    return all_;
  }
  std::vector<std::string> states(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& r : all()) {
      if (r.name == name) out.push_back(TransferStateName(r.state));
    }
    return out;
  }

  std::function<void(const TransferInfo&)> hook;  // set before the run

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<TransferInfo> all_;
};

inline bool HasState(const std::vector<TransferInfo>& all, TransferState state) {
  for (const auto& r : all) {
    if (r.state == state) return true;
  }
  return false;
}

}  // namespace pl::stream::test
