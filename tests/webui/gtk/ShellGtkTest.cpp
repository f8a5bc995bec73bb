// The GTK shell with the real WebKitGTK, beyond the shared contract: the
// scheme's answers as a page sees them, program data only for the program's
// windows, the bridge inside the page, snapshots, cookies, modal windows and
// a web process that ends.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "foundation/Common.h"
#include "foundation/Json.h"
#include "tests/foundation/TestUtil.h"
#include "tests/support/desktop/Desktop.h"
#include "tests/webui/gtk/Harness.h"
#include "tests/webui/gtk/Page.h"
#include "webui/Shell.h"
#include "webui/gtk/GtkShell.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <gdk/gdkx.h>

#include "tests/webui/gtk/XServer.h"

namespace pl::webui {
namespace {

using namespace std::chrono_literals;
using test::Click;
using test::LocalServer;
using test::RunScript;
using test::WaitFor;

// Serves as the app's index.html. The red and blue 300x200 blocks on white give the snapshot test
// its three colours. The same-origin iframe shows that the bridge stays out of subframes.
// FollowLink retargets the "out" link. The script stores bridge messages and sets pageReady, which
// OpenApp waits for. The scheme test compares fetched bodies with this exact text, and its
// expected Content-Length is computed from it, so editing the markup needs no change there.
constexpr const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>gtk</title></head>
<body style="margin:0;background:#ffffff">
<div style="width:300px;height:200px;background:#c02020"></div>
<div style="width:300px;height:200px;background:#2040c0"></div>
<iframe id="sub" src="frame.html" width="200" height="80"></iframe>
<a id="out" href="about:blank">out</a>
<script>
window.received = [];
window.chrome.webview.addEventListener('message', function (e) { window.received.push(e.data); });
window.pageReady = true;
</script>
</body></html>
)";

// Each test gets a fresh temporary directory, which becomes the app scheme's root, and a recorder
// that logs every address handed to the desktop opener.
class ShellGtkTest : public pl::test::TempDirTest {
 protected:
  // The files are written before the shell starts, and the directory is set after it. StartShell
  // failing makes the ASSERT return from SetUp, so gtest skips the test body.
  void SetUp() override {
    TempDirTest::SetUp();
    std::ofstream(Path("index.html")) << kIndex;
    std::ofstream(Path("frame.html")) << "<!doctype html><p>frame</p>";
    // The upper-case extension lets the scheme test check that the type is still found as
    // text/css. The extensionless "blob" checks the fallback to application/octet-stream.
    std::ofstream(Path("style.CSS")) << "body{}";
    std::ofstream(Path("blob")) << "bytes";
    std::string error;
    ASSERT_TRUE(test::StartShell(error)) << error;
    SetAppDirectory(dir_);
    // Clears the data handler, so a test reaches program data only through a handler it installs
    // itself.
    SetDataHandler({});
    // The recorder's log file sits inside the temporary directory, next to the served files.
    recorder_ = std::make_unique<test::OpenerRecorder>(Path("opened.txt"));
  }

  void TearDown() override {
    // The recorder is dropped before the base teardown, because its file lives in the directory
    // that teardown owns.
    recorder_.reset();
    TempDirTest::TearDown();
  }

  // The addresses handed to the desktop's opener during this test.
  std::vector<std::string> Opened() const { return recorder_->opened(); }
  // True once `url` has been recorded by the opener; tests use it to wait, because launches are
  // asynchronous.
  bool WaitOpened(const std::string& url) const { return recorder_->waitOpened(url); }

  std::unique_ptr<test::OpenerRecorder> recorder_;

  // Opens a 600x500 window without waiting for its page. When `closed` is given, the close
  // callback increments it, so a test can count closes. The int must outlive the window, because
  // the lambda keeps only the pointer.
  Window* OpenPage(const std::string& url, std::vector<std::string> origins, Window* parent = nullptr,
                   int* closed = nullptr, MessageCallback onMessage = {}) {
    Options o;
    o.title = "gtk test";
    o.width = 600;
    o.height = 500;
    o.url = url;
    o.allowedOrigins = std::move(origins);
    o.parent = parent;
    return Open(o, std::move(onMessage), [closed](Window&) {
      if (closed) ++*closed;
    });
  }

  // Allows only the app's own origin. It waits for kIndex's pageReady flag, so the page's bridge
  // listener is installed before a test posts. EXPECT rather than ASSERT is used because the
  // helper returns a value.
  Window* OpenApp(Window* parent = nullptr, int* closed = nullptr, MessageCallback onMessage = {}) {
    Window* w = OpenPage("pellora://app/index.html", {"pellora://app"}, parent, closed, std::move(onMessage));
    EXPECT_TRUE(WaitFor(*w, "window.pageReady === true"));
    return w;
  }

