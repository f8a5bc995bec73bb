// What a page shown by the GTK shell can reach beyond its own window, tried
// with pages of the test's own against the real WebKitGTK: downloads, the
// bridge from blob: and data: documents, outside schemes in sub-frames,
// sub-resources at refused addresses, connections to refused hosts, and
// alert and confirm panels.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "foundation/Json.h"
#include "tests/foundation/TestUtil.h"
#include "tests/support/desktop/Desktop.h"
#include "tests/webui/gtk/Harness.h"
#include "tests/webui/gtk/Page.h"
#include "webui/Shell.h"
#include "webui/gtk/GtkShell.h"

namespace pl::webui {
namespace {

using test::Click;
using test::LocalServer;
using test::RunScript;
using test::WaitFor;

constexpr const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>limits</title></head>
<body style="margin:0">
<iframe id="sub" src="frame.html" width="200" height="80"></iframe>
<a id="out" href="about:blank" style="display:block;width:300px;height:30px">out</a>
<button id="press" style="display:block;width:300px;height:30px" onclick="window.presses++">press</button>
<script>
window.presses = 0;
window.pageReady = true;
</script>
</body></html>
)";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class PageLimitsGtkTest : public pl::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::ofstream(Path("index.html")) << kIndex;
    std::ofstream(Path("frame.html")) << "<!doctype html><p>frame</p><script>window.frameReady = true;</script>";
    std::string error;
    ASSERT_TRUE(test::StartShell(error)) << error;
    SetAppDirectory(dir_);
    recorder_ = std::make_unique<test::OpenerRecorder>(Path("opened.txt"));
  }

  void TearDown() override {
    recorder_.reset();
    TempDirTest::TearDown();
  }

  Window* OpenPage(const std::string& url, std::vector<std::string> origins, MessageCallback onMessage = {}) {
    Options o;
    o.title = "limits";
    o.width = 600;
    o.height = 500;
    o.url = url;
    o.allowedOrigins = std::move(origins);
    return Open(o, std::move(onMessage), {});
  }

  Window* OpenApp(std::vector<std::string> more = {}, MessageCallback onMessage = {}) {
    more.insert(more.begin(), "pellora://app");
    Window* w = OpenPage("pellora://app/index.html", std::move(more), std::move(onMessage));
    EXPECT_TRUE(WaitFor(*w, "window.pageReady === true"));
    return w;
  }

  void Script(Window& w, const std::string& body) {
    std::string json;
    ASSERT_TRUE(RunScript(w, body, json)) << json;
  }

  std::unique_ptr<test::OpenerRecorder> recorder_;
};

// ---------------------------------------------------------------- downloads

// Every download WebKit starts, as the test sees it after the shell: whether
// a place to save it was ever asked for or made, and whether it has ended.
struct Downloads {
  int started = 0;
  int finished = 0;
  int destinationAsked = 0;
  int destinationCreated = 0;
  std::vector<std::string> uris;
};

// Watches the shell's web context for as long as it lives.
class DownloadWatch {
 public:
  explicit DownloadWatch(Downloads& seen)
      : handler_(g_signal_connect(gtk::State().context.get(), "download-started", G_CALLBACK(OnStarted), &seen)) {}
  ~DownloadWatch() { g_signal_handler_disconnect(gtk::State().context.get(), handler_); }
  DownloadWatch(const DownloadWatch&) = delete;
  DownloadWatch& operator=(const DownloadWatch&) = delete;

 private:
  static void OnStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* seen = static_cast<Downloads*>(data);
    ++seen->started;
    seen->uris.emplace_back(webkit_uri_request_get_uri(webkit_download_get_request(download)));
    g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), seen);
    g_signal_connect(download, "created-destination", G_CALLBACK(OnCreatedDestination), seen);
    g_signal_connect(download, "finished", G_CALLBACK(OnFinished), seen);
  }
  static gboolean OnDecideDestination(WebKitDownload*, gchar*, gpointer data) {
    ++static_cast<Downloads*>(data)->destinationAsked;
    return FALSE;
  }
  static void OnCreatedDestination(WebKitDownload*, gchar*, gpointer data) {
    ++static_cast<Downloads*>(data)->destinationCreated;
  }
  static void OnFinished(WebKitDownload*, gpointer data) { ++static_cast<Downloads*>(data)->finished; }

  gulong handler_;
};

// Response decisions of every view, seen as they are asked for: the shell's
// own handler decides each one within the same emission.
struct Responses {
  std::vector<std::string> uris;
};

