// The answers of the "pellora" scheme, over a real app directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/foundation/TestUtil.h"
#include "webui/Scheme.h"

namespace {

// The fixture holds an upper-case file name, a file with no extension, an empty file, a name with
// ".." inside it, a subdirectory, and a directory named like an HTML page, to reach each branch of
// Serve.
class SchemeTest : public pl::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    Write("index.html", "<p>index</p>");
    Write("dialog.html", "<p>dialog</p>");
    Write("LOGO.PNG", "png bytes");
    Write("README", "no extension");
    Write("empty.css", "");
    Write("a..b.txt", "dots inside a name");
    ASSERT_EQ(::mkdir(Path("sub").c_str(), 0700), 0);
    Write("sub/x.js", "sub script");
    ASSERT_EQ(::mkdir(Path("dir.html").c_str(), 0700), 0);
  }
  void Write(const std::string& name, const std::string& body) {
    // Binary mode writes the bytes exactly, and the temporary stream is closed at the end of the
    // statement, before any Serve call reads the file.
    std::ofstream(Path(name), std::ios::binary) << body;
  }
};

// Only host "app" serves files, compared case-sensitively. An empty path or one made of slashes
// maps to index.html. Query and fragment are cut off before the ".." check, so "?x=../y" is
// accepted. Percent escapes are decoded before the check, so "%2E%2E" is refused like "..". A
// missing file or a directory still takes its extension's type, and other refusals use text/plain.
TEST_F(SchemeTest, AppFiles) {
  struct Case {
    const char* url;
    int status;
    const char* contentType;
    const char* body;
  } cases[] = {
      {"pellora://app", 200, "text/html", "<p>index</p>"},
      {"pellora://app/", 200, "text/html", "<p>index</p>"},
      {"pellora://app//index.html", 200, "text/html", "<p>index</p>"},
      {"pellora://app/dialog.html#lock", 200, "text/html", "<p>dialog</p>"},
      {"pellora://app/dialog.html?x=../y", 200, "text/html", "<p>dialog</p>"},
      {"pellora://app/dialog%2Ehtml", 200, "text/html", "<p>dialog</p>"},
      {"pellora://app/LOGO.PNG", 200, "image/png", "png bytes"},
      {"pellora://app/README", 200, "application/octet-stream", "no extension"},
      {"pellora://app/empty.css", 200, "text/css", ""},
      {"pellora://app/sub/x.js", 200, "text/javascript", "sub script"},
      // Refused: two dots in a row anywhere, also encoded or inside a name.
      {"pellora://app/../secret.txt", 404, "text/plain", ""},
      {"pellora://app/sub/%2e%2e/index.html", 404, "text/plain", ""},
      {"pellora://app/%2E%2E%2Fsecret", 404, "text/plain", ""},
      {"pellora://app/a..b.txt", 404, "text/plain", ""},
      // Refused: a NUL byte or a broken escape.
      {"pellora://app/index.html%00.png", 404, "text/plain", ""},
      {"pellora://app/index%2", 404, "text/plain", ""},
      {"pellora://app/index%zz.html", 404, "text/plain", ""},
      // Missing, or a directory: 404 with the extension's type.
      {"pellora://app/missing.json", 404, "application/json", ""},
      {"pellora://app/dir.html", 404, "text/html", ""},
      // Other hosts, also "App" in capitals.
      {"pellora://App/index.html", 404, "text/plain", ""},
      {"pellora://other/index.html", 404, "text/plain", ""},
      {"pellora:///index.html", 404, "text/plain", ""},
  };
  for (const auto& c : cases) {
    std::string host;
    std::string raw;
    // The split succeeds even for other hosts and refused paths, so each 404 here comes from Serve
    // itself.
    ASSERT_TRUE(pl::webui::SplitSchemeUrl(c.url, host, raw)) << c.url;
    const auto r = pl::webui::Serve(host, raw, dir_, {}, true);
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.contentType(), c.contentType) << c.url;
    EXPECT_EQ(r.body, c.body) << c.url;
  }
}

// An empty app directory refuses every path, with the same text/plain 404 as a refused request.
TEST_F(SchemeTest, NothingServedBeforeTheAppDirectoryIsSet) {
  for (const char* raw : {"/", "/index.html", "/LOGO.PNG"}) {
    const auto r = pl::webui::Serve("app", raw, "", {}, true);
    EXPECT_EQ(r.status, 404) << raw;
    EXPECT_EQ(r.contentType(), "text/plain") << raw;
    EXPECT_EQ(r.body, "");
  }
}

