// Start-up, the entry lock, windows and dialogs of the client application,
// on the headless shell.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "clientui/platform/Platform.h"
#include "tests/clientui/AppTestUtil.h"

namespace pl::clientui {
namespace {

using pl::json::Value;
using test::fake::FakeWindow;
namespace fake = test::fake;

// Fixture for start-up; DamageLock writes a lock file that is not a lock record, which makes Start
// open the lock dialog.
class AppStartTest : public test::AppTest {
 protected:
  // A lock file that exists but is not a lock record: the dialog must open.
  void DamageLock() { Write("applock.json", "not a lock"); }
};

// --ui-shots takes the next argument; the last occurrence with a value wins, a trailing flag
// without one keeps the earlier value, other arguments are ignored and the flag is case-sensitive.
TEST_F(AppStartTest, UiShotsTakesTheLastDirectoryThatHasAValue) {
  struct Row {
    std::vector<std::string> args;
    const char* shots;
  } rows[] = {
      {{}, ""},
      {{"--ui-shots", "/a"}, "/a"},
      {{"--ui-shots", "/a", "--ui-shots", "/b"}, "/b"},
      {{"--ui-shots", "/a", "--ui-shots"}, "/a"},
      {{"--ui-shots"}, ""},
      {{"--other", "x", "--ui-shots", "/c", "y"}, "/c"},
      {{"--UI-SHOTS", "/d"}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args.size());
    // Reset and a new App per row, so no row sees windows or settings of the previous one.
    fake::Reset();
    app_ = std::make_unique<App>();
    EXPECT_EQ(Start(r.args), -1);
    EXPECT_EQ(app_->shotsDir(), r.shots);
    EXPECT_NE(Main(), nullptr);
  }
}

TEST_F(AppStartTest, ShellThatCannotStartEndsWithCodeOneAndTheError) {
  // When the shell cannot start, Start returns 1, writes the error after the program-name prefix
  // to stderr, and creates no window or menu.
  fake::SetInitError("cannot open display: :99");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Start(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "pellora: cannot open display: :99\n");
  EXPECT_TRUE(fake::Windows().empty());
  EXPECT_FALSE(fake::AppMenu().set);
}

TEST_F(AppStartTest, LanguageSettingDecidesTheMessageTableLanguageOnce) {
  struct Row {
    const char* settings;  // null: no file
    const char* preset;    // null: PELLORA_LANG unset
    const char* expected;
  } rows[] = {
      {R"({"language":"ru-RU"})", nullptr, "ru"}, {R"({"language":"de"})", nullptr, "en"},
      {R"({"language":"RU"})", nullptr, "en"},    {R"({"language":""})", nullptr, "en"},
      {R"({"language":"ru"})", "en", "en"},       {R"({"language":"de"})", "ru", "ru"},
      {"[broken", nullptr, nullptr},               {nullptr, nullptr, nullptr},
  };
  // Start sets PELLORA_LANG: a setting starting with lowercase "ru" gives ru, other settings give
  // en, an existing PELLORA_LANG wins over the setting, and a broken or missing file leaves the
  // choice to the system language.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.settings ? r.settings : "(no file)");
    // TearDown then SetUp gives each row a fresh directory and App.
    TearDown();
    SetUp();
    if (r.settings) Write("settings.json", r.settings);
    if (r.preset) {
      ::setenv("PELLORA_LANG", r.preset, 1);
    } else {
      ::unsetenv("PELLORA_LANG");
    }
    EXPECT_EQ(Start(), -1);
    const char* lang = std::getenv("PELLORA_LANG");
    ASSERT_NE(lang, nullptr);
    // Without a usable setting the system language decides.
    const std::string expected = r.expected ? r.expected : (platform::SystemLanguage().rfind("ru", 0) == 0 ? "ru" : "en");
    EXPECT_EQ(lang, expected);
  }
  ::unsetenv("PELLORA_LANG");
}

TEST_F(AppStartTest, WithoutALockTheMainWindowOpens) {
  EXPECT_EQ(Start(), -1);
  FakeWindow* main = Main();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(app_->mainWindow(), main);
  EXPECT_TRUE(app_->entryOpen());
  const pl::webui::Options& o = main->options;
  EXPECT_EQ(o.title, "Pellora");
  EXPECT_EQ(o.width, 1010);
  EXPECT_EQ(o.height, 652);
  EXPECT_EQ(o.minWidth, 560);
  EXPECT_EQ(o.minHeight, 360);
  EXPECT_TRUE(o.resizable);
  EXPECT_EQ(o.url, "pellora://app/index.html");
  EXPECT_EQ(o.frameName, "PelloraMain");
  EXPECT_EQ(o.allowedOrigins, std::vector<std::string>{"pellora://app"});
  // The background follows dark mode as it is at start.
  EXPECT_EQ(o.background, platform::DarkMode() ? "#202020" : "#F0F0F0");
  EXPECT_EQ(o.parent, nullptr);
  EXPECT_FALSE(o.fullscreen);
  EXPECT_EQ(fake::AppDirectory(), platform::WebDirectory());
  EXPECT_TRUE(fake::HasDataHandler());
  EXPECT_EQ(fake::Windows().size(), 1u);
}

// A damaged lock keeps the main window closed and the entry shut; the lock dialog opens 480x224,
// modal, without a parent.
TEST_F(AppStartTest, DamagedLockOpensTheLockDialogFirst) {
  DamageLock();
  EXPECT_EQ(Start(), -1);
  EXPECT_EQ(Main(), nullptr);
  EXPECT_FALSE(app_->entryOpen());
  FakeWindow* lock = Dialog("lock");
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->options.width, 480);
  EXPECT_EQ(lock->options.height, 224);
  EXPECT_EQ(lock->options.parent, nullptr);
  EXPECT_TRUE(lock->modal);
  const Value args = Call(lock, "dialog.args").get("r");
  EXPECT_EQ(args.dump(), R"({"purpose":"start","info":{"method":"none","damaged":true,"keyLabel":""}})");
}

