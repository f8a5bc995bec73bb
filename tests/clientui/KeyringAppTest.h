// Fixtures for the client application's tests that reach the keyring or
// the entry lock: the keyring in memory and no master key in memory, before
// and after each test; the entry lock's tests also run on the test clock.
#pragma once

#include <string>

#include "foundation/Json.h"
#include "lxc/Keyring.h"
#include "lxc/MasterKey.h"
#include "lxc/MemoryKeyring.h"
#include "tests/clientui/AppTestUtil.h"

namespace pl::clientui::test {

class KeyringAppTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    pl::lxc::keyring::SetBackend(&keyring_);
    pl::lxc::MasterKey::set({});
  }
  void TearDown() override {
    AppTest::TearDown();
    pl::lxc::MasterKey::set({});
    pl::lxc::keyring::SetBackend(nullptr);
  }

  pl::lxc::keyring::MemoryKeyring keyring_;
};

class LockTest : public KeyringAppTest {
 protected:
  void SetUp() override {
    KeyringAppTest::SetUp();
    UseTestClock();
  }

  // Request parameters with one text member.
  static pl::json::Value P(const std::string& key, const std::string& value) {
    pl::json::Value p = pl::json::Value::Object();
    p.set(key, value);
    return p;
  }
};

}  // namespace pl::clientui::test
