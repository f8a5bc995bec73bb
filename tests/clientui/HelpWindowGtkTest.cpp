// The remote-help window in the real WebKitGTK shell under a private X
// server, against a help-service stand-in on loopback HTTP: the service
// serves the page "/m" and a mailbox per code through which the page
// relays the signalling to the helped party, played here by the test (role
// 0 of the key agreement). Also: messages from a sub-frame or from another
// origin never reach the program, and the sign-in's cookie is HTTP-only and
// goes back to the service.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "clientui/HelpWindow.h"
#include "clientui/Workers.h"
#include "foundation/Json.h"
#include "foundation/Process.h"
#include "help/Account.h"
#include "help/Agreement.h"
#include "lxc/Keyring.h"
#include "lxc/MemoryKeyring.h"
#include "stream/LaunchParams.h"
#include "tests/foundation/TestUtil.h"
#include "tests/support/testgate/TestGate.h"
#include "tests/webui/gtk/Page.h"
#include "webui/Shell.h"

namespace pl::clientui {
namespace {

using json::Value;
using webui::test::Pump;
using webui::test::RunScript;

constexpr char kCode[] = "123456789";
// A bound for each step that only a machine under heavy load comes near
// (a web process starting while other suites run).
constexpr std::chrono::seconds kWait{120};

// The page: reports "live", relays every program message to the helped
// party's mailbox and every mailbox message to the program. A frame from
// another origin (localhost instead of 127.0.0.1) tries to post too.
std::string HelpPage(uint16_t port) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>help</title></head><body>
<iframe id="other" src="http://localhost:)" +
         std::to_string(port) + R"(/frame"></iframe>
<script>
window.received = [];
function toHelped(m) {
  return fetch('/box/)" + kCode + R"(/to-helped', {method: 'POST', body: JSON.stringify(m)});
}
window.chrome.webview.addEventListener('message', async function (e) {
  window.received.push(e.data);
  await toHelped(e.data);
  if (e.data.t === 'signedin') {
    await fetch('/whoami', {cache: 'no-store'});
    await toHelped({t: 'cookie', text: document.cookie});
  }
});
window.chrome.webview.postMessage({t: 'live', code: '987-654-321'});
(async function () {
  for (;;) {
    try {
      const list = await (await fetch('/box/)" + kCode + R"(/to-page', {cache: 'no-store'})).json();
      for (const m of list) window.chrome.webview.postMessage(m);
    } catch (e) {}
    await new Promise(function (r) { setTimeout(r, 30); });
  }
})();
window.pageReady = true;
</script></body></html>)";
}

// A page of another origin that posts as it loads, through the bridge if it
// has one and through WebKit's handler directly; then asks for
// "/frame-done", so the test knows it has tried.
constexpr char kForeign[] = R"(<!doctype html><html><head><title>foreign</title></head><body><script>
try { window.chrome.webview.postMessage({t: 'refused', error: 'from a frame'}); } catch (e) {}
try { window.webkit.messageHandlers.pellora.postMessage(JSON.stringify({t: 'refused', error: 'direct'})); } catch (e) {}
fetch('/frame-done').catch(function () {});
</script></body></html>)";

struct Event {
  std::string event, code, detail;
};