// --ui-shots opens the main window without the lock dialog, yet the entry stays shut.
TEST_F(AppStartTest, UiShotsSkipsTheLockDialogButNotTheLock) {
  DamageLock();
  EXPECT_EQ(Start({"--ui-shots", dir_ + "/shots"}), -1);
  ASSERT_NE(Main(), nullptr);
  EXPECT_EQ(Dialog("lock"), nullptr);
  EXPECT_FALSE(app_->entryOpen());
}

TEST_F(AppStartTest, LockDialogOpensTheMainWindowOnlyAfterARealUnlock) {
  struct Row {
    const char* name;
    const char* result;  // null: the user closes the window
    bool opened;         // the program's own record
    bool mainOpens;
  } rows[] = {
      {"closed by the user", nullptr, false, false},
      {"result null", "null", false, false},
      {"unlocked false", R"({"unlocked":false})", false, false},
      {"unlocked as text", R"({"unlocked":"true"})", true, false},
      {"not an object", "true", true, false},
      {"page claims an unlock", R"({"unlocked":true})", false, false},
      {"unlocked", R"({"unlocked":true})", true, true},
  };
  // The main window opens only when the result is an object with unlocked the boolean true and
  // markEntryOpen was called; every other row quits once. The "page claims an unlock" row sends
  // true without the app's own record.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    DamageLock();
    ASSERT_EQ(Start(), -1);
    FakeWindow* lock = Dialog("lock");
    ASSERT_NE(lock, nullptr);
    if (r.opened) app_->markEntryOpen();
    if (r.result) {
      Value p = Value::Object();
      p.set("result", Value::parse(r.result));
      // The answer goes out before the window closes (and is freed).
      const int64_t id = Send(lock, "dialog.close", p);
      EXPECT_EQ(Answer(lock, id).dump(), R"({"id":)" + std::to_string(id) + R"(,"r":null})");
    } else {
      EXPECT_TRUE(lock->userClose());
    }
    fake::Drain();
    EXPECT_EQ(Main() != nullptr, r.mainOpens);
    EXPECT_EQ(fake::QuitCalls(), r.mainOpens ? 0 : 1);
    if (r.mainOpens) {
      EXPECT_EQ(fake::Windows().size(), 1u);
    }
  }
}

