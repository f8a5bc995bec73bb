// The help-book requests, the choice of the help service and the events of
// the help windows with their visits, on the headless shell with a test
// clock.
#include <gtest/gtest.h>

#include "clientui/HelpRequests.h"
#include "clientui/HelpWindow.h"
#include "help/HelpBook.h"
#include "tests/clientui/AppTestUtil.h"

namespace pl::clientui {
namespace {

using pl::json::Value;
using test::fake::FakeWindow;
namespace fake = test::fake;

class HelpRequestsTest : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    UseTestClock();
    StartMain();
  }

  // Saves a client through the page and returns its id.
  std::string AddClient(const std::string& name, const std::string& code) {
    Value contact = Value::Object();
    contact.set("name", name);
    contact.set("code", code);
    Value p = Value::Object();
    p.set("contact", std::move(contact));
    const Value answer = Call(main_, "help.save", p);
    EXPECT_TRUE(answer.has("r")) << answer.dump();
    return answer.get("r").asString("");
  }
  Value Client(const std::string& id) {
    Value record;
    EXPECT_TRUE(app_->helpBook()->get(id, record));
    return record;
  }
  static Value Id(const std::string& id) {
    Value p = Value::Object();
    p.set("id", id);
    return p;
  }
  // The "helpEvent" events posted to the main window since the last call.
  std::vector<std::string> HelpEvents() {
    std::vector<std::string> out;
    for (const std::string& e : Events(main_)) {
      if (e.find(R"("ev":"helpEvent")") != std::string::npos) out.push_back(Value::parse(e).get("d").dump());
    }
    main_->posted.clear();
    return out;
  }
};

TEST_F(HelpRequestsTest, SaveListGetMoveDelete) {
  main_->posted.clear();
  const std::string a = AddClient("Ann", "123-456-789");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(Events(main_), (std::vector<std::string>{R"({"ev":"help","d":{}})"}));
  const std::string b = AddClient("", "987654321");

  Value list = Call(main_, "help.list").get("r");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(0).get("id").asString(), a);
  EXPECT_EQ(list.at(0).get("code").asString(), "123456789");
  EXPECT_EQ(Call(main_, "help.get", Id(b)).get("r").get("code").asString(), "987654321");
  EXPECT_EQ(Call(main_, "help.get", Id("nobody")).get("e").asString(), "no such client");

  Value up = Id(b);
  up.set("dir", -1);
  EXPECT_TRUE(Call(main_, "help.move", up).get("r").isNull());
  EXPECT_EQ(Call(main_, "help.list").get("r").at(0).get("id").asString(), b);
  // Without "dir" the client moves down.
  EXPECT_TRUE(Call(main_, "help.move", Id(b)).get("r").isNull());
  EXPECT_EQ(Call(main_, "help.list").get("r").at(1).get("id").asString(), b);
  EXPECT_FALSE(Call(main_, "help.move", Id("nobody")).get("e").asString().empty());

  main_->posted.clear();
  EXPECT_TRUE(Call(main_, "help.delete", Id(a)).get("r").isNull());
  EXPECT_EQ(Call(main_, "help.delete", Id(a)).get("e").asString(), "no such client");
  EXPECT_EQ(Call(main_, "help.list").get("r").size(), 1u);
  EXPECT_TRUE(Events(main_).empty());
}

TEST_F(HelpRequestsTest, SavingAnEightDigitCodeFailsWithoutAnEvent) {
  main_->posted.clear();
  Value contact = Value::Object();
  contact.set("name", "Ann");
  contact.set("code", "12345678");
  Value p = Value::Object();
  p.set("contact", std::move(contact));
  const std::string error = Call(main_, "help.save", p).get("e").asString("");
  EXPECT_EQ(error, "the code must be nine digits");
  EXPECT_TRUE(Events(main_).empty());
  EXPECT_EQ(app_->helpBook()->count(), 0u);
}

TEST_F(HelpRequestsTest, ConnectForAnUnknownClientOpensNothing) {
  const size_t windows = fake::Windows().size();
  const Value answer = Call(main_, "help.connect", Id("nobody"));
  EXPECT_TRUE(answer.has("r") && answer.get("r").isNull()) << answer.dump();
  fake::Drain();
  EXPECT_EQ(fake::Windows().size(), windows);
}

