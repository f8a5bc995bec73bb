// The page channel, the dispatcher and the application requests on the
// headless shell.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clientui/Settings.h"
#include "clientui/platform/Platform.h"
#include "clientui/platform/fake/PlatformFake.h"
#include "cloud/TcpSocket.h"
#include "foundation/Common.h"
#include "lxc/Fido2Authenticator.h"
#include "lxc/GateHello.h"
#include "lxc/SessionStore.h"
#include "tests/clientui/AppTestUtil.h"

namespace pl::clientui {
namespace {

using pl::json::Value;
using test::fake::FakeWindow;
namespace fake = test::fake;

// Fixture for the request tests; main_, app_ and dir_ come from test::StartedAppTest, and P turns
// a JSON literal into a Value so table rows can hold their parameters as plain text.
class AppRequestsTest : public test::StartedAppTest {
 protected:
  static Value P(const char* json) { return Value::parse(json); }
};

TEST_F(AppRequestsTest, RequestsAsObjectsOrStringsAreAnsweredOthersDropped) {
  // Clearing posted first makes the two answers counted below the only entries, so index 0 and 1
  // line up with ids 4 and 5 whatever start-up had posted.
  main_->posted.clear();
  ASSERT_TRUE(main_->pagePost(R"({"id":4,"m":"user.name"})"));
  // Wrapping the request text in a string Value and dumping it gives a JSON string literal, the
  // second accepted form: an object sent as quoted text.
  ASSERT_TRUE(main_->pagePost(Value(std::string(R"({"id":5,"m":"user.name"})")).dump()));
  // Each of these still goes through pagePost, but none gets an answer: arrays, numbers, null, a
  // string holding an array, unparseable text, an id of 0 and a missing id are all dropped.
  for (const char* dropped : {"[1,2]", "5", "null", "\"[]\"", "not json", R"({"id":0,"m":"user.name"})",
                              R"({"m":"user.name"})"}) {
    ASSERT_TRUE(main_->pagePost(dropped));
  }
  // Answers land in posted only when Drain runs the queued tasks, so the count is checked after
  // it.
  fake::Drain();
  ASSERT_EQ(main_->posted.size(), 2u);
  // Answers come back in the order the requests were posted: id 4, then id 5.
  EXPECT_EQ(Value::parse(main_->posted[0]).get("id").asInt64(0), 4);
  EXPECT_EQ(Value::parse(main_->posted[1]).get("id").asInt64(0), 5);
}

TEST_F(AppRequestsTest, UnknownAndCaseDifferentMethodsFail) {
  // Method names match exactly, so an upper-case letter, a trailing space, the empty name and a
  // wrong-case member of a known family all fail; the error text appends the name as sent, giving
  // just "unknown request " for the empty one.
  for (const char* m : {"App.Init", "app.init ", "", "unknown", "session.Connect"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(Call(main_, m).get("e").asString(), std::string("unknown request ") + m);
  }
}

TEST_F(AppRequestsTest, AppInitReportsLinuxTheSystemAndTheSettings) {
  Value r = Call(main_, "app.init").get("r");
  // Comparing keys as a vector checks both which fields app.init answers and their order.
  std::vector<std::string> keys = r.keys;
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "platform", "system", "language", "systemLanguage",
                                             "lastTab", "dataDir", "fido"}));
  EXPECT_EQ(r.get("version").asString(), pl::lxc::kClientVersion);
  EXPECT_EQ(r.get("platform").asString(), "linux");
  EXPECT_EQ(r.get("system").asString(), platform::SystemName());
  EXPECT_FALSE(r.get("system").asString().empty());
  EXPECT_EQ(r.get("language").asString(), "auto");
  EXPECT_EQ(r.get("systemLanguage").asString(), platform::SystemLanguage());
  // Compared through dump: a number 0 by default, and below, the file's string "3" comes back as
  // the number 3.
  EXPECT_EQ(r.get("lastTab").dump(), "0");
  EXPECT_EQ(r.get("dataDir").asString(), dir_);
  Value fido = Value::Object();
  // The expected fido object is built from the same probe the app answers with, so the check holds
  // whether or not the authenticator library is installed.
  fido.set("available", pl::lxc::Fido2Authenticator::Available(nullptr));
  EXPECT_EQ(r.get("fido"), fido);