TEST_F(AppStartTest, WhileLockedOnlyTheLockDialogsRequestsAreServed) {
  DamageLock();
  ASSERT_EQ(Start(), -1);
  FakeWindow* lock = Dialog("lock");
  ASSERT_NE(lock, nullptr);
  // While the entry is shut these requests fail with the lock message; open.url and settings.set
  // leave no trace, as checked below.
  for (const char* m : {"app.ready", "file.pick", "gate.hello", "settings.set", "sessions.list", "machine.name",
                        "clipboard.write", "open.url", "user.name"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(Call(lock, m).get("e").asString(), "the entry lock is not open");
  }
  EXPECT_TRUE(fake::ExternalUrls().empty());
  EXPECT_EQ(CountFiles("settings.json"), 0);
  for (const char* m : {"app.init", "settings.get", "window.title", "window.resize", "dialog.args", "dialog.result",
                        "qr.matrix", "fido.available"}) {
    SCOPED_TRACE(m);
    const Value answer = Call(lock, m);
    EXPECT_TRUE(answer.has("r")) << answer.dump();
  }
  // An unknown request stays unknown, locked or not.
  EXPECT_EQ(Call(lock, "no.such").get("e").asString(), "unknown request no.such");
  // Once the entry is open the same window's requests are served.
  app_->markEntryOpen();
  EXPECT_TRUE(Call(lock, "user.name").has("r"));
}

TEST_F(AppStartTest, ClosingTheMainWindowEndsTheLoopAlsoWithDialogsOpen) {
  ASSERT_EQ(Start(), -1);
  FakeWindow* main = Main();
  Value p = Value::Object();
  p.set("page", "about");
  Send(main, "dialog.open", p);
  fake::Drain();
  ASSERT_NE(Dialog("about"), nullptr);
  // Closing main quits once even with the about dialog still open.
  main->close();
  fake::Drain();
  EXPECT_EQ(app_->mainWindow(), nullptr);
  EXPECT_EQ(fake::QuitCalls(), 1);
}

TEST_F(AppStartTest, DialogsTakeDefaultSizesAndFallBackToTheMainWindow) {
  ASSERT_EQ(Start(), -1);
  FakeWindow* main = Main();
  Value args = Value::Object();
  args.set("title", "Edit");
  args.set("resizable", true);
  int results = 0;
  Value last;
  // Width -1 and height 0 both fall back to 480x400; title and resizable come from args, and the
  // page name goes in the URL fragment.
  pl::webui::Window* first = app_->openDialog(main, "one", args, -1, 0, [&](const Value& r) {
    ++results;
    last = r;
  });
  FakeWindow* one = Dialog("one");
  ASSERT_EQ(static_cast<pl::webui::Window*>(one), first);
  EXPECT_EQ(one->options.width, 480);
  EXPECT_EQ(one->options.height, 400);
  EXPECT_EQ(one->options.title, "Edit");
  EXPECT_TRUE(one->options.resizable);
  EXPECT_EQ(one->options.parent, main);
  EXPECT_EQ(one->options.url, "pellora://app/dialog.html#one");
  EXPECT_TRUE(one->modal);

  // A second dialog over the first; the first closes; the second stays.
  app_->openDialog(one, "two", nullptr, 300, 200, nullptr);
  FakeWindow* two = Dialog("two");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->options.parent, one);
  EXPECT_FALSE(two->options.resizable);
  EXPECT_EQ(app_->modalStack().size(), 2u);
  one->close();
  fake::Drain();
  // Closing without dialog.result runs the callback once with null, and only two stays on the
  // stack.
  EXPECT_EQ(results, 1);
  EXPECT_TRUE(last.isNull());
  ASSERT_EQ(app_->modalStack().size(), 1u);
  EXPECT_EQ(app_->modalStack()[0], two);

  // A parent that has closed gives the main window.
  app_->openDialog(one, "three", nullptr, 0, 0, nullptr);
  FakeWindow* three = Dialog("three");
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->options.parent, main);
}

TEST_F(AppStartTest, DialogResultsReachTheOpenerOnceTheDialogCloses) {
  ASSERT_EQ(Start(), -1);
  FakeWindow* main = Main();
  Value p = Value::Object();
  p.set("page", "edit");
  p.set("args", Value::parse(R"({"title":"T","x":[1]})"));
  const int64_t openId = Send(main, "dialog.open", p);
  fake::Drain();
  FakeWindow* dialog = Dialog("edit");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->options.width, 480);
  EXPECT_EQ(dialog->options.height, 400);
  EXPECT_EQ(Call(dialog, "dialog.args").get("r").dump(), R"({"title":"T","x":[1]})");
  // dialog.args from a window that is not a dialog answers an empty object.
  EXPECT_EQ(Call(main, "dialog.args").get("r").dump(), "{}");
  Value first = Value::Object();
  first.set("result", "first");
  Value second = Value::Object();
  second.set("result", Value::parse(R"({"n":2})"));
  // dialog.result can be sent repeatedly; the last value, {"n":2}, is what the opener receives.
  EXPECT_TRUE(Call(dialog, "dialog.result", first).get("r").isNull());
  EXPECT_TRUE(Call(dialog, "dialog.result", second).get("r").isNull());
  // The opener's answer waits until the dialog closes.
  EXPECT_TRUE(Answer(main, openId).isNull());
  EXPECT_FALSE(dialog->closed);
  EXPECT_TRUE(dialog->userClose());
  fake::Drain();
  EXPECT_EQ(Answer(main, openId).dump(), R"({"id":)" + std::to_string(openId) + R"(,"r":{"n":2}})");
}

TEST_F(AppStartTest, DialogCloseFromTheMainWindowEndsTheProgram) {
  ASSERT_EQ(Start(), -1);
  FakeWindow* main = Main();
  // dialog.close from main answers null, then closes main and quits once.
  const int64_t id = Send(main, "dialog.close");
  EXPECT_TRUE(Answer(main, id).get("r").isNull());
  fake::Drain();
  EXPECT_EQ(Main(), nullptr);
  EXPECT_EQ(app_->mainWindow(), nullptr);
  EXPECT_EQ(fake::QuitCalls(), 1);
}

}  // namespace
}  // namespace pl::clientui