  // Waits until the window is on the screen, where it stays put: there is no
  // window manager to move it.
  static bool Mapped(Window& w) {
    // Pumps the GTK loop until the window's widget is mapped, or until Pump gives up and returns
    // false.
    return test::Pump([&w] { return gtk_widget_get_mapped(GTK_WIDGET(w.native())) != FALSE; });
  }

  // fetch() in the page: [status, content type, content length, cache control, body].
  json::Value Fetch(Window& w, const std::string& url) {
    std::string json;
    EXPECT_TRUE(RunScript(w,
                          "const r = await fetch(" + json::Value(url).dump(-1) +
                              "); return [r.status, r.headers.get('Content-Type'), r.headers.get('Content-Length'),"
                              " r.headers.get('Cache-Control'), await r.text()];",
                          json))
        << url << ": " << json;
    json::Value v;
    // If parsing fails, `v` stays empty, and the caller's size-5 assertion reports the failure.
    json::Value::tryParse(json, v);
    return v;
  }
};

// The cases show how names map to files. A bare host and "/" both serve index.html, and the query
// and fragment are ignored. An encoded slash after ".." and an embedded NUL are refused. A missing
// file keeps the type of its extension, while refused names and the unset directory get
// text/plain. Every answer carries no-store.
TEST_F(ShellGtkTest, SchemeAnswersAsThePageSeesThem) {
  Window* w = OpenApp();
  struct Case {
    const char* url;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"pellora://app", 200, "text/html", kIndex},
      {"pellora://app/", 200, "text/html", kIndex},
      {"pellora://app/style.CSS", 200, "text/css", "body{}"},
      {"pellora://app/blob", 200, "application/octet-stream", "bytes"},
      {"pellora://app/index.html?x=1#y", 200, "text/html", kIndex},
      {"pellora://app/%2e%2e/index.html", 200, "text/html", kIndex},  // WebKit resolves the dots first
      {"pellora://app/sub/..%2Findex.html", 404, "text/plain", ""},
      {"pellora://app/index.html%00.png", 404, "text/plain", ""},
      {"pellora://app/missing.json", 404, "application/json", ""},
  };
  for (const auto& c : cases) {
    const json::Value r = Fetch(*w, c.url);
    ASSERT_EQ(r.size(), 5u) << c.url;
    EXPECT_EQ(r.at(0).asInt64(), c.status) << c.url;
    EXPECT_EQ(r.at(1).asString(), c.type) << c.url;
    // For "bytes" this expects "5"; for each 404 with an empty body it expects "0".
    EXPECT_EQ(r.at(2).asString(), std::to_string(std::string(c.body).size())) << c.url;
    EXPECT_EQ(r.at(3).asString(), "no-store") << c.url;
    EXPECT_EQ(r.at(4).asString(), c.body) << c.url;
  }
  // Another host of the scheme is not found (and, being another origin, not readable).
  std::string json;
  // An image is used rather than fetch: another host is another origin, so only load or error can
  // be observed.
  ASSERT_TRUE(RunScript(*w,
                        "return await new Promise(done => { const i = new Image(); i.onload = () => done('loaded');"
                        " i.onerror = () => done('failed'); i.src = 'pellora://other/x.png'; });",
                        json));
  EXPECT_EQ(json, "\"failed\"");
  // Before a directory is set nothing is served.
  SetAppDirectory("");
  const json::Value r = Fetch(*w, "pellora://app/index.html");
  EXPECT_EQ(r.at(0).asInt64(), 404);
  EXPECT_EQ(r.at(1).asString(), "text/plain");
  w->close();
}