// The window that "help.connect" opens shows the service chosen from the
// setting "tessantUrl" and lets only that origin talk to the program.
TEST_F(HelpRequestsTest, ConnectOpensTheHelpWindowOnTheChosenService) {
  const std::string id = AddClient("", "123456789");
  const std::string lang = app_->uiLanguage();
  struct Row {
    const char* setting;  // null: no setting
    std::string base;
  } rows[] = {
      {nullptr, kHelpServiceOrigin},
      {"https://help.example.org/some/path", "https://help.example.org"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
      {"http://localhost:9", "http://localhost:9"},
      {"http://[::1]:7000", "http://[::1]:7000"},
      {"http://help.example.org/", kHelpServiceOrigin},
      {"http://127.0.0.1.example.org/", kHelpServiceOrigin},
      {"https://me@help.example.org/", kHelpServiceOrigin},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting ? row.setting : "(none)");
    if (row.setting) {
      Value settings = Value::Object();
      settings.set("tessantUrl", row.setting);
      Write("settings.json", settings.dump());
    }
    const Value answer = Call(main_, "help.connect", Id(id));
    EXPECT_TRUE(answer.has("r") && answer.get("r").isNull()) << answer.dump();
    fake::Drain();
    FakeWindow* help = fake::Find("/m?lang=");
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->options.url, row.base + "/m?lang=" + lang + "&app=1&term=1#code=123456789");
    EXPECT_EQ(help->options.allowedOrigins, std::vector<std::string>{row.base});
    // A nameless client goes by its code in groups of three.
    EXPECT_EQ(help->options.title, "Tessant \u2014 123 456 789");
    EXPECT_TRUE(HelpWindowOpen(id));
    CloseHelpWindows();
    fake::Drain();
    EXPECT_EQ(fake::Find("/m?lang="), nullptr);
  }
}

TEST_F(HelpRequestsTest, TheWindowsEventsReachTheApp) {
  const std::string id = AddClient("Ann", "123456789");
  ASSERT_TRUE(Call(main_, "help.connect", Id(id)).has("r"));
  fake::Drain();
  FakeWindow* help = fake::Find("/m?lang=");
  ASSERT_NE(help, nullptr);
  ASSERT_TRUE(help->pagePost(R"({"t":"live","code":"987-654-321"})"));
  fake::Drain();
  ASSERT_EQ(app_->liveHelp().count(id), 1u);
  EXPECT_EQ(Client(id).get("code").asString(), "987654321");
  now_ += 42;
  ASSERT_TRUE(help->userClose());
  fake::Drain();
  EXPECT_TRUE(app_->liveHelp().empty());
  const Value visits = Client(id).get("visits");
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits.at(0).get("seconds").asInt64(-1), 42);
  EXPECT_EQ(visits.at(0).get("end").asString(), "closed");
}

TEST(HelpServiceBase, AcceptsHttpsAndLoopbackHttpOnly) {
  const std::string builtIn = kHelpServiceOrigin;
  struct Row {
    const char* setting;
    std::string base;
  } rows[] = {
      {"https://help.example.org/m/path?x=1", "https://help.example.org"},
      {"https://help.example.org:8443", "https://help.example.org:8443"},
      {"https://Help.Example.org:443/", "https://help.example.org"},
      {"http://127.0.0.1:8080/anything", "http://127.0.0.1:8080"},
      {"http://localhost", "http://localhost"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"http://127.0.0.1.evil.example/", builtIn},
      {"http://localhost.evil.example", builtIn},
      {"http://localhost@evil.example", builtIn},
      {"http://127.0.0.1:80@evil.example/", builtIn},
      {"http://LOCALHOST/", builtIn},
      {"http://10.0.0.5/", builtIn},
      {"http://help.example.org/", builtIn},
      {"https://user:pass@help.example.org/", builtIn},
      {"https://help.example.org\\@evil/", builtIn},
      {"https://help.example.org:port/", builtIn},
      {"https://help example.org/", builtIn},
      {"https:///path", builtIn},
      {"HTTPS://help.example.org", builtIn},
      {"ftp://help.example.org", builtIn},
      {"help.example.org", builtIn},
      {"", builtIn},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    EXPECT_EQ(HelpServiceBase(row.setting), row.base);
  }
}

TEST(HelpDisplayName, NamelessClientsShowTheirCodeInGroups) {
  EXPECT_EQ(HelpDisplayName("Ann", "123456789"), "Ann");
  EXPECT_EQ(HelpDisplayName("", "123456789"), "123 456 789");
  EXPECT_EQ(HelpDisplayName("", "12345678"), "12345678");
  EXPECT_EQ(HelpDisplayName("", ""), "");
}