class HelpWindowGtkTest : public pl::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::string error;
    ASSERT_TRUE(webui::test::StartShell(error)) << error;
    std::filesystem::create_directories(Path("data"));
    std::filesystem::create_directories(Path("records"));
    ::chmod(Path("data").c_str(), 0700);
    ::setenv("PELLORA_CONFIG_DIR", Path("data").c_str(), 1);
    ::setenv("PELLORA_FAKE_RECORD_DIR", Path("records").c_str(), 1);

    service_ = std::make_unique<testgate::TestGate>(true, false);
    ASSERT_TRUE(service_->started()) << service_->startError();
    base_ = "http://127.0.0.1:" + std::to_string(service_->port());
    const std::string page = HelpPage(service_->port());
    service_->setRoute("/m?lang=en&app=1&term=1", [page](const testgate::Request&) {
      testgate::Response r;
      r.contentType = "text/html; charset=utf-8";
      r.body = page;
      return r;
    });
    service_->setRoute("/frame", [](const testgate::Request&) {
      testgate::Response r;
      r.contentType = "text/html; charset=utf-8";
      r.body = kForeign;
      return r;
    });
    service_->setRoute(std::string("/box/") + kCode + "/to-page", [this](const testgate::Request&) {
      Value list = Value::Array();
      std::lock_guard lock(mutex_);
      for (const std::string& m : toPage_) list.push(Value::parse(m));
      toPage_.clear();
      return testgate::Response::Json(list);
    });
    service_->setRoute(std::string("/box/") + kCode + "/to-helped", [this](const testgate::Request& request) {
      std::lock_guard lock(mutex_);
      toHelped_.push_back(request.body);
      return testgate::Response::Json(Value::Object());
    });
    service_->setRoute("/whoami", [](const testgate::Request&) { return testgate::Response::Json(Value::Object()); });
  }

  void TearDown() override {
    CloseHelpWindows();
    EXPECT_TRUE(workers_->end(20000));
    Pump([] { return false; }, std::chrono::milliseconds(200));
    service_.reset();
    ::unsetenv("PELLORA_FAKE_RECORD_DIR");
    TempDirTest::TearDown();
  }

  void OpenHelp() {
    OpenHelpWindow(
        HelpRequest{"c1", "Anna", kCode, base_, "en"},
        [this](const std::string& e, const std::string&, const std::string& code, const std::string& detail) {
          events_.push_back({e, code, detail});
        },
        workers_);
  }

  // The title of the help window as GTK shows it.
  static std::string HelpWindowTitle() {
    std::string title;
    GList* list = gtk_window_list_toplevels();
    for (GList* it = list; it; it = it->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
      if (t && std::string(t).rfind("Tessant", 0) == 0) title = t;
    }
    g_list_free(list);
    return title;
  }

  void SignIn();

  bool Requested(const std::string& path) const {
    for (const testgate::Request& r : service_->requests()) {
      if (r.path == path) return true;
    }
    return false;
  }

  void ToPage(const Value& message) {
    std::lock_guard lock(mutex_);
    toPage_.push_back(message.dump());
  }
  std::vector<Value> TakeToHelped() {
    std::lock_guard lock(mutex_);
    std::vector<Value> out;
    for (const std::string& m : toHelped_) out.push_back(Value::parse(m));
    toHelped_.clear();
    return out;
  }

  std::unique_ptr<testgate::TestGate> service_;
  std::string base_;
  std::mutex mutex_;
  std::deque<std::string> toPage_;
  std::deque<std::string> toHelped_;
  std::vector<Event> events_;
  std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();  // the sign-ins run here
};

TEST_F(HelpWindowGtkTest, PageRelaysTheHandOffToTheViewer) {
  OpenHelp();
  ASSERT_TRUE(Pump([&] { return !events_.empty(); }, kWait)) << "the page's \"live\" never arrived";
  EXPECT_EQ(events_[0].event, "live");
  EXPECT_EQ(events_[0].code, "987654321");

  // The helped party starts a screen session through the mailbox.
  stream::help::Agreement helped(stream::help::kHelpedParty);
  Value start = Value::Object();
  start.set("t", "app-start");
  start.set("kind", "app");
  ToPage(start);
  std::string error, check;
  bool agreed = false, closed = false;
  ASSERT_TRUE(Pump([&] {
    for (const Value& m : TakeToHelped()) {
      const std::string t = m.get("t").asString();
      const Value& d = m.get("d");
      if (t == "app-sig" && d.get("k").asString() == "commit") {
        EXPECT_TRUE(helped.onCommit(d, error)) << error;
        EXPECT_TRUE(helped.begin(error)) << error;
        Value sig = Value::Object();
        sig.set("t", "app-sig");
        sig.set("d", helped.pubMessage({"127.0.0.1:40000"}));
        ToPage(sig);
      } else if (t == "app-sig" && d.get("k").asString() == "pub") {
        agreed = helped.onPeerPub(d, error);
        EXPECT_TRUE(agreed) << error;
      } else if (t == "app-live") {
        check = m.get("check").asString();
      } else if (t == "app-closed") {
        closed = true;
      }
    }
    return closed;
  }, kWait));
  ASSERT_TRUE(agreed);
  EXPECT_EQ(check, helped.check());

  // The viewer got the helped party's session.
  std::vector<Value> records;
  for (const auto& e : std::filesystem::directory_iterator(Path("records"))) {
    std::ifstream f(e.path());
    std::stringstream text;
    text << f.rdbuf();
    records.push_back(Value::parse(text.str()));
  }
  ASSERT_EQ(records.size(), 1u);
  stream::LaunchParams params;
  ASSERT_TRUE(stream::LaunchParams::fromJson(records[0].get("stdin").asString(), params, error)) << error;
  EXPECT_EQ(params.connId, helped.connId());
  EXPECT_EQ(params.keys.hostToViewer.key, helped.keys().hostToViewer.key);
  EXPECT_EQ(params.candidates, std::vector<std::string>{"127.0.0.1:40000"});
}