TEST_F(ShellGtkTest, ProgramDataOnlyForWindowsOfTheProgram) {
  int calls = 0;
  // Counts calls and always answers, so a failed image in the foreign window proves that the
  // request never reached the handler.
  SetDataHandler([&calls](const std::string&, std::string& mime, std::string& body) {
    ++calls;
    mime = "text/plain";
    body = "thumbnail";
    return true;
  });
  // about:blank with an unrelated allowed origin stands for a window that is not one of the
  // program's.
  Window* foreign = OpenPage("about:blank", {"https://help.example.com"});
  ASSERT_TRUE(WaitFor(*foreign, "document.readyState === 'complete'"));
  std::string json;
  ASSERT_TRUE(RunScript(*foreign,
                        "return await new Promise(done => { const i = new Image(); i.onload = () => done('loaded');"
                        " i.onerror = () => done('failed'); i.src = 'pellora://data/thumb/a.jpg'; });",
                        json));
  EXPECT_EQ(json, "\"failed\"");
  EXPECT_EQ(calls, 0);
  Window* app = OpenApp();
  // WebKit resolves the dots before the request, so this reaches /blob.
  const json::Value r = Fetch(*app, "pellora://app/../blob");  // same origin: readable
  EXPECT_EQ(r.at(0).asInt64(), 200);
  ASSERT_TRUE(RunScript(*app,
                        "return await new Promise(done => { const i = new Image(); i.onload = () => done('loaded');"
                        " i.onerror = () => done('failed'); i.src = 'pellora://data/thumb/a.jpg'; });",
                        json));
  // The image result in `json` is not checked; the call count alone shows that the handler ran.
  EXPECT_EQ(calls, 1) << "the program's window reaches the handler";
  foreign->close();
  app->close();
}

TEST_F(ShellGtkTest, BridgeOnlyInTheMainFrameAndListenersBehave) {
  Window* w = OpenApp();
  std::string json;
  // Reads the iframe's `chrome` property to show that the bridge exists only in the top document.
  ASSERT_TRUE(RunScript(*w, "return [typeof window.chrome.webview.postMessage,"
                            " typeof document.getElementById('sub').contentWindow.chrome];", json));
  EXPECT_EQ(json, "[\"function\",\"undefined\"]");
  // A second install never replaces the bridge; listeners run once each, in
  // order, a throwing one does not stop the next, and removal ignores the type.
  ASSERT_TRUE(RunScript(*w, R"(
    const seen = [];
    const a = e => seen.push('a:' + e.data.n);
    const b = () => { seen.push('b'); throw new Error('listener fails'); };
    const c = e => seen.push('c:' + (e.source === location.href));
    const bridge = window.chrome.webview;
    bridge.addEventListener('message', a);
    bridge.addEventListener('message', a);
    bridge.addEventListener('message', b);
    bridge.addEventListener('other', c);
    bridge.addEventListener('message', c);
    bridge.__deliver('{"n":1}');
    bridge.__deliver('not json');
    bridge.removeEventListener('other', a);
    bridge.__deliver('{"n":2}');
    return seen;)",
                        json));
  // Trace. The first delivery runs a once, despite two adds, then b, which throws, then c a single
  // time. The "not json" delivery adds nothing. Removing a under "other" still removes it, so the
  // third delivery gives only b and c. c's true shows that e.source is the page's own address.
  EXPECT_EQ(json, R"(["a:1","b","c:true","b","c:true"])");
  w->close();
}

TEST_F(ShellGtkTest, UndefinedAndStringsArePostedAsJson) {
  std::vector<std::string> got;
  Window* w = OpenApp(nullptr, nullptr,
                      [&got](Window&, const std::string& text, const std::string&) { got.push_back(text); });
  std::string json;
  // postMessage is asynchronous, so the callback's arrival is pumped for below.
  ASSERT_TRUE(RunScript(*w, "window.chrome.webview.postMessage(undefined);"
                            " window.chrome.webview.postMessage('say \"hi\"'); return true;", json));
  ASSERT_TRUE(test::Pump([&got] { return got.size() == 2; }));
  EXPECT_EQ(got[0], "null");
  // The string arrives JSON-encoded, with its inner quotes escaped.
  EXPECT_EQ(got[1], "\"say \\\"hi\\\"\"");
  w->close();
}

TEST_F(ShellGtkTest, SnapshotIsAValidPictureOfThePage) {
  Window* w = OpenApp();
  // -1 means the callback has not run yet; the bool converts to 1 or 0.
  int ok = -1;
  w->snapshot(Path("shot.png"), [&ok](bool result) { ok = result; });
  ASSERT_TRUE(test::Pump([&ok] { return ok >= 0; }));
  ASSERT_EQ(ok, 1);
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(Path("shot.png").c_str(), nullptr);
  ASSERT_NE(shot, nullptr);
  EXPECT_GE(gdk_pixbuf_get_width(shot), 300);
  EXPECT_GE(gdk_pixbuf_get_height(shot), 300);
  std::set<uint32_t> colours;
  const int n = gdk_pixbuf_get_n_channels(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  // Samples every 7th pixel in each direction. The offset is row times rowstride plus column times
  // channel count, and only R, G and B are packed, so an alpha channel is ignored.
  for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 7) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 7) {
      const guchar* p = px + y * gdk_pixbuf_get_rowstride(shot) + x * n;
      colours.insert(static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]));
    }
  }
  g_object_unref(shot);
  // "At least" three colours, because the iframe and link add colours of their own.
  EXPECT_GE(colours.size(), 3u) << "red, blue and white blocks";
  // A path that cannot be written reports false.
  ok = -1;
  // Waiting for the callback shows that a write failure is still reported, as false.
  w->snapshot(Path("missing/dir/shot.png"), [&ok](bool result) { ok = result; });
  ASSERT_TRUE(test::Pump([&ok] { return ok >= 0; }));
  EXPECT_EQ(ok, 0);
  w->close();
}