TEST_F(HelpRequestsTest, LiveSessionsSaveANewCodeAndReportIt) {
  const std::string id = AddClient("Ann", "111111111");
  main_->posted.clear();
  struct Row {
    const char* code;     // given with "live"
    bool changed;         // "codeChanged"
    const char* stored;   // the book's code afterwards
    const char* session;  // the live session's code
  } rows[] = {
      {"222222222", true, "222222222", "222222222"},
      {"222222222", false, "222222222", "222222222"},
      {"", false, "222222222", "222222222"},
      {"12345", false, "222222222", "12345"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    app_->connectHelp("live", id, row.code, "");
    Value expected = Value::Object();
    expected.set("kind", "live");
    expected.set("id", id);
    expected.set("code", row.code);
    expected.set("reason", "");
    expected.set("codeChanged", row.changed);
    EXPECT_EQ(HelpEvents(), std::vector<std::string>{expected.dump()});
    EXPECT_EQ(Client(id).get("code").asString(), row.stored);
    ASSERT_EQ(app_->liveHelp().count(id), 1u);
    EXPECT_EQ(app_->liveHelp().at(id).code, row.session);
    EXPECT_EQ(app_->liveHelp().at(id).start, now_);
  }
}

TEST_F(HelpRequestsTest, EndedThenClosedRecordsOneVisitWithItsLength) {
  const std::string id = AddClient("Ann", "111111111");
  app_->connectHelp("live", id, "", "");
  main_->posted.clear();
  now_ += 90;
  app_->connectHelp("ended", id, "", "");
  app_->connectHelp("closed", id, "", "");

  const Value visits = Client(id).get("visits");
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits.at(0).dump(), R"({"start":1800000000,"seconds":90,"code":"111111111","end":"error"})");
  const std::string tileIdle = R"({"ev":"tile","d":{"id":")" + id + R"(","state":"idle"}})";
  const std::vector<std::string> events = Events(main_);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], R"({"ev":"helpEvent","d":{"kind":"recorded","id":")" + id + R"(","seconds":90}})");
  EXPECT_EQ(events[1], tileIdle);
  EXPECT_EQ(events[2],
            R"({"ev":"helpEvent","d":{"kind":"ended","id":")" + id + R"(","code":"","reason":""}})");
  EXPECT_EQ(events[3], tileIdle);
  EXPECT_EQ(events[4],
            R"({"ev":"helpEvent","d":{"kind":"closed","id":")" + id + R"(","code":"","reason":""}})");
  EXPECT_TRUE(app_->liveHelp().empty());
}

TEST_F(HelpRequestsTest, ClosedRecordsItsOwnReasonAndAClockGoneBackCountsZero) {
  const std::string id = AddClient("Ann", "111111111");
  app_->connectHelp("live", id, "333333333", "");
  now_ -= 50;
  app_->connectHelp("closed", id, "", "");
  const Value visits = Client(id).get("visits");
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits.at(0).get("seconds").asInt64(-1), 0);
  EXPECT_EQ(visits.at(0).get("end").asString(), "closed");
  EXPECT_EQ(visits.at(0).get("code").asString(), "333333333");
}

TEST_F(HelpRequestsTest, RefusedAndUnknownEventsRecordNothing) {
  const std::string id = AddClient("Ann", "111111111");
  app_->connectHelp("live", id, "", "");
  main_->posted.clear();
  app_->connectHelp("refused", id, "", "busy");
  app_->connectHelp("something", id, "1", "2");
  const std::vector<std::string> events = Events(main_);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], R"({"ev":"tile","d":{"id":")" + id + R"(","state":"idle"}})");
  EXPECT_EQ(events[1],
            R"({"ev":"helpEvent","d":{"kind":"refused","id":")" + id + R"(","code":"","reason":"busy"}})");
  EXPECT_EQ(events[2],
            R"({"ev":"helpEvent","d":{"kind":"something","id":")" + id + R"(","code":"1","reason":"2"}})");
  EXPECT_EQ(Client(id).get("visits").size(), 0u);
  // The session is still live: the refusal did not end it.
  EXPECT_EQ(app_->liveHelp().count(id), 1u);
}

TEST_F(HelpRequestsTest, AClientNotInTheBookGoesLiveButIsNotRecorded) {
  main_->posted.clear();
  app_->connectHelp("live", "ghost", "123456789", "");
  EXPECT_EQ(HelpEvents(), std::vector<std::string>{
                              R"({"kind":"live","id":"ghost","code":"123456789","reason":"","codeChanged":false})"});
  app_->connectHelp("ended", "ghost", "", "hangup");
  // Only the "ended" event: the visit could not be added.
  EXPECT_EQ(HelpEvents(),
            std::vector<std::string>{R"({"kind":"ended","id":"ghost","code":"","reason":"hangup"})"});
  EXPECT_TRUE(app_->liveHelp().empty());
}

}  // namespace
}  // namespace pl::clientui