  // Written after the first call; the second app.init reflects it, so the settings file is read
  // again for the request rather than kept from the first answer.
  Write("settings.json", R"({"language":"ru","lastTab":"3"})");
  r = Call(main_, "app.init").get("r");
  EXPECT_EQ(r.get("language").asString(), "ru");
  EXPECT_EQ(r.get("lastTab").dump(), "3");
}

TEST_F(AppRequestsTest, SettingsSetWritesOnlyPageKeysAsSent) {
  struct Row {
    const char* params;
    const char* file;  // the settings file afterwards; null: none written
  } rows[] = {
      {R"({"key":"custom","value":1})", nullptr},
      {R"({"key":"Language","value":"ru"})", nullptr},
      {R"({"value":"ru"})", nullptr},
      {R"({"key":"lastTab","value":"3"})", "{\n  \"lastTab\": \"3\"\n}\n"},
      {R"({"key":"language","value":"de"})", "{\n  \"lastTab\": \"3\",\n  \"language\": \"de\"\n}\n"},
      {R"({"key":"lastTab","value":[1]})", "{\n  \"lastTab\": [\n    1\n  ],\n  \"language\": \"de\"\n}\n"},
      {R"({"key":"autoUpdate"})", "{\n  \"lastTab\": [\n    1\n  ],\n  \"language\": \"de\",\n  \"autoUpdate\": null\n}\n"},
  };
  // The rows share one settings file, so each expected text builds on earlier rows: unknown,
  // wrong-case and missing keys write nothing, accepted keys keep the order first set, a value is
  // stored as sent (the array [1] replaces "3"), and a missing value is stored as null.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.params);
    // settings.set answers null whether or not it wrote, so the file on disk is the only evidence
    // of what happened.
    EXPECT_TRUE(Call(main_, "settings.set", P(r.params)).get("r").isNull());
    if (r.file) {
      EXPECT_EQ(Read("settings.json"), r.file);
    } else {
      EXPECT_EQ(CountFiles("settings.json"), 0);
    }
  }
  // settings.get returns the stored keys in file order, with the same values the rows left.
  EXPECT_EQ(Call(main_, "settings.get").get("r").dump(), R"({"lastTab":[1],"language":"de","autoUpdate":null})");
}

TEST_F(AppRequestsTest, SettingsGetAnswersAnEmptyObjectForADamagedFile) {
  // An array is valid JSON but not a settings object, so it is treated as damaged: the answer is
  // an empty object and one file whose name starts with settings.json.corrupt- exists afterwards.
  Write("settings.json", "[1,2]");
  EXPECT_EQ(Call(main_, "settings.get").get("r").dump(), "{}");
  EXPECT_EQ(CountFiles("settings.json.corrupt-"), 1);
}

TEST_F(AppRequestsTest, WindowRequestsActOnTheAskingWindow) {
  EXPECT_TRUE(Call(main_, "window.title", P(R"({"text":"Saved sessions"})")).get("r").isNull());
  EXPECT_EQ(main_->title, "Saved sessions");
  struct Row {
    const char* params;
    int width;
    int height;
  } rows[] = {
      {"null", 480, 400},
      {R"({"width":700,"height":500})", 700, 500},
      {R"({"width":"640"})", 640, 400},
      {R"({"width":-5,"height":0})", 1, 1},
      {R"({"width":1e12,"height":99999})", 16384, 16384},
  };
  // Resize rules as the rows show: null params give 480x400, a numeric string like "640" is read
  // as a number, a missing height takes 400 rather than the previous 500, values at or below zero
  // become 1, and anything above 16384 is capped there.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.params);
    EXPECT_TRUE(Call(main_, "window.resize", P(r.params)).get("r").isNull());
    EXPECT_EQ(main_->width, r.width);
    EXPECT_EQ(main_->height, r.height);
  }
}