TEST_F(ShellGtkTest, CookieIsHttpOnlySameSiteStrictAndSent) {
  LocalServer server;
  // An empty base means that the local server failed to start.
  ASSERT_FALSE(server.base.empty());
  Window* w = OpenPage(server.base + "/page", {OriginOf(server.base)});
  ASSERT_TRUE(WaitFor(*w, "window.pageReady === true"));
  int ok = -1;
  const int64_t expiry = UnixNow() + 3600;
  // The arguments are the name, a secret value, the domain, a secure flag (false here), an expiry
  // in Unix seconds and a callback.
  w->setCookie("ts_s", pl::SecretString("session-value"), "127.0.0.1", false, expiry, [&ok](bool r) { ok = r; });
  ASSERT_TRUE(test::Pump([&ok] { return ok >= 0; }));
  ASSERT_EQ(ok, 1);

  struct Read {
    bool done = false;
    std::vector<SoupCookie*> cookies;
  } read;
  // Reads the shell's own web context, the same store the window's cookie was written to.
  WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(
      webkit_web_context_get_website_data_manager(gtk::State().context.get()));
  webkit_cookie_manager_get_all_cookies(
      manager, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Read*>(data);
        GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        for (GList* it = list; it; it = it->next) r->cookies.push_back(static_cast<SoupCookie*>(it->data));
        // The list is freed here, but the cookies it held are freed after the checks.
        g_list_free(list);
        r->done = true;
      },
      &read);
  ASSERT_TRUE(test::Pump([&read] { return read.done; }));
  SoupCookie* found = nullptr;
  for (SoupCookie* c : read.cookies) {
    if (std::string(soup_cookie_get_name(c)) == "ts_s") found = c;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(soup_cookie_get_value(found), "session-value");
  EXPECT_STREQ(soup_cookie_get_path(found), "/");
  EXPECT_TRUE(soup_cookie_get_http_only(found));
  EXPECT_FALSE(soup_cookie_get_secure(found));
  EXPECT_EQ(soup_cookie_get_same_site_policy(found), SOUP_SAME_SITE_POLICY_STRICT);
  ASSERT_NE(soup_cookie_get_expires(found), nullptr);
  // A one-second tolerance, since the expiry is stored at whole-second precision.
  EXPECT_NEAR(static_cast<double>(g_date_time_to_unix(soup_cookie_get_expires(found))), static_cast<double>(expiry), 1.0);
  for (SoupCookie* c : read.cookies) soup_cookie_free(c);

  std::string json;
  ASSERT_TRUE(RunScript(*w, "return document.cookie;", json));
  EXPECT_EQ(json, "\"\"") << "invisible to the page's script";
  w->navigate(server.base + "/again");
  // Two requests means /page and then /again, so the last request's Cookie header belongs to the
  // navigation.
  ASSERT_TRUE(test::Pump([&server] { return server.paths.size() >= 2; }));
  EXPECT_EQ(server.cookies.back(), "ts_s=session-value") << "sent to the server";

  // Text that would forge an attribute is refused, not stored cut.
  ok = -1;
  w->setCookie("ts_s", pl::SecretString("x; Domain=evil.example"), "127.0.0.1", true, expiry,
               [&ok](bool r) { ok = r; });
  // Checked without pumping: the refusal must be reported before setCookie returns.
  EXPECT_EQ(ok, 0);
  w->close();
}

// Follows the link "out" of the app's index page to `url`.
void FollowLink(Window& w, const std::string& url) {
  std::string json;
  ASSERT_TRUE(RunScript(w, "const a = document.getElementById('out'); a.href = " + json::Value(url).dump(-1) +
                               "; a.click(); return true;",
                        json))
      << json;
}