TEST_F(HelpWindowGtkTest, TitleFollowsTheCodeAndOnlyTheMainFrameOfTheServiceIsHeard) {
  OpenHelp();
  ASSERT_TRUE(Pump([&] { return !events_.empty(); }, kWait));
  ASSERT_TRUE(Pump([] { return HelpWindowTitle() == "Tessant \u2014 Anna  \u00B7  987 654 321"; }, kWait))
      << HelpWindowTitle();
  // Once the frame from the other origin has tried, its messages have had
  // time to arrive.
  ASSERT_TRUE(Pump([&] { return Requested("/frame-done"); }, kWait));
  Pump([] { return false; }, std::chrono::milliseconds(1500));
  for (const Event& e : events_) EXPECT_NE(e.event, "refused") << e.detail;
  EXPECT_EQ(events_.size(), 1u);
}

// Signs in through the page of the service at base_ and checks the cookie.
void HelpWindowGtkTest::SignIn() {
  const std::string curl = lx::FindProgram("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed on this machine; the sign-in needs it";
  lxc::keyring::MemoryKeyring keyring;
  lxc::keyring::SetBackend(&keyring);
  account::SetTestOverrides("", "", curl);
  ASSERT_TRUE(keyring.store("account-token", "Account token", "the-token"));
  account::Load();
  Value reply = Value::Object();
  reply.set("ok", true);
  reply.set("session", "session-value");
  reply.set("maxAge", 3600);
  service_->setRoute("/api/master/token-login", [reply](const testgate::Request&) {
    return testgate::Response::Json(reply);
  });

  OpenHelp();
  ASSERT_TRUE(Pump([&] { return !events_.empty(); }, kWait));
  Value signin = Value::Object();
  signin.set("t", "signin");
  ToPage(signin);
  // After "signedin" the page asks the service, which must see the cookie;
  // then it reports what its own script sees, which must not show it.
  bool signedIn = false, reported = false;
  std::string pageCookies;
  ASSERT_TRUE(Pump([&] {
    for (const Value& m : TakeToHelped()) {
      const std::string t = m.get("t").asString();
      EXPECT_NE(t, "nosignin");
      if (t == "signedin") signedIn = true;
      if (t == "cookie") {
        reported = true;
        pageCookies = m.get("text").asString();
      }
    }
    return reported;
  }, kWait));
  EXPECT_TRUE(signedIn);
  EXPECT_EQ(pageCookies.find("ts_s"), std::string::npos) << pageCookies;
  std::string sent;
  for (const testgate::Request& r : service_->requests()) {
    if (r.path == "/whoami") sent = r.header("Cookie");
  }
  EXPECT_NE(sent.find("ts_s=session-value"), std::string::npos) << sent;
  account::SetTestOverrides("", "", "");
  lxc::keyring::SetBackend(nullptr);
}

TEST_F(HelpWindowGtkTest, SignInSetsAnHttpOnlyCookieTheServiceReceives) { SignIn(); }

// The cookie's domain for a service on an IPv6 address is the bare address,
// which the web view matches against the page's host.
TEST_F(HelpWindowGtkTest, SignInOverIpv6) {
  if (!service_->hasIpv6()) GTEST_SKIP() << "::1 cannot be bound on this machine";
  base_ = "http://[::1]:" + std::to_string(service_->port());
  SignIn();
}

}  // namespace
}  // namespace pl::clientui