gboolean OnResponseDecision(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
  if (count < 3 || g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
  auto* decision = WEBKIT_RESPONSE_POLICY_DECISION(g_value_get_object(&values[1]));
  static_cast<Responses*>(data)->uris.emplace_back(
      webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision)));
  return TRUE;
}

// Every file under `dir` whose name or bytes carry `mark`.
std::vector<std::string> FilesWith(const std::string& dir, const std::string& mark) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string path = it->path().string();
    if (path.find(mark) != std::string::npos || ReadFile(path).find(mark) != std::string::npos) {
      found.push_back(path);
    }
  }
  return found;
}

TEST_F(PageLimitsGtkTest, DownloadsAreRefusedAndNothingIsWritten) {
  // The user's folders of this desktop, with a file of the name every
  // download below asks for.
  const std::string home = g_get_home_dir();
  const std::string downloads = home + "/Downloads";
  std::filesystem::create_directories(downloads);
  for (const std::string& folder : {home, downloads}) std::ofstream(folder + "/report.txt") << "kept bytes";
  std::ofstream(pl::test::DesktopDirectory() + "/config/user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";

  const std::string attachment = "attachment; filename=\"report.txt\"";
  LocalServer allowed;
  allowed.files["/attachment"] = {"text/plain", "PAYLOAD-main-attachment", attachment};
  allowed.files["/unknown"] = {"application/x-pl-unknown", "PAYLOAD-main-unknown", ""};
  allowed.files["/frame-attachment"] = {"text/html", "PAYLOAD-frame-attachment", attachment};
  allowed.files["/frame-octets"] = {"application/octet-stream", "PAYLOAD-frame-octets", ""};
  LocalServer foreign;  // another origin, in a sub-frame
  foreign.files["/foreign-attachment"] = {"text/plain", "PAYLOAD-foreign-attachment", attachment};

  Downloads seen;
  const DownloadWatch watch(seen);
  Responses responses;
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));  // a signal exists once its class does
  const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(signal, 0, OnResponseDecision, &responses, nullptr);

  Window* w = OpenApp({OriginOf(allowed.base)});
  // The download attribute on data: and blob: links, clicked by script.
  auto started = [&seen](const std::string& part) {
    return test::Pump([&seen, &part] {
      return std::any_of(seen.uris.begin(), seen.uris.end(),
                         [&part](const std::string& u) { return u.find(part) != std::string::npos; });
    });
  };
  Script(*w, R"(
    const data = document.createElement('a');
    data.download = 'report.txt';
    data.href = 'data:text/plain,PAYLOAD-page-data';
    document.body.appendChild(data);
    data.click();
    return true;)");
  ASSERT_TRUE(started("PAYLOAD-page-data"));
  Script(*w, R"(
    const blob = document.createElement('a');
    blob.download = 'report.txt';
    blob.href = URL.createObjectURL(new Blob(['PAYLOAD-page-blob'], {type: 'text/plain'}));
    document.body.appendChild(blob);
    blob.click();
    return true;)");
  ASSERT_TRUE(started("blob:pellora://app/"));
  // Responses WebKit would save rather than show, in sub-frames of both origins.
  for (const std::string& url : {allowed.base + "/frame-attachment", allowed.base + "/frame-octets",
                                 foreign.base + "/foreign-attachment"}) {
    Script(*w, "const f = document.createElement('iframe'); f.src = " + json::Value(url).dump(-1) +
                   "; document.body.appendChild(f); return true;");
  }
  auto decided = [&responses](const std::vector<std::string>& urls) {
    return test::Pump([&] {
      return std::all_of(urls.begin(), urls.end(), [&](const std::string& url) {
        return std::find(responses.uris.begin(), responses.uris.end(), url) != responses.uris.end();
      });
    });
  };
  ASSERT_TRUE(decided({allowed.base + "/frame-attachment", allowed.base + "/frame-octets",
                       foreign.base + "/foreign-attachment"}))
      << testing::PrintToString(responses.uris);
  // And in the main frame, at an allowed origin (once the frames are done:
  // a load of the main frame stops theirs).
  Script(*w, "location.href = " + json::Value(allowed.base + "/attachment").dump(-1) + "; return true;");
  ASSERT_TRUE(decided({allowed.base + "/attachment"})) << testing::PrintToString(responses.uris);
  Script(*w, "location.href = " + json::Value(allowed.base + "/unknown").dump(-1) + "; return true;");
  ASSERT_TRUE(decided({allowed.base + "/unknown"})) << testing::PrintToString(responses.uris);
  // Last, one more by attribute: the downloads asked for before it have started by the time it has ended.
  Script(*w, "const a = document.createElement('a'); a.download = 'report.txt';"
             " a.href = 'data:text/plain,PAYLOAD-last'; document.body.appendChild(a); a.click(); return true;");
  ASSERT_TRUE(started("PAYLOAD-last"));
  ASSERT_TRUE(test::Pump([&seen] { return seen.finished == seen.started; }))
      << seen.started << " started, " << seen.finished << " finished";
  g_signal_remove_emission_hook(signal, hook);

  EXPECT_EQ(seen.started, 3) << testing::PrintToString(seen.uris);
  EXPECT_EQ(seen.destinationAsked, 0);
  EXPECT_EQ(seen.destinationCreated, 0);
  for (const std::string& folder : {home, downloads}) EXPECT_EQ(ReadFile(folder + "/report.txt"), "kept bytes");
  EXPECT_EQ(FilesWith(home, "PAYLOAD"), std::vector<std::string>{});
  EXPECT_EQ(FilesWith(home, "report ("), std::vector<std::string>{});
  EXPECT_EQ(FilesWith(pl::test::DesktopDirectory(), "PAYLOAD"), std::vector<std::string>{});
  EXPECT_EQ(recorder_->opened(), std::vector<std::string>{});
  std::string json;
  ASSERT_TRUE(RunScript(*w, "return location.href;", json));
  EXPECT_EQ(json, "\"pellora://app/index.html\"") << "the page stays";
  w->close();
}