TEST_F(ShellGtkTest, ForeignPagesAreStoppedBeforeTheyAreRequested) {
  LocalServer foreign;
  // Any request logged by `foreign` fails the test. `allowed` answers /hop with a redirect to
  // `foreign`.
  LocalServer allowed;  // another port: another origin, which this window allows
  ASSERT_FALSE(foreign.base.empty() || allowed.base.empty());
  allowed.redirects["/hop"] = foreign.base + "/after-redirect";
  Window* w = OpenPage("pellora://app/index.html", {"pellora://app", OriginOf(allowed.base)});
  ASSERT_TRUE(WaitFor(*w, "window.pageReady === true"));
  std::string json;
  // The marker would vanish if the page reloaded, so it proves the page never left.
  ASSERT_TRUE(RunScript(*w, "window.marker = 7; return true;", json));

  // A link to a foreign page, and an allowed page that redirects to one: the
  // browser gets each address, the foreign server not one request.
  FollowLink(*w, foreign.base + "/link");
  ASSERT_TRUE(WaitOpened(foreign.base + "/link"));
  FollowLink(*w, allowed.base + "/hop");
  // The redirect target, not /hop, is what the opener receives.
  ASSERT_TRUE(WaitOpened(foreign.base + "/after-redirect"));
  EXPECT_EQ(foreign.paths, std::vector<std::string>{}) << "requests reached the foreign server";
  EXPECT_EQ(allowed.paths, std::vector<std::string>{"/hop"});
  ASSERT_TRUE(RunScript(*w, "return [location.href, window.marker];", json));
  EXPECT_EQ(json, "[\"pellora://app/index.html\",7]") << "the page stays where it was";

  // A file URL does nothing at all.
  ASSERT_TRUE(RunScript(*w, "location.href = 'file:///etc/hostname'; return true;", json));
  // A refused file URL gives no event to wait on, so the test pumps for a fixed time.
  test::PumpFor(300ms);
  ASSERT_TRUE(RunScript(*w, "return [location.href, window.marker];", json));
  EXPECT_EQ(json, "[\"pellora://app/index.html\",7]");

  // An allowed origin loads, and so does the program's own scheme after it.
  FollowLink(*w, allowed.base + "/page");
  // LocalServer's /page sets pageReady, so this waits for the allowed page itself.
  ASSERT_TRUE(WaitFor(*w, "window.pageReady === true && location.pathname === '/page'"));
  w->navigate("pellora://app/index.html");
  ASSERT_TRUE(WaitFor(*w, "window.pageReady === true && location.href === 'pellora://app/index.html'"));
  EXPECT_EQ(foreign.paths, std::vector<std::string>{});
  const auto opened = Opened();
  // The foreign link must reach the opener exactly once, despite the later navigations.
  EXPECT_EQ(std::count(opened.begin(), opened.end(), foreign.base + "/link"), 1);
  w->close();
}

TEST_F(ShellGtkTest, APageThatStaysPutAfterARefusedNavigationKeepsTalking) {
  std::vector<std::pair<std::string, std::string>> got;
  Window* w = OpenApp(nullptr, nullptr, [&got](Window&, const std::string& text, const std::string& origin) {
    got.emplace_back(text, origin);
  });
  LocalServer foreign;
  // Stderr is captured so that the shell's log can be attached to a failure and searched
  // afterwards.
  testing::internal::CaptureStderr();
  FollowLink(*w, foreign.base + "/elsewhere");
  const bool refused = WaitOpened(foreign.base + "/elsewhere");
  std::string json;

  const bool posted = RunScript(*w, "window.chrome.webview.postMessage({still: 'here'}); return true;", json);
  const bool arrived = test::Pump([&got] { return !got.empty(); });
  // The capture ends before any ASSERT, because an early return would leave stderr captured.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused && posted);
  ASSERT_TRUE(arrived) << log;
  EXPECT_EQ(got[0].first, "{\"still\":\"here\"}");
  // The origin reported with the message is the app's own, after the refused link.
  EXPECT_EQ(got[0].second, "pellora://app");
  // A message reported as ignored would mean that the bridge lost track of the page after the
  // refusal.
  EXPECT_EQ(log.find("ignored"), std::string::npos) << log;
  w->close();
}