// The data host passes the path to the handler with its leading slashes removed and its escapes
// decoded. A handler that sets no MIME type, or one with a non-ASCII byte, gives an empty content
// type but keeps 200 and the body. A handler that returns false gives a text/plain 404.
TEST(SchemeData, HandlerAnswers) {
  std::vector<std::string> asked;
  pl::webui::DataHandler handler = [&asked](const std::string& path, std::string& mime, std::string& body) {
    asked.push_back(path);
    if (path == "thumb/a.jpg") {
      mime = "image/jpeg";
      body = "jpeg bytes";
      return true;
    }
    if (path == "empty") return true;  // no MIME type given: an empty header value
    if (path == "bad-mime") {
      mime = "text/\xFF";
      body = "x";
      return true;
    }
    return false;
  };
  struct Case {
    const char* raw;
    int status;
    const char* contentType;
    const char* body;
    const char* asked;
  } cases[] = {
      {"/thumb/a.jpg", 200, "image/jpeg", "jpeg bytes", "thumb/a.jpg"},
      {"//thumb/a%2Ejpg", 200, "image/jpeg", "jpeg bytes", "thumb/a.jpg"},
      {"/empty", 200, "", "", "empty"},
      {"/bad-mime", 200, "", "x", "bad-mime"},
      {"/thumb/missing.jpg", 404, "text/plain", "", "thumb/missing.jpg"},
      {"/", 404, "text/plain", "", ""},
  };
  for (const auto& c : cases) {
    asked.clear();
    // The app directory does not exist, so every answer here comes from the handler and none from
    // a file.
    const auto r = pl::webui::Serve("data", c.raw, "/nonexistent", handler, true);
    EXPECT_EQ(r.status, c.status) << c.raw;
    EXPECT_EQ(r.contentType(), c.contentType) << c.raw;
    EXPECT_EQ(r.body, c.body) << c.raw;
    // Each request reaches the handler exactly once, even "/" with its empty path, which still
    // answers 404.
    ASSERT_EQ(asked.size(), 1u) << c.raw;
    EXPECT_EQ(asked[0], c.asked);
  }
  // A NUL never reaches the handler.
  asked.clear();
  // The NUL escape is refused before the handler is called.
  EXPECT_EQ(pl::webui::Serve("data", "/thumb%00.jpg", "", handler, true).status, 404);
  EXPECT_TRUE(asked.empty());
}

// With an empty handler, or with false as the last argument, the data host answers 404. In the
// second case the handler is never called, so its "secret" body cannot leak.
TEST(SchemeData, RefusedWithoutAHandlerOrForAWindowOutsideTheApp) {
  int calls = 0;
  pl::webui::DataHandler handler = [&calls](const std::string&, std::string& mime, std::string& body) {
    ++calls;
    mime = "text/plain";
    body = "secret";
    return true;
  };
  const auto noHandler = pl::webui::Serve("data", "/x", "", {}, true);
  EXPECT_EQ(noHandler.status, 404);
  EXPECT_EQ(noHandler.contentType(), "text/plain");
  const auto foreignWindow = pl::webui::Serve("data", "/x", "", handler, false);
  EXPECT_EQ(foreignWindow.status, 404);
  EXPECT_EQ(foreignWindow.body, "");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(pl::webui::Serve("data", "/x", "", handler, true).status, 200);
  EXPECT_EQ(calls, 1);
}

// Only the part after the last dot of the final segment counts, compared case-insensitively. So
// "a.tar.gz" is looked up as "gz", a dot in a directory name is ignored, and a trailing dot gives
// application/octet-stream.
TEST(MimeFor, Table) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"a.html", "text/html"},         {"a.htm", "text/html"},          {"a.js", "text/javascript"},
      {"a.mjs", "text/javascript"},    {"a.css", "text/css"},           {"a.json", "application/json"},
      {"a.svg", "image/svg+xml"},      {"a.png", "image/png"},          {"a.PNG", "image/png"},
      {"a.jpg", "image/jpeg"},         {"a.JPEG", "image/jpeg"},        {"a.gif", "image/gif"},
      {"a.ico", "image/x-icon"},       {"a.woff2", "font/woff2"},       {"a.woff", "font/woff"},
      {"a.ttf", "font/ttf"},           {"a.txt", "text/plain"},         {"a.wasm", "application/wasm"},
      {"README", "application/octet-stream"}, {"a.tar.gz", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"}, {"a.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::webui::MimeFor(c.path), c.mime) << c.path;
}

// The scheme must be followed by "//" and is matched case-insensitively. The raw path keeps its
// leading slash and loses its query.
TEST(SplitSchemeUrl, OtherSchemesRefused) {
  std::string host;
  std::string raw;
  EXPECT_FALSE(pl::webui::SplitSchemeUrl("https://app/index.html", host, raw));
  EXPECT_FALSE(pl::webui::SplitSchemeUrl("pellora:app", host, raw));
  ASSERT_TRUE(pl::webui::SplitSchemeUrl("PELLORA://data/thumb/x.jpg?v=2", host, raw));
  EXPECT_EQ(host, "data");
  EXPECT_EQ(raw, "/thumb/x.jpg");
}

}  // namespace