// ----------------------------------------------------------------- bridge

TEST_F(PageLimitsGtkTest, BlobAndDataDocumentsCannotPostThroughTheBridge) {
  std::vector<std::pair<std::string, std::string>> got;
  Window* w = OpenApp({}, [&got](Window&, const std::string& text, const std::string& origin) {
    got.emplace_back(text, origin);
  });
  testing::internal::CaptureStderr();
  // A document the page makes itself, shown in the main frame, where the
  // bridge object exists: what it posts is not the page's.
  Script(*w, R"(
    const html = '<!doctype html><script>window.chrome.webview.postMessage("from-blob");' +
                 'window.blobPosted = typeof window.chrome.webview.postMessage;</scr' + 'ipt>';
    location.href = URL.createObjectURL(new Blob([html], {type: 'text/html'}));
    return true;)");
  const bool blobPosted = WaitFor(*w, "window.blobPosted === 'function' && location.protocol === 'blob:'");
  Script(*w, "window.chrome.webview.postMessage('from-blob-again'); return true;");
  // A data: document in the main frame.
  w->navigate("data:text/html,<script>window.chrome.webview.postMessage('from-data');"
              "window.dataPosted = true;</script>");
  const bool dataPosted = WaitFor(*w, "window.dataPosted === true");
  // Back at the program's page, a message arrives: the ones before it were judged first.
  w->navigate("pellora://app/index.html");
  const bool back = WaitFor(*w, "window.pageReady === true");
  Script(*w, "window.chrome.webview.postMessage('from-page'); return true;");
  const bool arrived = test::Pump([&got] { return !got.empty(); });
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(blobPosted && dataPosted && back && arrived) << log;
  ASSERT_EQ(got.size(), 1u) << got[0].first;
  EXPECT_EQ(got[0].first, "\"from-page\"");
  EXPECT_EQ(got[0].second, "pellora://app");
  EXPECT_NE(log.find("webui: message from blob:pellora://app ignored"), std::string::npos) << log;
  EXPECT_NE(log.find("webui: message from data: ignored"), std::string::npos) << log;
  w->close();
}

// ------------------------------------------------------ outside schemes

