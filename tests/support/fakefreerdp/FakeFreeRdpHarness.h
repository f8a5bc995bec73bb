// Test side of the stand-in FreeRDP (FakeFreeRdp.cpp): a private directory
// holding links to the stand-in under candidate names, their settings files,
// and readers of what a launch recorded. PL_TEST_FAKE_FREERDP names the
// stand-in program in the test's environment.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Hex.h"

namespace pl::test {

// What one launch of the stand-in saw.
struct FakeRecord {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string stdinSha256;
  int pid = 0;
  int pgid = 0;
  std::string fds;
  std::string echo;
  bool done = false;

  bool hasArg(const std::string& a) const {
    for (const auto& x : args)
      if (x == a) return true;
    return false;
  }
  // The first argument beginning with `prefix`; empty when none does.
  std::string argWith(const std::string& prefix) const {
    for (const auto& x : args)
      if (x.rfind(prefix, 0) == 0) return x;
    return {};
  }
};

inline std::string Sha256Hex(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  return pl::test::ToHex(d, n);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FakeFreeRdpDir {
 public:
  FakeFreeRdpDir() {
    char tmpl[] = "/tmp/pl-fakerdp-XXXXXX";
    const char* made = mkdtemp(tmpl);
    dir_ = made ? made : "";
    const char* program = std::getenv("PL_TEST_FAKE_FREERDP");
    program_ = program ? program : "";
  }
  ~FakeFreeRdpDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  FakeFreeRdpDir(const FakeFreeRdpDir&) = delete;
  FakeFreeRdpDir& operator=(const FakeFreeRdpDir&) = delete;

  bool ready() const { return !dir_.empty() && !program_.empty() && std::filesystem::exists(program_); }
  const std::string& dir() const { return dir_; }

  // A link to the stand-in named `name` (which may start with folders) with
  // these settings lines; its path.
  std::string install(const std::string& name, const std::string& conf) const {
    const std::string path = dir_ + "/" + name;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::filesystem::remove(path, ec);
    std::filesystem::create_symlink(program_, path, ec);
    std::ofstream(path + ".conf", std::ios::trunc) << conf;
    return path;
  }
  std::string recordPath() const { return dir_ + "/record.txt"; }

  // Reads a record file once it says "done" (waiting at most `timeoutMs`).
  static bool read(const std::string& path, FakeRecord& out, int timeoutMs = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::ifstream in(path);
      std::string line;
      FakeRecord r;
      while (std::getline(in, line)) {
        auto value = [&](const char* key) -> const char* {
          const size_t n = std::strlen(key);
          return line.compare(0, n, key) == 0 ? line.c_str() + n : nullptr;
        };
        if (const char* v = value("arg=")) r.args.push_back(v);
        else if (const char* v = value("env=")) r.env.push_back(v);
        else if (const char* v = value("stdin-sha256=")) r.stdinSha256 = v;
        else if (const char* v = value("pid=")) r.pid = std::atoi(v);
        else if (const char* v = value("pgid=")) r.pgid = std::atoi(v);
        else if (const char* v = value("fds=")) r.fds = v;
        else if (const char* v = value("echo=")) r.echo = v;
        else if (line == "done") r.done = true;
      }
      if (r.done) {
        out = r;
        return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::string dir_;
  std::string program_;
};

}  // namespace pl::test
