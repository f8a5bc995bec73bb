/*
 * Tests the two-way conversion between a stored lxc::Session and the JSON view the pages see.
 * SessionJson lists the view's members in a fixed order and builds "thumb" from a file in the data
 * directory. ApplySessionView writes a view back into a session: it converts and range-checks what
 * it takes, and leaves any member it refuses or does not take with its old value. The DataDirTest
 * fixture supplies a fresh data directory, and the thumbnail lookup reads from it.
 */
#include "clientui/SessionView.h"

#include <gtest/gtest.h>
#include <utime.h>

#include "clientui/Thumbnails.h"
#include "tests/clientui/ClientTestUtil.h"

namespace pl::clientui {
namespace {

using pl::json::Value;

// The fixture matters only for its data directory, where WriteThumb and SessionJson's thumbnail
// lookup meet.
class SessionViewTest : public test::DataDirTest {};

TEST_F(SessionViewTest, ViewHasTheMembersInOrderWithoutTheThumbnailTime) {
  pl::lxc::Session s;
  s.id = "0123456789abcdef";
  s.label = "Office";
  // A nonzero thumbnail time is set so the test can show that it never becomes a member of the
  // view.
  s.thumbnailUpdatedAt = 77;
  const Value v = SessionJson(s);
  EXPECT_EQ(v.keys,
            (std::vector<std::string>{
                "id", "label", "host", "rdpPort", "username", "domain", "fidoRequired", "gateHost", "gatePort",
                "gateThumbprint", "gatePlatform", "autoUpdateGate", "protocol", "sshPort", "sshKey", "sshArgs",
                "streamBias", "streamAuto", "streamAudio", "streamMicrophone", "streamDirection",
                "streamCaptureMouse", "streamFitDisplay", "streamEncoder", "streamDecoder", "streamCodec",
                "streamColor", "streamPacing", "streamOverlay", "fullscreen", "useAllMonitors", "screenWidth",
                "screenHeight", "playSound", "redirectMicrophone", "redirectClipboard", "redirectDrives",
                "redirectPrinters", "redirectSmartcards", "notes", "createdAt", "lastConnectedAt", "connectCount",
                "sortOrder", "thumb"}));
  EXPECT_EQ(v.get("id").asString(), "0123456789abcdef");
  EXPECT_EQ(v.get("label").asString(), "Office");
  EXPECT_EQ(v.get("rdpPort").dump(), "3389");
  EXPECT_EQ(v.get("gatePort").dump(), "7440");
  EXPECT_EQ(v.get("sshPort").dump(), "22");
  EXPECT_EQ(v.get("fidoRequired").dump(), "true");
  EXPECT_EQ(v.get("protocol").asString(), "rdp");
  EXPECT_EQ(v.get("streamBias").dump(), "50");
  // A bare Session gives 1600 here, while session.save answers 1920 for a new session, so the save
  // path applies its own defaults on top of the struct's.
  EXPECT_EQ(v.get("screenWidth").dump(), "1600");
  EXPECT_EQ(v.get("sshArgs").dump(), "\"\"");
  // No thumbs/<id>.jpg exists in the fresh directory, so "thumb" is null rather than an empty
  // text.
  EXPECT_TRUE(v.get("thumb").isNull());
}

TEST_F(SessionViewTest, ThumbUrlCarriesTheFilesModificationTime) {
  pl::lxc::Session s;
  s.id = "abc";
  std::string error;
  // WriteThumb creates thumbs/abc.jpg, and each row then only changes that file's modification
  // time.
  ASSERT_TRUE(WriteThumb("abc", "jpeg", error)) << error;
  const std::string path = Path("thumbs/abc.jpg");
  struct Row {
    time_t mtime;
    const char* url;  // null: no thumbnail
  } rows[] = {
      {1700000000, "pellora://data/thumb/abc.jpg?v=1700000000"},
      {1700000061, "pellora://data/thumb/abc.jpg?v=1700000061"},
      {0, nullptr},
  };
  // The "v" query is the file's mtime in seconds, e.g. 1700000061 gives "...abc.jpg?v=1700000061".
  // An mtime of 0 gives no URL even though the file still exists.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mtime);
    utimbuf times{r.mtime, r.mtime};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
    const Value thumb = SessionJson(s).get("thumb");
    if (r.url) {
      EXPECT_EQ(thumb.asString(), r.url);
    } else {
      EXPECT_TRUE(thumb.isNull());
    }
  }
  // An id shaped like a path gives no thumbnail, even with thumbs/abc.jpg present beside it.
  s.id = "../abc";
  EXPECT_TRUE(SessionJson(s).get("thumb").isNull());
}

TEST_F(SessionViewTest, SshArgumentsRoundTripThroughTheirText) {
  pl::lxc::Session s;
  s.sshArgs = {"a", "two words", ""};
  const Value v = SessionJson(s);
  // Arguments are joined with spaces, and one holding a space, or an empty one, is single-quoted.
  // Applying the text splits it back into the same three elements.
  EXPECT_EQ(v.get("sshArgs").asString(), "a 'two words' ''");
  pl::lxc::Session back;
  ApplySessionView(v, back);
  EXPECT_EQ(back.sshArgs, s.sshArgs);
}

TEST_F(SessionViewTest, ApplyingAViewConvertsAndGuardsEachMember) {
  struct Row {
    const char* view;
    const char* member;
    const char* expected;  // the member of the resulting view
  } rows[] = {
      {R"({"rdpPort":"3390"})", "rdpPort", "3390"},
      {R"({"rdpPort":0})", "rdpPort", "3389"},
      {R"({"rdpPort":65536})", "rdpPort", "3389"},
      {R"({"rdpPort":65535})", "rdpPort", "65535"},
      {R"({"gatePort":-1})", "gatePort", "7440"},
      {R"({"sshPort":"x"})", "sshPort", "22"},
      {R"({"fullscreen":"true"})", "fullscreen", "false"},
      {R"({"fullscreen":1})", "fullscreen", "true"},
      {R"({"playSound":0})", "playSound", "false"},
      {R"({"redirectSmartcards":null})", "redirectSmartcards", "true"},
      {R"({"gateThumbprint":"ab:cd:EF 01"})", "gateThumbprint", "\"ABCDEF01\""},
      {R"({"label":5})", "label", "\"5\""},
      {R"({"label":true})", "label", "\"true\""},
      {R"({"label":null})", "label", "\"\""},
      {R"({"host":["x"]})", "host", "\"\""},
      {R"({"screenWidth":"1280"})", "screenWidth", "1280"},
      {R"({"screenWidth":1e12})", "screenWidth", "2147483647"},
      {R"({"streamBias":-4})", "streamBias", "-4"},
      {R"({"protocol":"stream"})", "protocol", "\"stream\""},
      {R"({"protocol":"console"})", "protocol", "\"console\""},
      {R"({"protocol":"STREAM"})", "protocol", "\"rdp\""},
      {R"({"protocol":""})", "protocol", "\"rdp\""},
      {R"({"createdAt":5,"sortOrder":9})", "createdAt", "11"},
      {R"({"sortOrder":9})", "sortOrder", "3"},
      {R"({"gatePlatform":"linux"})", "gatePlatform", "\"windows\""},
      {R"({"id":"other"})", "id", "\"keep\""},
      {R"({"connectCount":100,"lastConnectedAt":1})", "connectCount", "2"},
  };
  // Each row starts from a fresh session whose id, createdAt, sortOrder, connectCount and
  // gatePlatform are set, so the expected text shows whether the view could change them. rdpPort 0
  // yields 3389 because a refused port keeps the session's own value. createdAt, sortOrder and
  // connectCount keep 11, 3 and 2. The protocol test is case-sensitive, so "STREAM" becomes "rdp".
  for (const Row& r : rows) {
    SCOPED_TRACE(r.view);
    pl::lxc::Session s;
    s.id = "keep";
    s.label = "old";
    s.createdAt = 11;
    s.sortOrder = 3;
    s.connectCount = 2;
    s.gatePlatform = "windows";
    ApplySessionView(Value::parse(r.view), s);
    EXPECT_EQ(SessionJson(s).get(r.member).dump(), r.expected);
    // The label must stay "old" in every row that does not target it, which shows that applying
    // one member leaves the others alone.
    if (std::string(r.member) != "label") {
      EXPECT_EQ(s.label, "old");
    }
  }
}

// An empty protocol becomes "rdp" even when the view sends no protocol. A protocol that is already
// set is kept when the view is an empty object.
TEST_F(SessionViewTest, MissingProtocolBecomesRdp) {
  pl::lxc::Session s;
  s.protocol = "";
  ApplySessionView(Value::parse(R"({"label":"x"})"), s);
  EXPECT_EQ(s.protocol, "rdp");
  s.protocol = "console";
  ApplySessionView(Value::Object(), s);
  EXPECT_EQ(s.protocol, "console");
}

}  // namespace
}  // namespace pl::clientui