TEST_F(PageLimitsGtkTest, OnlyTheMainFrameHandsAnOutsideSchemeToTheDesktop) {
  LocalServer foreign;
  foreign.pages["/mailer"] = R"(<!doctype html><a id="m" href="mailto:foreign-frame@example.com">m</a>
      <script>document.getElementById('m').click(); window.clicked = true;</script>)";
  Window* w = OpenApp();
  ASSERT_TRUE(WaitFor(*w, "document.getElementById('sub').contentWindow.frameReady === true"));
  // The program's own sub-frame, by script, by its address and by a link.
  Script(*w, "document.getElementById('sub').contentWindow.location.href = 'mailto:frame-script@example.com';"
             " return true;");
  Script(*w, "const f = document.createElement('iframe'); f.src = 'mailto:frame-src@example.com';"
             " document.body.appendChild(f); return true;");
  Script(*w, "const f = document.createElement('iframe'); f.src = 'tel:+15550100';"
             " document.body.appendChild(f); return true;");
  Script(*w, "const d = document.getElementById('sub').contentDocument; const a = d.createElement('a');"
             " a.href = 'mailto:frame-link@example.com'; d.body.appendChild(a); a.click(); return true;");
  // A foreign page in a sub-frame follows its own mail link.
  Script(*w, "const f = document.createElement('iframe'); f.src = " +
                 json::Value(foreign.base + "/mailer").dump(-1) + "; document.body.appendChild(f); return true;");
  ASSERT_TRUE(test::Pump([&foreign] { return foreign.paths.size() == 1; }));
  // The main frame's own: handed over, and the page stays.
  Script(*w, "location.href = 'mailto:main@example.com'; return true;");
  ASSERT_TRUE(recorder_->waitOpened("mailto:main@example.com"));
  Click(*w, "#press");
  ASSERT_TRUE(WaitFor(*w, "window.presses === 1"));
  EXPECT_EQ(recorder_->opened(), std::vector<std::string>{"mailto:main@example.com"});
  std::string json;
  ASSERT_TRUE(RunScript(*w, "return location.href;", json));
  EXPECT_EQ(json, "\"pellora://app/index.html\"");
  w->close();
}

// ------------------------------------------------------- sub-resources

TEST_F(PageLimitsGtkTest, SubResourcesAtRefusedAddressesAreRefusedQuietly) {
  LocalServer foreign;
  LocalServer allowed;
  allowed.redirects["/hop-image"] = foreign.base + "/hop-image";
  allowed.redirects["/hop-page"] = foreign.base + "/hop-page";
  Window* w = OpenPage(allowed.base + "/page", {OriginOf(allowed.base)});
  ASSERT_TRUE(WaitFor(*w, "window.pageReady === true"));
  // A refused navigation of the top frame goes to the browser, once.
  Script(*w, "location.href = " + json::Value(foreign.base + "/away").dump(-1) + "; return true;");
  ASSERT_TRUE(recorder_->waitOpened(foreign.base + "/away"));
  // Then images, a script, a style sheet and two sub-frames at that address,
  // and an image at the page's own address redirected elsewhere. A
  // sub-frame's navigation, which the policy lets on as every sub-frame's,
  // hands nothing over either.
  Script(*w, R"(
    const away = )" + json::Value(foreign.base + "/away").dump(-1) + R"(;
    const load = (tag, attr, url) => new Promise(done => {
      const e = document.createElement(tag);
      if (tag === 'link') e.rel = 'stylesheet';
      e.onload = () => done('load');
      e.onerror = () => done('error');
      e[attr] = url;
      (tag === 'iframe' ? document.body : document.head).appendChild(e);
    });
    return [await load('img', 'src', away), await load('script', 'src', away), await load('link', 'href', away),
            await load('img', 'src', away + '#again'),
            await load('img', 'src', )" + json::Value(allowed.base + "/hop-image").dump(-1) + R"(),
            await load('iframe', 'src', away), await load('iframe', 'src', away)];)");
  // The top frame sent to the refused address again: a navigation of its
  // own, handed over once more.
  Script(*w, "location.href = " + json::Value(foreign.base + "/away").dump(-1) + "; return true;");
  const auto opened = [this](const std::string& url) {
    const auto all = recorder_->opened();
    return std::count(all.begin(), all.end(), url);
  };
  ASSERT_TRUE(test::Pump([&] { return opened(foreign.base + "/away") >= 2; }));
  // The top frame's next refused navigation, after them, is handed over.
  Script(*w, "location.href = " + json::Value(allowed.base + "/hop-page").dump(-1) + "; return true;");
  ASSERT_TRUE(recorder_->waitOpened(foreign.base + "/hop-page"));
  EXPECT_EQ(recorder_->opened(), (std::vector<std::string>{foreign.base + "/away", foreign.base + "/away",
                                                           foreign.base + "/hop-page"}));
  // Nothing at the refused address ever reached its host, the top frame's
  // second try included.
  EXPECT_EQ(std::count(foreign.paths.begin(), foreign.paths.end(), "/away"), 0)
      << testing::PrintToString(foreign.paths);
  std::string json;
  ASSERT_TRUE(RunScript(*w, "return location.pathname;", json));
  EXPECT_EQ(json, "\"/page\"");
  w->close();
}