TEST_F(ShellGtkTest, NewWindowRequestsOpenOnlyWebAddressesExternally) {
  struct Case {
    bool link;  // a link with target=_blank, else a button that calls window.open
    const char* url;
    bool opened;
  } cases[] = {
      {false, "http://example.com/open-http", true},
      {false, "file:///etc/hostname", false},
      {false, "javascript:void(0)", false},
      {false, "mailto:a@example.com", false},
      {false, "pellora://app/index.html", false},
      {false, "unknown-scheme:x", false},
      {true, "http://example.com/link-http", true},
      {true, "mailto:b@example.com", false},
      {true, "file:///etc/hostname", false},
      {true, "https://example.com/link-https", true},
      {false, "https://example.com/open-https", true},  // last: every earlier request has been handled
  };
  // The window.open in the page's script runs without any click; it must return null and open
  // nothing.
  std::string page =
      "<!doctype html><body style='margin:0'><script>window.clicks = 0; window.results = [];"
      " window.atLoad = window.open('https://example.com/without-a-click');</script>";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "c" + std::to_string(i);
    const std::string style = " style='display:block;width:300px;height:24px'";
    const std::string url = cases[i].url;
    // Links rely on target=_blank; buttons record whether window.open returned null. The
    // JSON-encoded URL uses double quotes, so it fits inside the single-quoted attribute.
    page += cases[i].link ? "<a id='" + id + "' target='_blank' href='" + url + "'" + style +
                                " onclick='window.clicks++'>" + id + "</a>"
                          : "<button id='" + id + "'" + style + " onclick='window.results.push(window.open(" +
                                json::Value(url).dump(-1) + ") === null); window.clicks++'>" + id + "</button>";
  }
  page += "<script>window.pageReady = true;</script></body>";
  std::ofstream(Path("open.html")) << page;
  Window* w = OpenPage("pellora://app/open.html", {"pellora://app"});
  ASSERT_TRUE(WaitFor(*w, "window.pageReady === true"));

  std::vector<std::string> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Click(*w, "#c" + std::to_string(i));
    // Waiting for the click counter keeps each request handled before the next click.
    ASSERT_TRUE(WaitFor(*w, "window.clicks === " + std::to_string(i + 1))) << cases[i].url;
    if (cases[i].opened) {
      expected.push_back(cases[i].url);
      ASSERT_TRUE(WaitOpened(cases[i].url)) << cases[i].url;
    }
  }
  auto opened = Opened();
  std::sort(opened.begin(), opened.end());
  std::sort(expected.begin(), expected.end());
  // Sorted, because the order in which the launches finish is not fixed.
  EXPECT_EQ(opened, expected) << "web addresses once each, nothing else";
  // Seven buttons in the table, so the script is expected to report seven results.
  const auto buttons = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return !c.link; });
  std::string json;
  ASSERT_TRUE(RunScript(*w, "return [window.atLoad === null, window.results.every(r => r), window.results.length];",
                        json));
  EXPECT_EQ(json, "[true,true," + std::to_string(buttons) + "]") << "window.open always returns null";
  w->close();
}

// Direct calls to OpenExternal. Unlike new-window requests, mailto is passed on here. The scheme
// is matched regardless of case, and a URL ending in a raw 0xff byte is refused.
TEST_F(ShellGtkTest, OnlyWebAndMailAddressesOpenExternally) {
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://example.com/", true},      {"HTTP://example.com/caps", true},  {"mailto:a@example.com", true},
      {"file:///etc/hostname", false},     {"javascript:alert(1)", false},     {"ftp://example.com/", false},
      {"pellora://app/index.html", false}, {"unknown-scheme:x", false},        {"not a url", false},
      {"", false},                         {"http://example.com/\xff", false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // OpenExternal returns before the launch, so arrivals are awaited afterwards.
    OpenExternal(c.url);
    if (c.opened) expected.push_back(c.url);
  }
  for (const std::string& url : expected) ASSERT_TRUE(WaitOpened(url)) << url;
  // Launches run on their own; one more, waited for, lets any stray one arrive first.
  OpenExternal("https://example.com/last");
  ASSERT_TRUE(WaitOpened("https://example.com/last"));
  expected.push_back("https://example.com/last");
  auto opened = Opened();
  std::sort(opened.begin(), opened.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);
}

// getUserMedia in the page with the given constraints: "granted" or the error's name.
constexpr const char* kAskMedia = R"(
  async function ask(constraints) {
    try {
      const stream = await navigator.mediaDevices.getUserMedia(constraints);
      stream.getTracks().forEach(t => t.stop());
      return 'granted';
    } catch (e) {
      return e.name;
    }
  })";