// Unlike window.resize, a dialog width or height at or below zero falls back to the 480x400
// default instead of becoming 1; numeric strings are accepted and 1e15 is capped at 16384.
TEST_F(AppRequestsTest, DialogOpenSizesFallBackToTheDefaults) {
  struct Row {
    const char* params;
    int width;
    int height;
  } rows[] = {
      {R"({"page":"a"})", 480, 400},
      {R"({"page":"b","width":-3,"height":0})", 480, 400},
      {R"({"page":"c","width":"700","height":500})", 700, 500},
      {R"({"page":"d","width":1e15})", 16384, 400},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.params);
    const Value p = P(r.params);
    // Send does not wait for an answer; the dialog window exists only after Drain runs the queued
    // open.
    Send(main_, "dialog.open", p);
    fake::Drain();
    // Each row uses a different page name, so Dialog finds the window that row opened and not an
    // earlier one.
    FakeWindow* dialog = Dialog(p.get("page").asString());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->options.width, r.width);
    EXPECT_EQ(dialog->options.height, r.height);
    EXPECT_EQ(dialog->options.parent, main_);
  }
}

// Only lowercase http and https reach ExternalUrls; the upper-case HTTPS scheme is refused along
// with file, mailto, javascript, ftp and the empty string, yet every call answers null.
TEST_F(AppRequestsTest, OpenUrlOpensOnlyHttpAndHttps) {
  for (const char* url : {"https://example.com/a", "http://127.0.0.1:8080/", "ftp://example.com/", "HTTPS://x.example/",
                          "file:///etc/passwd", "mailto:a@b.example", "javascript:alert(1)", ""}) {
    Value p = Value::Object();
    p.set("url", url);
    EXPECT_TRUE(Call(main_, "open.url", p).get("r").isNull()) << url;
  }
  EXPECT_EQ(fake::ExternalUrls(), (std::vector<std::string>{"https://example.com/a", "http://127.0.0.1:8080/"}));
}

TEST_F(AppRequestsTest, NamesAndKeyAvailability) {
  EXPECT_EQ(Call(main_, "machine.name").get("r").asString("?"), platform::MachineName());
  ::setenv("USER", "alice", 1);
  // setenv with overwrite 1 replaces USER for this process; after unsetenv user.name answers an
  // empty string rather than null.
  EXPECT_EQ(Call(main_, "user.name").get("r").asString("?"), "alice");
  ::unsetenv("USER");
  EXPECT_EQ(Call(main_, "user.name").get("r").dump(), "\"\"");
  const Value fido = Call(main_, "fido.available").get("r");
  // Three fields in this order; ok and detail mirror Available(&why), with detail empty when the
  // library is usable, and platform is false in this test.
  EXPECT_EQ(fido.keys, (std::vector<std::string>{"ok", "detail", "platform"}));
  // The library may or may not be installed here; the answer must say which.
  std::string why;
  const bool available = pl::lxc::Fido2Authenticator::Available(&why);
  EXPECT_EQ(fido.get("ok").dump(), available ? "true" : "false");
  EXPECT_EQ(fido.get("detail").asString("?"), available ? "" : why);
  if (!available) {
    EXPECT_FALSE(why.empty());
  }
  EXPECT_EQ(fido.get("platform").dump(), "false");
}

TEST_F(AppRequestsTest, FilePickAnswersWhenThePickerCompletes) {
  struct Row {
    const char* params;
    const char* message;
    const char* directory;
    bool imagesOnly;
    const char* chosen;
  } rows[] = {
      {R"({"title":"Choose a key","start":"~/.ssh","kind":"file"})", "Choose a key", "~/.ssh", false, "/home/a/id"},
      {R"({"title":"Picture","kind":"picture"})", "Picture", "", true, ""},
      {"null", "", "", false, "/x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.params);
    // file.pick gets no answer at once: the request becomes a pending pick in the fake platform,
    // and only AnswerPick completes it under the same id.
    const int64_t id = Send(main_, "file.pick", P(r.params));
    fake::Drain();
    const auto picks = platform::fake::PendingPicks();
    // Exactly one pending pick per row, which holds because each row answers its pick before the
    // next row asks; kind "picture" sets imagesOnly and null params give an empty title and
    // directory.
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0].window, main_);
    EXPECT_EQ(picks[0].message, r.message);
    EXPECT_EQ(picks[0].directory, r.directory);
    EXPECT_EQ(picks[0].imagesOnly, r.imagesOnly);
    EXPECT_TRUE(Answer(main_, id).isNull());
    ASSERT_TRUE(platform::fake::AnswerPick(r.chosen));
    fake::Drain();
    // The chosen path comes back as sent, including the empty string of the second row.
    EXPECT_EQ(Answer(main_, id).get("r").asString("?"), r.chosen);
  }
}

