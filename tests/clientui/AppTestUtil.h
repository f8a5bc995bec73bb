// The client application on the headless shell: a fixture that starts an
// App on a temporary data directory and plays the pages through the fake
// shell's windows, optionally on a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "clientui/App.h"
#include "clientui/platform/fake/PlatformFake.h"
#include "foundation/Json.h"
#include "tests/clientui/ClientTestUtil.h"
#include "webui/fake/FakeShell.h"

namespace pl::clientui::test {

namespace fake = pl::webui::fake;

class AppTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    fake::Reset();
    pl::clientui::platform::fake::Reset();
    app_ = std::make_unique<App>();
  }
  void TearDown() override {
    app_.reset();
    fake::Reset();
    pl::clientui::platform::fake::Reset();
    DataDirTest::TearDown();
  }

  // Starts the App as the program would, with extra arguments; its result.
  int Start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "pellora");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int code = app_->start(static_cast<int>(args.size()), argv.data());
    fake::Drain();
    return code;
  }
  // Starts the App with no arguments; its main window goes to main_.
  void StartMain() {
    ASSERT_EQ(Start(), -1);
    main_ = Main();
    ASSERT_NE(main_, nullptr);
  }

  // Gives the App the test clock, at kClockStart; the test moves it through
  // now_. Called before Start when the start should see it.
  void UseTestClock() {
    now_ = kClockStart;
    app_->setClock(&TestNow);
  }

  static fake::FakeWindow* Main() { return fake::Find("/index.html"); }
  static fake::FakeWindow* Dialog(const std::string& name) { return fake::Find("/dialog.html#" + name); }

  // Posts a request from `window` and returns the id used.
  int64_t Send(fake::FakeWindow* window, const std::string& method, const pl::json::Value& params = nullptr) {
    const int64_t id = ++nextId_;
    pl::json::Value msg = pl::json::Value::Object();
    msg.set("id", id);
    msg.set("m", method);
    msg.set("p", params);
    EXPECT_TRUE(window->pagePost(msg.dump()));
    return id;
  }

  // The message posted to `window` that answers `id`, or null.
  static pl::json::Value Answer(fake::FakeWindow* window, int64_t id) {
    for (const std::string& text : window->posted) {
      pl::json::Value v;
      if (pl::json::Value::tryParse(text, v) && v.has("id") && v.get("id").asInt64(0) == id) return v;
    }
    return nullptr;
  }

  // Sends a request, runs the main queue until it is answered (at most
  // 40 s, for the workers), and returns the answer message.
  pl::json::Value Call(fake::FakeWindow* window, const std::string& method,
                       const pl::json::Value& params = nullptr) {
    const int64_t id = Send(window, method, params);
    fake::RunUntil([&] { return !Answer(window, id).isNull(); }, std::chrono::seconds(40));
    return Answer(window, id);
  }

  // Events posted to the main window, as compact texts.
  static std::vector<std::string> Events(fake::FakeWindow* window) {
    std::vector<std::string> out;
    for (const std::string& text : window->posted) {
      if (text.rfind("{\"ev\":", 0) == 0) out.push_back(text);
    }
    return out;
  }

  static constexpr int64_t kClockStart = 1'800'000'000;
  // Seconds of the test clock; atomic, as the App's workers read it too.
  static inline std::atomic<int64_t> now_{kClockStart};

  std::unique_ptr<App> app_;
  fake::FakeWindow* main_ = nullptr;  // set by StartMain
  int64_t nextId_ = 0;

 private:
  static int64_t TestNow() { return now_.load(); }
};

// An AppTest whose App is started (StartMain) before each test.
class StartedAppTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    StartMain();
  }
};

}  // namespace pl::clientui::test