// Audio alone is granted; any request that includes video is refused with NotAllowedError.
TEST_F(ShellGtkTest, MicrophoneOnlyWhileEveryFrameIsAllowedAndNeverTheCamera) {
  LocalServer foreign;
  foreign.pages["/mic"] = std::string("<!doctype html><script>") + kAskMedia +
                          " ask({audio: true}).then(r => parent.postMessage(r, '*'));</script>";
  Window* app = OpenApp();  // its index holds a frame of its own origin
  // Mock capture devices let getUserMedia succeed without hardware, so a refusal comes from the
  // shell's policy.
  webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(test::ViewOf(*app)), TRUE);
  std::string json;
  ASSERT_TRUE(RunScript(*app, std::string(kAskMedia) +
                                  " return [await ask({audio: true}), await ask({video: true}),"
                                  " await ask({audio: true, video: true})];",
                        json));
  EXPECT_EQ(json, R"(["granted","NotAllowedError","NotAllowedError"])");
  app->close();

  // A frame of another origin, given the microphone by the page, does not get
  // it; nor does the page while it holds that frame. (WebKit keeps a grant
  // for the document it was given to, hence a window of its own.)
  Window* w = OpenApp();
  webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(test::ViewOf(*w)), TRUE);
  // The frame reports through window postMessage, not the bridge. The page asks only after the
  // frame has answered, so it holds a foreign frame when it asks.
  ASSERT_TRUE(RunScript(*w, std::string(kAskMedia) + R"(
    const answer = new Promise(done => window.addEventListener('message', e => done(e.data), {once: true}));
    const frame = document.createElement('iframe');
    frame.allow = 'microphone; camera';
    frame.src = )" + json::Value(foreign.base + "/mic").dump(-1) + R"(;
    document.body.appendChild(frame);
    const fromFrame = await answer;
    return [fromFrame, await ask({audio: true})];)",
                        json));
  EXPECT_EQ(json, R"(["NotAllowedError","NotAllowedError"])");
  // The frame loaded, so its refusal is a permission decision, not a failed load.
  EXPECT_EQ(foreign.paths, std::vector<std::string>{"/mic"}) << "the frame itself loaded";
  w->close();
}

TEST_F(ShellGtkTest, AMinimisedWindowIsNotVisible) {
  Window* w = OpenApp();
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w->native()));
  ASSERT_NE(native, nullptr);
  // The window must be viewable first, so that the later false comes from the iconified state.
  ASSERT_TRUE(test::Pump([native] { return gdk_window_is_viewable(native); }));
  EXPECT_TRUE(w->visible());
  // A window manager minimises a window by unmapping it, which GDK reads as
  // iconified.
  XUnmapWindow(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native));
  // Sends the request at once, so the pump below can see GDK's state change.
  XFlush(GDK_WINDOW_XDISPLAY(native));
  ASSERT_TRUE(test::Pump([native] { return (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0; }));
  EXPECT_FALSE(w->visible());
  w->close();
}

TEST_F(ShellGtkTest, QuitOnTheMainThreadTakesEveryWindowOffTheScreenBeforeItReturns) {
  int closed = 0;
  Window* parent = OpenApp(nullptr, &closed);
  Window* child = OpenApp(parent, &closed);
  // The child runs modally over the parent, so Quit must hide a modal window as well.
  RunModal(*child);
  // A window of the program that is not a page (a picker, a menu).
  GtkWidget* plain = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(plain);
  ASSERT_TRUE(Mapped(*parent));
  ASSERT_TRUE(Mapped(*child));
  ASSERT_TRUE(test::Pump([plain] { return gtk_widget_get_mapped(plain) != FALSE; }));
  std::vector<::Window> natives;
  // The X ids are collected beforehand, so they can be checked at the display server inside the
  // task.
  for (GtkWidget* widget : {GTK_WIDGET(parent->native()), GTK_WIDGET(child->native()), plain})
    natives.push_back(GDK_WINDOW_XID(gtk_widget_get_window(widget)));

  bool hiddenInTurn = false;
  bool offScreenInTurn = false;
  // Runs on the main loop once Run starts; everything in it happens in a single turn.
  Post([&] {
    Quit();
    hiddenInTurn = !parent->visible() && !child->visible() && !gtk_widget_get_visible(plain);
    // Still inside this task: nothing but Quit itself can have told the
    // display server.
    offScreenInTurn = true;
    for (::Window native : natives) offScreenInTurn = test::ServerUnmapped(native) && offScreenInTurn;
  });
  // Returns once Quit has taken effect; the flags are set by then.
  pl::webui::Run();
  EXPECT_TRUE(hiddenInTurn);
  EXPECT_TRUE(offScreenInTurn);
  // Quit hides windows without closing them, so no close callback has fired.
  EXPECT_EQ(closed, 0);
  gtk_widget_destroy(plain);
  // Child before parent; the test waits for both callbacks.
  child->close();
  parent->close();
  ASSERT_TRUE(test::Pump([&] { return closed == 2; }));
}