TEST_F(AppRequestsTest, ClipboardAndAppearance) {
  EXPECT_TRUE(Call(main_, "clipboard.write", P(R"({"text":"ABCD 1234"})")).get("r").isNull());
  EXPECT_EQ(platform::fake::Clipboard(), "ABCD 1234");
  // openDialog reads dark mode when each dialog opens: dark gives background #202020, light gives
  // #F0F0F0.
  platform::fake::SetDarkMode(true);
  app_->openDialog(main_, "dark", nullptr, 0, 0, nullptr);
  ASSERT_NE(Dialog("dark"), nullptr);
  EXPECT_EQ(Dialog("dark")->options.background, "#202020");
  platform::fake::SetDarkMode(false);
  app_->openDialog(main_, "light", nullptr, 0, 0, nullptr);
  ASSERT_NE(Dialog("light"), nullptr);
  EXPECT_EQ(Dialog("light")->options.background, "#F0F0F0");
}

TEST_F(AppRequestsTest, QrMatrixIsSquareWithALightBorderOfTwo) {
  // Each answer row is a string of '0' for light and '1' for dark; n counts the symbol plus two
  // light modules per side, so the 21-module smallest QR symbol gives at least 25.
  const Value rows = Call(main_, "qr.matrix", P(R"({"text":"otpauth://totp/x?secret=ABC"})")).get("r");
  ASSERT_TRUE(rows.isArray());
  const size_t n = rows.size();
  ASSERT_GE(n, 25u);
  for (size_t i = 0; i < n; ++i) {
    const std::string row = rows.at(i).asString();
    ASSERT_EQ(row.size(), n);
    EXPECT_EQ(row.find_first_not_of("01"), std::string::npos);
    // Columns 0-1 and n-2..n-1 of every row, and rows 0, 1, n-2 and n-1 entirely, must be '0': the
    // two-module border.
    EXPECT_EQ(row.substr(0, 2), "00");
    EXPECT_EQ(row.substr(n - 2), "00");
    if (i < 2 || i >= n - 2) {
      EXPECT_EQ(row, std::string(n, '0'));
    }
  }
  // The finder pattern's dark corner sits right inside the border.
  EXPECT_EQ(rows.at(2).asString().substr(2, 7), "1111111");
  // A text the encoder refuses becomes a failure, not a crash.
  EXPECT_FALSE(Call(main_, "qr.matrix", P(R"({"text":"a\u0000b"})")).get("e").asString().empty());
}

TEST_F(AppRequestsTest, GateHelloToANonAnsweringPortFailsWithDefaults) {
  // A port that was just free: nothing listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel pick a free loopback port and getsockname reads it back into
  // addr; the socket is closed before the request so nothing accepts the connection.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  Value p = Value::Object();
  p.set("host", "127.0.0.1");
  // ntohs turns the port from network byte order into the host order the request expects.
  p.set("port", ntohs(addr.sin_port));
  const Value r = Call(main_, "gate.hello", p).get("r");
  // A failed hello still answers all ten fields, with defaults: rdpPort 3389 and enrolledKeys 0.
  EXPECT_EQ(r.keys, (std::vector<std::string>{"ok", "error", "machine", "enrolledKeys", "grantSeconds", "rdpPort",
                                               "platform", "cloudLinked", "cloudPublicHost", "thumbprint"}));
  EXPECT_FALSE(r.get("ok").asBool(true));
  EXPECT_FALSE(r.get("error").asString().empty());
  EXPECT_EQ(r.get("rdpPort").asInt64(0), 3389);
  EXPECT_EQ(r.get("enrolledKeys").asInt64(-1), 0);
}

TEST_F(AppRequestsTest, GateHelloRefusesPortsOutsideTheRange) {
  // Port 0, 65536 and -1 fail with the fixed range message and still carry the default rdpPort.
  for (const char* params : {R"({"host":"127.0.0.1","port":0})", R"({"host":"127.0.0.1","port":65536})",
                             R"({"host":"127.0.0.1","port":-1})"}) {
    SCOPED_TRACE(params);
    const Value r = Call(main_, "gate.hello", P(params)).get("r");
    EXPECT_FALSE(r.get("ok").asBool(true));
    EXPECT_EQ(r.get("error").asString(), "the gate port must be 1 to 65535");
    EXPECT_EQ(r.get("rdpPort").asInt64(0), 3389);
  }
}

TEST_F(AppRequestsTest, AnswersForClosedWindowsAndAfterTheAppEndedAreDropped) {
  Value p = Value::Object();
  p.set("page", "slow");
  // Opened from main_, so main_ receives the dialog's result once it closes.
  Send(main_, "dialog.open", p);
  fake::Drain();
  FakeWindow* dialog = Dialog("slow");
  ASSERT_NE(dialog, nullptr);
  // A gate that takes the connection and says nothing: the worker answers
  // only once the test closes it, after the dialog has closed.
  pl::cloud::TcpSocket gate;
  std::string error;
  // Port 0 makes listen choose a free port, read back by localPort; the socket takes the
  // connection and never replies, so the hello worker blocks until gate.close.
  ASSERT_TRUE(gate.listen("127.0.0.1", 0, error)) << error;
  Value hello = Value::Object();
  hello.set("host", "127.0.0.1");
  hello.set("port", gate.localPort());
  // A worker answer for a window that closed meanwhile produces nothing.
  Send(dialog, "gate.hello", hello);
  // Closing before Drain means the worker's later answer is addressed to a window that no longer
  // exists.
  dialog->close();
  fake::Drain();
  // The opener got the dialog's (null) result; nothing else arrives.
  const size_t before = main_->posted.size();
  ASSERT_GE(before, 1u);
  // The dialog set no dialog.result, so the open answer's result is null.
  EXPECT_EQ(Value::parse(main_->posted.back()).get("r").dump(), "null");
  // Resets the waiting connection (or refuses a late one): the worker's
  // answer, the only task to come, runs once it is posted.
  gate.close();
  // AwaitPending(1) waits until the worker has queued its answer, so the Drain that follows really
  // runs it; posted keeping its size shows the answer was dropped.
  ASSERT_TRUE(fake::AwaitPending(1)) << "the worker never answered";
  fake::Drain();
  EXPECT_EQ(main_->posted.size(), before);
  // A worker still running when the App ends never touches it.
  Send(main_, "gate.hello", P(R"({"host":"127.0.0.1","port":0})"));
  // The App is destroyed while the last worker may still run; RunUntil with a predicate that never
  // holds keeps the loop going for 300 ms so any late task gets its chance to post.
  app_.reset();
  fake::RunUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(main_->posted.size(), before);
}

// A dialog opened after another closed may get its address; an answer that
// comes late for the closed one never reaches it, even under the same
// request id. Two late answers: the file picker's, and the result of a
// dialog the closed one had opened.
TEST_F(AppRequestsTest, ALateAnswerNeverReachesADialogOpenedAfterItsAsker) {
  // With reuse on, the fake shell gives the next window the closed one's address, so next == asker
  // as pointers and only id() tells them apart.
  fake::ReuseAddresses(true);
  const char* kPick = R"({"id":7,"m":"file.pick","p":{"title":"Choose a key"}})";
  // First round: the late answer is the asker's file pick; second round: it is the result of a
  // child dialog the asker opened. Both use id 7, the same id next uses for its own pick.
  for (const bool viaChild : {false, true}) {
    SCOPED_TRACE(viaChild ? "dialog.open" : "file.pick");
    app_->openDialog(main_, "asker", nullptr, 0, 0, nullptr);
    FakeWindow* asker = Dialog("asker");
    ASSERT_NE(asker, nullptr);
    const uint64_t askerId = asker->id();
    FakeWindow* child = nullptr;
    if (viaChild) {
      ASSERT_TRUE(asker->pagePost(R"({"id":7,"m":"dialog.open","p":{"page":"child"}})"));
      child = Dialog("child");
      ASSERT_NE(child, nullptr);
    } else {
      ASSERT_TRUE(asker->pagePost(kPick));
    }
    asker->close();
    fake::Drain();

    app_->openDialog(main_, "next", nullptr, 0, 0, nullptr);
    FakeWindow* next = Dialog("next");
    ASSERT_EQ(next, asker) << "the shell did not reuse the address";
    EXPECT_NE(next->id(), askerId);
    ASSERT_TRUE(next->pagePost(kPick));
    fake::Drain();

    // The closed asker's answer comes now.
    if (viaChild) {
      // The child's close produces its null result for id 7, addressed to the closed asker.
      ASSERT_TRUE(child->userClose());
    } else {
      // Picks are completed in the order made, so this first answer belongs to the closed asker,
      // not to next.
      ASSERT_TRUE(platform::fake::AnswerPick("/home/user/.ssh/id"));
    }
    fake::Drain();
    // next got nothing even though its address and request id match the late answer.
    EXPECT_TRUE(next->posted.empty()) << next->posted.front();
    // The new dialog's own answer does arrive.
    ASSERT_TRUE(platform::fake::AnswerPick("/home/user/other"));
    fake::Drain();
    ASSERT_EQ(next->posted.size(), 1u);
    // next's own pick completes with the second path, under id 7, exactly once.
    EXPECT_EQ(next->posted[0], R"({"id":7,"r":"/home/user/other"})");
    // Closing next lets the following round open a new asker at the reused address.
    next->close();
    fake::Drain();
  }
}

TEST_F(AppRequestsTest, StatusTilesAndSessionEventsGoToTheMainWindowOnly) {
  Value p = Value::Object();
  p.set("page", "about");
  Send(main_, "dialog.open", p);
  fake::Drain();
  FakeWindow* dialog = Dialog("about");
  main_->posted.clear();
  // Status, tile and session events go to main_ only, even with a dialog open; each is an object
  // with ev and d, in call order.
  app_->status("Touch your FIDO key...", "accent", false);
  app_->tile("0123456789abcdef", "authorising");
  app_->sessionsChanged();
  EXPECT_EQ(Events(main_), (std::vector<std::string>{
                               R"({"ev":"status","d":{"text":"Touch your FIDO key...","tone":"accent","autoClear":false}})",
                               R"({"ev":"tile","d":{"id":"0123456789abcdef","state":"authorising"}})",
                               R"({"ev":"sessions","d":{}})"}));
  EXPECT_TRUE(Events(dialog).empty());
}

TEST_F(AppRequestsTest, MenuIsDefinedOnceAndCommandsBecomeEvents) {
  const fake::Menu menu = fake::AppMenu();
  ASSERT_TRUE(menu.set);
  EXPECT_EQ(menu.appTitle, "Pellora");
  std::vector<std::string> app;
  // Items are joined as id|label|key; "-" marks a separator with empty label and key.
  for (const auto& i : menu.appItems) app.push_back(i.id + "|" + i.label + "|" + i.key);
  EXPECT_EQ(app, (std::vector<std::string>{"about|About Pellora|", "-||", "settings|Settings\u2026|,", "-||",
                                            "hide|Hide Pellora|h", "quit|Quit Pellora|q"}));
  std::vector<std::string> extra;
  for (const auto& i : menu.extraItems) extra.push_back(i.id + "|" + i.label + "|" + i.key);
  EXPECT_EQ(extra, (std::vector<std::string>{"add|New Session|n", "connect|Connect|o", "-||", "find|Find|f"}));
  EXPECT_EQ(menu.extraTitle, "Session");
  EXPECT_EQ(menu.editTitle, "Edit");
  EXPECT_EQ(menu.editLabels, (std::vector<std::string>{"Undo", "Redo", "Cut", "Copy", "Paste", "Select All"}));
  EXPECT_EQ(menu.windowTitle, "Window");

  main_->posted.clear();
  // Each choice posts a command event named by the item id; ChooseMenu returns true when it was
  // delivered.
  for (const char* id : {"settings", "about", "add", "connect", "find"}) EXPECT_TRUE(fake::ChooseMenu(id));
  EXPECT_EQ(Events(main_), (std::vector<std::string>{R"({"ev":"command","d":{"name":"settings"}})",
                                                      R"({"ev":"command","d":{"name":"about"}})",
                                                      R"({"ev":"command","d":{"name":"add"}})",
                                                      R"({"ev":"command","d":{"name":"connect"}})",
                                                      R"({"ev":"command","d":{"name":"find"}})"}));
  // While a dialog is modal the shell beeps and nothing reaches the page.
  Value p = Value::Object();
  p.set("page", "about");
  Send(main_, "dialog.open", p);
  fake::Drain();
  main_->posted.clear();
  // With a modal dialog open ChooseMenu returns false and no event reaches main_.
  EXPECT_FALSE(fake::ChooseMenu("add"));
  EXPECT_TRUE(Events(main_).empty());
}

}  // namespace
}  // namespace pl::clientui

