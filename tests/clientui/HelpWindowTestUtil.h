// Shared by the remote-help window's tests: a fixture on the headless shell
// with a data directory, a directory for the stand-ins' records and the
// workers the windows' sign-ins run on (in place of the App's), and the
// helped party played by the test (role 0 of the key agreement, answering
// the window through the page).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clientui/HelpWindow.h"
#include "clientui/Workers.h"
#include "foundation/Json.h"
#include "help/Agreement.h"
#include "tests/clientui/ClientTestUtil.h"
#include "webui/fake/FakeShell.h"

namespace pl::clientui::test {

namespace fake = pl::webui::fake;
using pl::json::Value;

struct Event {
  std::string event, id, code, detail;
  bool operator==(const Event& o) const {
    return event == o.event && id == o.id && code == o.code && detail == o.detail;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.event << "/" << e.id << "/" << e.code << "/" << e.detail;
}

// Runs the shell's queue until `done` holds (also for conditions that no
// posted task signals, such as a stand-in's record file); false after 60 s.
inline bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    fake::Drain();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class HelpWindowTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    fake::Reset();
    records_ = Path("records");
    std::filesystem::create_directories(records_);
    ::setenv("PELLORA_FAKE_RECORD_DIR", records_.c_str(), 1);
  }
  void TearDown() override {
    CloseHelpWindows();
    // As the App's end: no sign-in thread outlives the test.
    if (!workersEnded_) {
      EXPECT_TRUE(EndWorkers());
    }
    fake::Drain();
    ::unsetenv("PELLORA_FAKE_RECORD_DIR");
    ::unsetenv("PELLORA_FAKE_HOLD");
    ::unsetenv("PELLORA_FAKE_PEER");
    DataDirTest::TearDown();
  }

  HelpRequest Request(const std::string& code = "123456789") const {
    return HelpRequest{"c1", "Anna", code, "http://127.0.0.1:8080", "en"};
  }

  // Ends the workers as the App's end does (once); true when every thread
  // ended within the bound, which only guards against a hang.
  bool EndWorkers() {
    workersEnded_ = true;
    return workers_->end(20000);
  }

  // Opens the window of `request`, collecting its events.
  fake::FakeWindow* Open(const HelpRequest& request) {
    OpenHelpWindow(
        request,
        [this](const std::string& e, const std::string& id, const std::string& code, const std::string& detail) {
          events_.push_back({e, id, code, detail});
        },
        workers_);
    return fake::Last();
  }

  // The messages posted to the page, parsed, from index `from` on.
  static std::vector<Value> Posted(const fake::FakeWindow& window, size_t from = 0) {
    std::vector<Value> out;
    for (size_t i = from; i < window.posted.size(); ++i) out.push_back(Value::parse(window.posted[i]));
    return out;
  }
  static std::vector<std::string> Types(const fake::FakeWindow& window, size_t from = 0) {
    std::vector<std::string> out;
    for (const Value& v : Posted(window, from)) out.push_back(v.get("t").asString());
    return out;
  }

  // The stand-ins' records: "<program>-<pid>.json".
  std::vector<Value> Records(const std::string& program) const {
    std::vector<Value> out;
    for (const auto& e : std::filesystem::directory_iterator(records_)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(program + "-", 0) != 0 || name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
      std::ifstream f(e.path());
      std::stringstream text;
      text << f.rdbuf();
      out.push_back(Value::parse(text.str()));
    }
    return out;
  }
  bool Terminated(const Value& record) const {
    return std::filesystem::exists(records_ + "/" + ProgramOf(record) + "-" +
                                   std::to_string(record.get("pid").asInt64()) + ".json.term");
  }
  static std::string ProgramOf(const Value& record) {
    const std::string self = record.get("args").at(0).asString();
    return self.substr(self.rfind('/') + 1);
  }

  std::string records_;
  std::vector<Event> events_;
  std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
  bool workersEnded_ = false;
};

// The helped party's side of one hand-off, played through the page.
class HelpedParty {
 public:
  HelpedParty() : agreement_(pl::stream::help::kHelpedParty) {}

  // "app-start" from the page; then takes the window's commitment.
  void start(fake::FakeWindow& window, const Value& relay = Value(), const std::string& kind = "app",
             const std::string& pipe = "") {
    Value start = Value::Object();
    start.set("t", "app-start");
    if (!relay.isNull()) start.set("relay", relay);
    start.set("kind", kind);
    if (!pipe.empty()) start.set("pipe", pipe);
    const size_t before = window.posted.size();
    ASSERT_TRUE(window.pagePost(start.dump()));
    ASSERT_EQ(window.posted.size(), before + 1);
    const Value commit = Value::parse(window.posted.back());
    ASSERT_EQ(commit.get("t").asString(), "app-sig");
    std::string error;
    ASSERT_TRUE(agreement_.onCommit(commit.get("d"), error)) << error;
  }

  // Reveals the helped party's key with `candidates`; then checks the
  // window's key against its commitment.
  void reveal(fake::FakeWindow& window, const std::vector<std::string>& candidates = {"127.0.0.1:40000"}) {
    const size_t before = window.posted.size();
    ASSERT_NO_FATAL_FAILURE(offer(window, candidates));
    ASSERT_GT(window.posted.size(), before);
    const Value pub = Value::parse(window.posted[before]);
    ASSERT_EQ(pub.get("t").asString(), "app-sig");
    std::string error;
    ASSERT_TRUE(agreement_.onPeerPub(pub.get("d"), error)) << error;
    masterPub_ = pub.get("d");
  }

  // Only sends the helped party's key.
  void offer(fake::FakeWindow& window, const std::vector<std::string>& candidates = {"127.0.0.1:40000"}) {
    std::string error;
    ASSERT_TRUE(agreement_.begin(error)) << error;
    Value sig = Value::Object();
    sig.set("t", "app-sig");
    sig.set("d", agreement_.pubMessage(candidates));
    ASSERT_TRUE(window.pagePost(sig.dump()));
  }

  const pl::stream::help::Agreement& agreement() const { return agreement_; }
  const Value& masterPub() const { return masterPub_; }

 private:
  pl::stream::help::Agreement agreement_;
  Value masterPub_;
};

}  // namespace pl::clientui::test
