// The documentation tour on the headless shell: what it serves, when it
// starts, and a whole run with a page that opens a dialog for each command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "lxc/AppLock.h"
#include "tests/clientui/AppTestUtil.h"

namespace pl::clientui {
namespace {

using pl::json::Value;
using test::fake::FakeWindow;
namespace fake = test::fake;
using namespace std::chrono_literals;

class TourTest : public test::AppTest {
 protected:
  void SetPasswordLock() {
    pl::lxc::AppLock lock(dir_, pl::lxc::AppLock::Options{nullptr, 1000});
    std::vector<uint8_t> key;
    std::string error;
    ASSERT_TRUE(lock.setPassword("right password", {}, key, &error)) << error;
  }
  static std::string Failure(const Value& answer) { return answer.get("e").asString(""); }
  bool Exists(const std::string& name) const {
    struct stat st {};
    return ::stat(Path(name).c_str(), &st) == 0;
  }
};

TEST_F(TourTest, ServesThePagesReadsAndRefusesSecretsAndChanges) {
  SetPasswordLock();
  Write("sessions.json", R"({"version":"1","sessions":[{"id":"0123456789abcdef","label":"Office","host":"10.0.0.5"}]})");
  ASSERT_EQ(Start({"--ui-shots", dir_ + "/shots"}), -1);
  FakeWindow* main = Main();
  ASSERT_NE(main, nullptr);  // the lock is passed by without its dialog
  EXPECT_EQ(Dialog("lock"), nullptr);
  for (const char* m : {"app.init", "sessions.list", "help.list", "settings.get", "lock.state", "fido.available"}) {
    const Value a = Call(main, m);
    EXPECT_TRUE(a.has("r")) << m << ": " << a.dump();
  }
  Value id = Value::Object();
  id.set("id", "0123456789abcdef");
  EXPECT_TRUE(Call(main, "session.get", id).has("r"));
  const std::string before = Read("sessions.json");
  const std::string lockBefore = Read("applock.json");
  Value save = Value::Object();
  Value view = Value::Object();
  view.set("host", "changed.example");
  save.set("session", view);
  save.set("password", "secret");
  Value unlock = Value::Object();
  unlock.set("password", "right password");
  Value setting = Value::Object();
  setting.set("key", "language");
  setting.set("value", "ru");
  const std::pair<const char*, Value> refused[] = {
      {"session.save", save},   {"session.delete", id},   {"session.connect", id}, {"session.console", id},
      {"enroll.run", id},       {"lock.unlock", unlock},  {"lock.reset", nullptr},
      {"lock.setPassword", unlock}, {"lock.remove", nullptr}, {"lock.bindKey", nullptr}, {"lock.unlockKey", nullptr},
      {"settings.set", setting}, {"help.connect", id},    {"update.check", nullptr}, {"gate.hello", nullptr},
      {"clipboard.write", nullptr}, {"open.url", nullptr}, {"file.pick", nullptr},
  };
  for (const auto& [m, p] : refused) {
    EXPECT_EQ(Failure(Call(main, m, p)), "not available during the documentation tour") << m;
  }
  EXPECT_EQ(Read("sessions.json"), before);
  EXPECT_EQ(Read("applock.json"), lockBefore);
  EXPECT_FALSE(Exists("settings.json"));
}

TEST_F(TourTest, StartsOnlyFromTheMainWindowsFirstReady) {
  ASSERT_EQ(Start({"--ui-shots", dir_}), -1);
  FakeWindow* main = Main();
  ASSERT_NE(main, nullptr);
  // A dialog's "app.ready" starts nothing.
  Value open = Value::Object();
  open.set("page", "about");
  Send(main, "dialog.open", open);
  fake::Drain();
  FakeWindow* about = Dialog("about");
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(Call(about, "app.ready").has("r"));
  fake::RunUntil([] { return false; }, 1800ms);
  EXPECT_TRUE(Events(main).empty());
  about->userClose();
  fake::Drain();
  Call(main, "app.ready");
  Call(main, "app.ready");
  fake::RunUntil([&] { return !Events(main).empty(); }, 5s);
  const std::vector<std::string> events = Events(main);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"ev":"command","d":{"name":"tab","tab":0}})");
}

// A page that opens one dialog for every command, as the real one does;
// the tour takes ten pictures and ends the program.
TEST_F(TourTest, ARunTakesTenPicturesAndEnds) {
  const std::string shots = dir_ + "/shots";
  ASSERT_EQ(::mkdir(shots.c_str(), 0700), 0);
  ASSERT_EQ(Start({"--ui-shots", shots}), -1);
  FakeWindow* main = Main();
  ASSERT_NE(main, nullptr);
  Call(main, "app.ready");
  size_t seen = 0;
  std::vector<std::string> commands;
  while (!fake::QuitDone()) {
    ASSERT_TRUE(fake::RunUntil([&] { return fake::QuitDone() || Events(main).size() > seen; }, 30s));
    const std::vector<std::string> events = Events(main);
    for (; seen < events.size(); ++seen) {
      Value e;
      ASSERT_TRUE(Value::tryParse(events[seen], e));
      const std::string name = e.get("d").get("name").asString("");
      commands.push_back(name == "tab" ? "tab" + e.get("d").get("tab").asString("") : name);
      if (name == "tab") continue;
      Value open = Value::Object();
      open.set("page", name);
      Send(main, "dialog.open", open);
      fake::Drain();
      // The dialog draws itself a little later.
      FakeWindow* dialog = fake::Last();
      ASSERT_NE(dialog, main);
      Call(dialog, "dialog.args");
      Call(dialog, "app.ready");
    }
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"tab0", "edit", "key", "settings", "about", "tab1", "edit", "tab2",
                                                "edit", "history"}));
  std::set<std::string> files;
  for (const char* f : {"desktops-main", "desktops-edit", "desktops-key", "desktops-settings", "desktops-about",
                        "ssh-main", "ssh-edit", "help-main", "help-edit", "help-history"}) {
    EXPECT_TRUE(Exists(std::string("shots/") + f + ".png")) << f;
  }
  // Every dialog was closed after its picture.
  for (FakeWindow* w : fake::Windows()) {
    if (w != main) {
      EXPECT_TRUE(w->closed) << w->url;
    }
  }
}

}  // namespace
}  // namespace pl::clientui