// ----------------------------------------------------- refused hosts

TEST_F(PageLimitsGtkTest, ALinkToARefusedHostOpensNoConnection) {
  LocalServer foreign;  // spoken to as http, and as https on the same socket
  LocalServer allowed;
  Window* w = OpenApp({OriginOf(allowed.base)});
  const std::string port = foreign.base.substr(foreign.base.rfind(':'));
  const std::string links[] = {foreign.base + "/clicked", "https://127.0.0.1" + port + "/clicked-tls",
                               "http://localhost" + port + "/clicked-name"};
  for (const std::string& url : links) {
    Script(*w, "document.getElementById('out').href = " + json::Value(url).dump(-1) + "; return true;");
    Click(*w, "#out");
    ASSERT_TRUE(recorder_->waitOpened(url)) << url;
  }
  // An allowed page after them: whatever went ahead of the refusals has
  // reached its socket by the time this one has loaded.
  Script(*w, "document.getElementById('out').href = " + json::Value(allowed.base + "/after").dump(-1) +
                 "; return true;");
  Click(*w, "#out");
  ASSERT_TRUE(WaitFor(*w, "window.pageReady === true && location.pathname === '/after'"));
  ASSERT_TRUE(test::Pump([&allowed] { return allowed.connections >= 1; }));
  test::Pump([] { return !g_main_context_pending(nullptr); });
  EXPECT_EQ(foreign.connections, 0);
  EXPECT_EQ(foreign.paths, std::vector<std::string>{});
  w->close();
}

// ---------------------------------------------------------------- panels

// The panel a page's alert or confirm shows over `w`, once it is there.
GtkWindow* PanelOver(Window& w) {
  GtkWindow* found = nullptr;
  test::Pump([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
      auto* top = GTK_WINDOW(it->data);
      if (GTK_IS_MESSAGE_DIALOG(top) && gtk_window_get_transient_for(top) == GTK_WINDOW(w.native()) &&
          gtk_widget_get_mapped(GTK_WIDGET(top))) {
        found = top;
      }
    }
    g_list_free(all);
    return found != nullptr;
  });
  return found;
}

TEST_F(PageLimitsGtkTest, AlertAndConfirmBlockOnlyTheirOwnWindow) {
  Window* a = OpenApp();
  Window* b = OpenApp();
  int pressX = 0;
  int pressY = 0;
  test::CentreOf(*a, "#press", pressX, pressY);  // asked before its page stops at the alert
  // Not waited for: the page stops at the alert until the panel closes.
  const std::string panels = "window.answers = []; alert('from a'); window.answers.push('alerted');"
                             " window.answers.push(confirm('sure?')); window.answers.push(confirm('really?'));";
  webkit_web_view_evaluate_javascript(test::ViewOf(*a), panels.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  GtkWindow* panel = PanelOver(*a);
  ASSERT_NE(panel, nullptr);
  EXPECT_FALSE(gtk_window_get_modal(panel)) << "a modal window would hold every window of the program";
  EXPECT_EQ(gtk_window_get_transient_for(panel), GTK_WINDOW(a->native()));
  // The other window works on: real clicks reach its page.
  Click(*b, "#press");
  ASSERT_TRUE(WaitFor(*b, "window.presses === 1"));
  Click(*b, "#press");
  ASSERT_TRUE(WaitFor(*b, "window.presses === 2"));
  // The alert's own window takes no clicks while the panel is open.
  test::ClickAt(*a, pressX, pressY);
  std::string json;
  gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_OK);
  panel = PanelOver(*a);
  ASSERT_NE(panel, nullptr) << "the first confirm";
  gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_OK);
  panel = PanelOver(*a);
  ASSERT_NE(panel, nullptr) << "the second confirm";
  gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(WaitFor(*a, "window.answers.length === 3"));
  ASSERT_TRUE(RunScript(*a, "return [window.answers, window.presses];", json));
  EXPECT_EQ(json, R"([["alerted",true,false],0])");
  // With the panel gone the window takes clicks again.
  Click(*a, "#press");
  ASSERT_TRUE(WaitFor(*a, "window.presses === 1"));
  a->close();
  b->close();
}

}  // namespace
}  // namespace pl::webui