TEST_F(ShellGtkTest, AnEndedWebProcessIsReloaded) {
  std::vector<std::string> got;
  Window* w = OpenApp(nullptr, nullptr,
                      [&got](Window&, const std::string& text, const std::string&) { got.push_back(text); });
  std::string json;
  ASSERT_TRUE(RunScript(*w, "window.marker = 1; return true;", json));
  testing::internal::CaptureStderr();
  // Ends the web process from outside, as a crash would.
  webkit_web_view_terminate_web_process(test::ViewOf(*w));
  // A cleared marker shows that a fresh page loaded, not the old one surviving.
  const bool reloaded = WaitFor(*w, "window.pageReady === true && window.marker === undefined");
  // Stderr is read back before asserting, so the capture always ends.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reloaded);
  EXPECT_NE(log.find("webui: the page's process ended - reloading"), std::string::npos) << log;
  // The new process has the bridge again.
  ASSERT_TRUE(RunScript(*w, "window.chrome.webview.postMessage({again: true}); return true;", json));
  ASSERT_TRUE(test::Pump([&got] { return !got.empty(); }));
  EXPECT_EQ(got[0], "{\"again\":true}");
  w->close();
}

TEST_F(ShellGtkTest, ModalChildrenBlockTheirParentUntilTheLastCloses) {
  int parentClosed = 0;
  Window* parent = OpenApp(nullptr, &parentClosed);
  ASSERT_TRUE(Mapped(*parent));
  int firstClosed = 0;
  int secondClosed = 0;
  Window* first = OpenApp(parent, &firstClosed);
  Window* second = OpenApp(parent, &secondClosed);
  RunModal(*first);
  RunModal(*second);
  // Each RunModal adds one to the shell's modal count.
  EXPECT_EQ(gtk::State().modalCount, 2);

  // gtk_window_close asks the way a user's close button does; the shell may refuse the request.
  gtk_window_close(GTK_WINDOW(parent->native()));
  // A refused close produces no event, so the test pumps for a fixed time.
  test::PumpFor(200ms);
  EXPECT_TRUE(parent->visible()) << "closing refused while modal children are open";
  first->close();
  ASSERT_TRUE(test::Pump([&] { return firstClosed == 1; }));
  gtk_window_close(GTK_WINDOW(parent->native()));
  test::PumpFor(200ms);
  EXPECT_TRUE(parent->visible()) << "still one modal child";
  EXPECT_EQ(gtk::State().modalCount, 1);

  // The parent itself may still be closed by the program; the child outlives it safely.
  parent->close();
  ASSERT_TRUE(test::Pump([&] { return parentClosed == 1; }));
  EXPECT_TRUE(second->visible());
  second->close();
  ASSERT_TRUE(test::Pump([&] { return secondClosed == 1; }));
  // Closing the last modal child brings the count back to zero.
  EXPECT_EQ(gtk::State().modalCount, 0);
}

// A non-resizable 300x200 window with a parent is placed as a dialog. Example: for a parent at
// (0,0) sized 600x500, x = 300 - 150 = 150 and y = 250 - 100 - 30 = 120. That centres it
// horizontally, 30 pixels above centre, with 2 pixels of tolerance.
TEST_F(ShellGtkTest, ADialogIsPlacedOverItsParent) {
  Window* parent = OpenApp();
  ASSERT_TRUE(Mapped(*parent));
  int px = 0, py = 0, pw = 0, ph = 0;
  gtk_window_get_position(GTK_WINDOW(parent->native()), &px, &py);
  gtk_window_get_size(GTK_WINDOW(parent->native()), &pw, &ph);
  Options o;
  o.url = "pellora://app/index.html";
  o.allowedOrigins = {"pellora://app"};
  o.width = 300;
  o.height = 200;
  o.resizable = false;
  o.parent = parent;
  // Empty callbacks: this test neither reads messages nor counts closes.
  Window* dialog = Open(o, {}, {});
  ASSERT_TRUE(Mapped(*dialog));
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(dialog->native()), &x, &y);
  EXPECT_NEAR(x, px + pw / 2 - 150, 2);
  EXPECT_NEAR(y, py + ph / 2 - 100 - 30, 2);
  // Besides its position, the window must be marked as a dialog and kept transient for its parent.
  EXPECT_EQ(gtk_window_get_type_hint(GTK_WINDOW(dialog->native())), GDK_WINDOW_TYPE_HINT_DIALOG);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog->native())), GTK_WINDOW(parent->native()));
  dialog->close();
  parent->close();
}

}  // namespace
}  // namespace pl::webui