namespace pl::clientui {
namespace {

using pl::json::Value;
using test::fake::FakeWindow;
namespace fake = test::fake;

// Built on test::AppTest, so each test writes its files first and then calls Start itself; Start
// returns -1 when the shell starts.
class AppSessionsTest : public test::AppTest {
 protected:
  // Two sessions: the first has no protocol, the second has protocol console, which the list
  // reports at index 1.
  void WriteSessions() {
    Write("sessions.json", R"({"version":"1","sessions":[
      {"id":"0123456789abcdef","label":"Office","host":"10.0.0.5"},
      {"id":"fedcba9876543210","label":"Build","host":"build.example","protocol":"console"}]})");
  }
};

TEST_F(AppSessionsTest, SessionsListAnswersTheViewsOfTheStore) {
  WriteSessions();
  ASSERT_EQ(Start(), -1);
  const Value list = Call(Main(), "sessions.list").get("r");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(0).get("label").asString(), "Office");
  EXPECT_EQ(list.at(1).get("protocol").asString(), "console");
  // Each listed session view has 45 fields, so adding or removing one changes this count.
  EXPECT_EQ(list.at(0).size(), 45u);
}

TEST_F(AppSessionsTest, DamagedSessionFileGivesOneErrorLineAndAnEmptyList) {
  // Truncated JSON, so the store cannot be parsed.
  Write("sessions.json", "{\"sessions\": [");
  testing::internal::CaptureStderr();
  ASSERT_EQ(Start(), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  // Counts "[ERROR]" markers in stderr: the damaged file must be reported exactly once, with its
  // full path.
  for (size_t at = err.find("[ERROR]"); at != std::string::npos; at = err.find("[ERROR]", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_NE(err.find("[ERROR] sessions: " + Path("sessions.json") + " is corrupt"), std::string::npos) << err;
  ASSERT_NE(Main(), nullptr);
  EXPECT_EQ(Call(Main(), "sessions.list").get("r").dump(), "[]");
  // The damaged file is left as it was, not replaced by an empty store.
  EXPECT_EQ(Read("sessions.json"), "{\"sessions\": [");
}

TEST_F(AppSessionsTest, StoredThumbnailsStampTheirSession) {
  WriteSessions();
  ASSERT_EQ(Start(), -1);
  std::string error;
  // Taken before storing so thumbnailUpdatedAt must be at least this.
  const int64_t before = pl::UnixNow();
  ASSERT_TRUE(app_->storeThumb("0123456789abcdef", "jpeg bytes", error)) << error;
  pl::lxc::Session s;
  ASSERT_TRUE(app_->sessionStore()->get("0123456789abcdef", s));
  EXPECT_GE(s.thumbnailUpdatedAt, before);
  // 0600: readable and writable by the owner only.
  EXPECT_EQ(Mode(Path("thumbs/0123456789abcdef.jpg")), 0600);
  const std::string thumb = Call(Main(), "sessions.list").get("r").at(0).get("thumb").asString();
  // rfind at position 0 is a prefix test: the thumb URL is the data path followed by a v= value.
  EXPECT_EQ(thumb.rfind("pellora://data/thumb/0123456789abcdef.jpg?v=", 0), 0u) << thumb;
  // The page fetches it through the data handler.
  const auto reply = Main()->fetch("pellora://data/thumb/0123456789abcdef.jpg?v=1");
  EXPECT_EQ(reply.body, "jpeg bytes");

  // A picture for an id without a session is still stored; the list stays.
  ASSERT_TRUE(app_->storeThumb("unknown", "x", error)) << error;
  EXPECT_EQ(Read("thumbs/unknown.jpg"), "x");
  EXPECT_EQ(app_->sessionStore()->all().size(), 2u);
  // The id "../escape" is refused with this message, while an id with no session ("unknown") is
  // stored.
  EXPECT_FALSE(app_->storeThumb("../escape", "x", error));
  EXPECT_EQ(error, "not a thumbnail id");
}

}  // namespace
}  // namespace pl::clientui
