// The session requests of the pages on the headless shell, with the
// in-memory keyring and a temporary data directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "clientui/ClientFiles.h"
#include "clientui/platform/fake/PlatformFake.h"
#include "lxc/AppLock.h"
#include "lxc/SessionStore.h"
#include "lxc/Strings.h"
#include "tests/clientui/KeyringAppTest.h"
#include "tests/lxc/SecretsHarness.h"

namespace pl::clientui {
namespace {

using pl::json::Value;
using test::fake::FakeWindow;
namespace fake = test::fake;
namespace pfake = pl::clientui::platform::fake;

class SessionRequestsTest : public test::KeyringAppTest {
 protected:
  void SetUp() override {
    KeyringAppTest::SetUp();
    StartMain();
  }
  static Value P(const char* json) { return Value::parse(json); }

  // Saves a view (and a password) and returns the id answered.
  std::string Save(const Value& view, const std::string& password = "", bool clear = false) {
    Value p = Value::Object();
    p.set("session", view);
    p.set("password", password);
    p.set("clearPassword", clear);
    const Value a = Call(main_, "session.save", p);
    EXPECT_TRUE(a.has("r")) << a.dump();
    return a.get("r").asString();
  }
  Value Get(const std::string& id) {
    Value p = Value::Object();
    p.set("id", id);
    return Call(main_, "session.get", p);
  }
  Value WithId(const char* json, const std::string& id) {
    Value v = P(json);
    v.set("id", id);
    return v;
  }
  // A session stored with a picture, its id.
  std::string WithPicture() {
    const std::string id = Save(P(R"({"host":"10.0.0.9","label":"Pictured"})"));
    EXPECT_EQ(Call(main_, "session.capture", WithId("{}", id)).get("r").dump(), "true");
    return id;
  }
  bool HasThumb(const std::string& id) { return std::filesystem::exists(ThumbPath(id)); }

};

TEST_F(SessionRequestsTest, SaveWithoutIdCreatesASessionWithTheNewSessionDefaults) {
  main_->posted.clear();
  const std::string id = Save(P(R"({"host":"rdp.example","label":"Office"})"));
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(std::find(main_->posted.begin(), main_->posted.end(), R"({"ev":"sessions","d":{}})"), main_->posted.end());

  const Value v = Get(id).get("r");
  EXPECT_EQ(v.get("id").asString(), id);
  EXPECT_EQ(v.get("fullscreen").dump(), "true");
  EXPECT_EQ(v.get("screenWidth").dump(), "1920");
  EXPECT_EQ(v.get("screenHeight").dump(), "1080");
  EXPECT_EQ(v.get("rdpPort").dump(), "3389");
  EXPECT_EQ(v.get("gatePort").dump(), "7440");
  EXPECT_EQ(v.get("sshPort").dump(), "22");
  EXPECT_EQ(v.get("protocol").asString(), "rdp");
  EXPECT_EQ(v.get("fidoRequired").dump(), "true");
  EXPECT_EQ(v.get("passwordSet").dump(), "false");
  EXPECT_EQ(v.get("keyring").dump(), "true");
  EXPECT_TRUE(v.get("thumb").isNull());
  EXPECT_GT(v.get("createdAt").asInt64(), 0);
  EXPECT_EQ(v.get("password").asString(), "none");
  EXPECT_EQ(v.get("keyringLocked").dump(), "false");
  // The 45 members of the view, then the four of "session.get".
  ASSERT_EQ(v.keys.size(), 49u);
  EXPECT_EQ(v.keys[44], "thumb");
  EXPECT_EQ(v.keys[45], "passwordSet");
  EXPECT_EQ(v.keys[46], "password");
  EXPECT_EQ(v.keys[47], "keyring");
  EXPECT_EQ(v.keys[48], "keyringLocked");
}

TEST_F(SessionRequestsTest, SaveAppliesTheViewsRulesToAStoredSession) {
  const std::string id = Save(P(R"({"host":"h","rdpPort":3390,"protocol":"stream","fullscreen":false,
                                    "gateThumbprint":"AB"})"));
  struct Row {
    const char* view;    // sent with the id
    const char* member;  // what is checked afterwards
    const char* stored;  // its value, as compact JSON
  } rows[] = {
      {R"({"protocol":"ssh"})", "protocol", R"("rdp")"},
      {R"({"protocol":"console"})", "protocol", R"("console")"},
      {R"({"protocol":""})", "protocol", R"("rdp")"},
      {R"({"protocol":"stream"})", "protocol", R"("stream")"},
      {R"({"label":"no protocol sent"})", "protocol", R"("stream")"},
      {R"({"rdpPort":0})", "rdpPort", "3390"},
      {R"({"rdpPort":70000})", "rdpPort", "3390"},
      {R"({"rdpPort":65536})", "rdpPort", "3390"},
      {R"({"rdpPort":-3389})", "rdpPort", "3390"},
      {R"({"rdpPort":"3391"})", "rdpPort", "3391"},
      {R"({"gatePort":65535})", "gatePort", "65535"},
      {R"({"sshPort":1})", "sshPort", "1"},
      {R"({"gateThumbprint":"aa:bb:cc:0d"})", "gateThumbprint", R"("AABBCC0D")"},
      {R"({"gateThumbprint":""})", "gateThumbprint", R"("")"},
      {R"({"fullscreen":"true"})", "fullscreen", "false"},
      {R"({"fullscreen":1})", "fullscreen", "true"},
      {R"({"fullscreen":0})", "fullscreen", "false"},
      {R"({"createdAt":5,"sortOrder":99,"connectCount":7})", "connectCount", "0"},
      {R"({"gatePlatform":"forged"})", "gatePlatform", R"("")"},
      {R"({"label":null})", "label", R"("")"},
      {R"({"screenWidth":99999999999})", "screenWidth", "2147483647"},
      {R"({"sshArgs":"-o 'A B' ''"})", "sshArgs", R"("-o 'A B' ''")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.view);
    EXPECT_EQ(Save(WithId(r.view, id)), id);
    EXPECT_EQ(Get(id).get("r").get(r.member).dump(), r.stored);
  }
  EXPECT_EQ(Call(main_, "sessions.list").get("r").size(), 1u);
}

TEST_F(SessionRequestsTest, AnUnknownIdMakesANewSessionAndAnEmptyHostStoresNothing) {
  const std::string first = Save(P(R"({"host":"a"})"));
  const std::string second = Save(P(R"({"id":"0123456789abcdef","host":"b"})"));
  EXPECT_NE(second, "0123456789abcdef");
  EXPECT_NE(second, first);
  EXPECT_EQ(Get(second).get("r").get("host").asString(), "b");

  const std::string before = Read("sessions.json");
  for (const Value& view : {P(R"({"label":"no host"})"), P(R"({"host":""})"), WithId(R"({"host":""})", first),
                            WithId(R"({"host":null,"label":"x"})", first)}) {
    SCOPED_TRACE(view.dump());
    Value p = Value::Object();
    p.set("session", view);
    p.set("password", "never stored");
    EXPECT_EQ(Call(main_, "session.save", p).get("e").asString(), "the address is empty");
  }
  EXPECT_EQ(Read("sessions.json"), before);
  EXPECT_EQ(keyring_.size(), 0u);
}

TEST_F(SessionRequestsTest, PasswordsGoToTheKeyringAndCanBeCleared) {
  const std::string id = Save(P(R"({"host":"h","label":""})"), "s3cret");
  pl::SecretString stored;
  ASSERT_TRUE(pl::lxc::keyring::Lookup(id, stored));
  EXPECT_EQ(stored.view(), "s3cret");
  EXPECT_EQ(keyring_.label(id), "h");  // the host when the label is empty
  EXPECT_EQ(Get(id).get("r").get("passwordSet").dump(), "true");

  // No password and no clear: the stored one stays.
  Save(WithId(R"({"label":"Named"})", id));
  EXPECT_EQ(Get(id).get("r").get("passwordSet").dump(), "true");
  Save(WithId(R"({"label":"Named"})", id), "n3w");
  EXPECT_EQ(keyring_.label(id), "Named");

  Save(WithId("{}", id), "", true);
  EXPECT_EQ(Get(id).get("r").get("passwordSet").dump(), "false");
  EXPECT_FALSE(pl::lxc::keyring::Lookup(id, stored));
}

// A locked keyring is said as such, never as "no password saved", and a
// password typed meanwhile is not written over the one it keeps.
TEST_F(SessionRequestsTest, ALockedKeyringIsSaidAndKeepsItsPassword) {
  const std::string saved = Save(P(R"({"host":"h","label":"Saved"})"), "s3cret");
  const std::string none = Save(P(R"({"host":"h2"})"));
  keyring_.setLocked(true);
  struct Row {
    std::string id;
    const char* password;
  } rows[] = {{saved, "unreadable"}, {none, "none"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.password);
    const Value v = Get(r.id).get("r");
    EXPECT_EQ(v.get("password").asString(), r.password);
    EXPECT_EQ(v.get("passwordSet").dump(), "false");
    EXPECT_EQ(v.get("keyring").dump(), "false");
    EXPECT_EQ(v.get("keyringLocked").dump(), "true");
  }
  main_->posted.clear();
  Save(WithId("{}", saved), "typed over");
  const std::vector<std::string> events = Events(main_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(Value::parse(events[0]).get("d").get("text").asString(), pl::lxc::Tr().keyringLockedNotice);

  keyring_.setLocked(false);
  const Value v = Get(saved).get("r");
  EXPECT_EQ(v.get("password").asString(), "saved");
  EXPECT_EQ(v.get("keyringLocked").dump(), "false");
  pl::SecretString stored;
  ASSERT_TRUE(pl::lxc::keyring::Lookup(saved, stored));
  EXPECT_EQ(stored.view(), "s3cret");
}

TEST_F(SessionRequestsTest, AKeyringFailureIsAWarningNotAFailure) {
  struct Row {
    bool lock;       // a password lock whose master key this run lacks
    bool reachable;  // the keyring answers
    std::string warning;
  } rows[] = {
      {true, true, pl::lxc::Tr().passwordNeedsMasterKey},
      {false, false, pl::lxc::Tr().noKeyringNotice},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.warning);
    if (r.lock) {
      ASSERT_TRUE(pl::lxc::AppLock::forClient().save(pl::test::PasswordRecord("master", pl::test::Bytes(32, 7))));
    }
    keyring_.setReachable(r.reachable);
    main_->posted.clear();
    const std::string id = Save(P(R"({"host":"h"})"), "pw");
    EXPECT_EQ(id.size(), 16u);
    Value status = Value::Object();
    status.set("text", r.warning);
    status.set("tone", "warn");
    status.set("autoClear", true);
    Value ev = Value::Object();
    ev.set("ev", "status");
    ev.set("d", status);
    const std::vector<std::string> events = Events(main_);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], ev.dump());
    EXPECT_EQ(events[1], R"({"ev":"sessions","d":{}})");
    std::filesystem::remove(Path("applock.json"));
    keyring_.setReachable(true);
    EXPECT_EQ(keyring_.size(), 0u);
  }
}

TEST_F(SessionRequestsTest, UnknownSessionsFailWhereThePartsSaySo) {
  struct Row {
    const char* method;
    const char* params;
    const char* answer;  // the compact "r" or "e" member
  } rows[] = {
      {"session.get", R"({"id":"feedfeedfeedfeed"})", R"({"e":"no such session"})"},
      {"session.rename", R"({"id":"feedfeedfeedfeed","label":"x"})", R"({"e":"no such session"})"},
      {"session.delete", R"({"id":"feedfeedfeedfeed"})", R"({"e":"no such session"})"},
      {"session.duplicate", R"({"id":"feedfeedfeedfeed"})", R"({"e":"no such session"})"},
      {"session.move", R"({"id":"feedfeedfeedfeed"})", R"({"e":"no such session"})"},
      {"session.clearThumb", R"({"id":"feedfeedfeedfeed"})", R"({"r":null})"},
      {"session.clearThumb", R"({"id":"../x"})", R"({"r":null})"},
      {"session.pickPicture", R"({"id":"../x"})", R"({"e":"no such session"})"},
      {"session.pickPicture", R"({"id":"a.b"})", R"({"e":"no such session"})"},
      {"session.capture", R"({"id":"a/b"})", R"({"e":"no such session"})"},
      {"session.capture", R"({"id":""})", R"({"e":"no such session"})"},
      {"session.connect", R"({"id":"feedfeedfeedfeed"})", R"({"r":null})"},
      {"session.console", R"({})", R"({"r":null})"},
      {"enroll.run", R"({"id":"feedfeedfeedfeed"})", R"({"e":"no such session"})"},
      {"enroll.cancel", "null", R"({"r":null})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.params);
    Value a = Call(main_, r.method, P(r.params));
    a.remove("id");
    EXPECT_EQ(a.dump(), r.answer);
  }
  EXPECT_TRUE(pfake::PendingPicks().empty());
  EXPECT_EQ(CountFiles("thumbs"), 0);
}

TEST_F(SessionRequestsTest, RenameMoveAndDeleteChangeTheStore) {
  const std::string a = Save(P(R"({"host":"a","label":"A"})"), "pw");
  const std::string b = Save(P(R"({"host":"b","label":"B"})"));
  EXPECT_TRUE(Call(main_, "session.rename", WithId(R"({"label":""})", a)).get("r").isNull());
  EXPECT_EQ(Get(a).get("r").get("label").asString(), "");

  auto order = [&] {
    std::vector<std::string> ids;
    const Value list = Call(main_, "sessions.list").get("r");
    for (size_t i = 0; i < list.size(); ++i) ids.push_back(list.at(i).get("id").asString());
    return ids;
  };
  EXPECT_TRUE(Call(main_, "session.move", WithId("{}", a)).get("r").isNull());  // down by default
  EXPECT_EQ(order(), (std::vector<std::string>{b, a}));
  EXPECT_TRUE(Call(main_, "session.move", WithId(R"({"dir":-5})", a)).get("r").isNull());
  EXPECT_EQ(order(), (std::vector<std::string>{a, b}));

  const std::string pictured = WithPicture();
  EXPECT_TRUE(Call(main_, "session.delete", WithId("{}", a)).get("r").isNull());
  EXPECT_TRUE(Call(main_, "session.delete", WithId("{}", pictured)).get("r").isNull());
  EXPECT_EQ(order(), (std::vector<std::string>{b}));
  EXPECT_FALSE(HasThumb(pictured));
  EXPECT_EQ(keyring_.size(), 0u);
}

TEST_F(SessionRequestsTest, DuplicateCopiesThePictureWhenThereIsOne) {
  const std::string plain = Save(P(R"({"host":"p"})"));
  const Value copy = Call(main_, "session.duplicate", WithId(R"({"label":"Copy"})", plain));
  const std::string plainCopy = copy.get("r").asString();
  ASSERT_EQ(plainCopy.size(), 16u);
  EXPECT_FALSE(HasThumb(plainCopy));
  EXPECT_EQ(Get(plainCopy).get("r").get("label").asString(), "Copy");

  const std::string pictured = WithPicture();
  const std::string picturedCopy = Call(main_, "session.duplicate", WithId("{}", pictured)).get("r").asString();
  ASSERT_TRUE(HasThumb(picturedCopy));
  EXPECT_EQ(test::DataDirTest::Read("thumbs/" + picturedCopy + ".jpg"),
            test::DataDirTest::Read("thumbs/" + pictured + ".jpg"));
  EXPECT_TRUE(Get(picturedCopy).get("r").get("thumb").isString());
}

TEST_F(SessionRequestsTest, PicturesAreCapturedPickedAndCleared) {
  const std::string id = WithPicture();
  EXPECT_TRUE(Get(id).get("r").get("thumb").isString());
  EXPECT_EQ(Mode(ThumbPath(id)), 0600);

  // A failed capture keeps the picture and answers the capture's text.
  pfake::SetScreenError("screen capture is not available");
  EXPECT_EQ(Call(main_, "session.capture", WithId("{}", id)).get("e").asString(), "screen capture is not available");
  EXPECT_TRUE(HasThumb(id));

  // Picking: cancelled answers false, a picture answers true.
  const std::string other = Save(P(R"({"host":"o"})"));
  const std::string picture = Path("picked.jpg");
  std::filesystem::copy_file(ThumbPath(id), picture);
  for (const std::string& path : {std::string(), picture}) {
    const int64_t rid = Send(main_, "session.pickPicture", WithId(R"({"title":"Choose"})", other));
    fake::Drain();
    const std::vector<pfake::Pick> picks = pfake::PendingPicks();
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_TRUE(picks[0].imagesOnly);
    EXPECT_EQ(picks[0].message, "Choose");
    EXPECT_EQ(picks[0].directory, "");
    ASSERT_TRUE(pfake::AnswerPick(path));
    fake::RunUntil([&] { return !Answer(main_, rid).isNull(); });
    EXPECT_EQ(Answer(main_, rid).get("r").dump(), path.empty() ? "false" : "true");
    EXPECT_EQ(HasThumb(other), !path.empty());
  }
  // A file that is no picture fails with the conversion's text.
  test::DataDirTest::Write("nonsense.jpg", "not a picture");
  const int64_t rid = Send(main_, "session.pickPicture", WithId("{}", other));
  fake::Drain();
  ASSERT_TRUE(pfake::AnswerPick(Path("nonsense.jpg")));
  fake::RunUntil([&] { return !Answer(main_, rid).isNull(); });
  EXPECT_FALSE(Answer(main_, rid).get("e").asString().empty());

  EXPECT_TRUE(Call(main_, "session.clearThumb", WithId("{}", id)).get("r").isNull());
  EXPECT_FALSE(HasThumb(id));
  EXPECT_TRUE(Get(id).get("r").get("thumb").isNull());
  pl::lxc::Session s;
  ASSERT_TRUE(app_->sessionStore()->get(id, s));
  EXPECT_EQ(s.thumbnailUpdatedAt, 0);
}

TEST_F(SessionRequestsTest, SessionRequestsWaitForTheEntryLock) {
  app_.reset();
  fake::Reset();
  Write("applock.json", "damaged");
  app_ = std::make_unique<App>();
  ASSERT_EQ(Start(), -1);
  FakeWindow* lock = Dialog("lock");
  ASSERT_NE(lock, nullptr);
  for (const char* m : {"session.get", "session.save", "session.connect", "enroll.gate", "enroll.cancel"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(Call(lock, m, P("{}")).get("e").asString(), "the entry lock is not open");
  }
}

}  // namespace
}  // namespace pl::clientui
