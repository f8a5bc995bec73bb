// Quitting the client on the real GTK shell while a connect waits on a gate
// that takes the connection and never answers: every window is off the
// screen before the application's end, which returns at once, leaves no
// thread running and logs none left behind.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clientui/App.h"
#include "foundation/Clock.h"
#include "foundation/UniqueFd.h"
#include "lxc/Keyring.h"
#include "lxc/MemoryKeyring.h"
#include "lxc/SessionStore.h"
#include "tests/clientui/ClientTestUtil.h"
#include "tests/support/fakefreerdp/FakeFreeRdpHarness.h"
#include "tests/webui/gtk/Page.h"
#include "webui/Shell.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <gdk/gdkx.h>

#include "tests/webui/gtk/XServer.h"

namespace pl::clientui {
namespace {

using json::Value;

// A gate on loopback that takes every connection and never says a word:
// the kernel completes the TCP handshakes into the listen queue, which is
// never accepted from.
class SilentGate {
 public:
  SilentGate() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(fd_.get(), 16) == 0 && ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }
  // Whether a connection waits in the queue.
  bool reached() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The ids of the process's threads that carry the program's own name: the
// main thread and every thread the program started itself. GLib and WebKit
// name theirs, and start and end them as they please.
std::set<std::string> OwnThreads() {
  const std::string own = ReadLine("/proc/self/comm");
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    if (ReadLine(task.path().string() + "/comm") == own) ids.insert(task.path().filename().string());
  return ids;
}

class AppQuitGtkTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    ASSERT_NE(gate_.port(), 0);
    ASSERT_TRUE(freeRdp_.ready()) << "PL_TEST_FAKE_FREERDP must name the stand-in FreeRDP";
    ::setenv("PELLORA_FREERDP", freeRdp_.install("xfreerdp", "version=3.5.0\n").c_str(), 1);
    pl::lxc::keyring::SetBackend(&keyring_);
  }
  void TearDown() override {
    app_.reset();
    pl::lxc::keyring::SetBackend(nullptr);
    ::unsetenv("PELLORA_FREERDP");
    DataDirTest::TearDown();
  }

  // Posts a request from the page, as its own script would.
  static void PagePost(webui::Window& window, const std::string& message) {
    std::string json;
    ASSERT_TRUE(webui::test::RunScript(window, "window.chrome.webview.postMessage(" + message + "); return true;",
                                       json))
        << json << " posting " << message;
  }

  SilentGate gate_;
  pl::test::FakeFreeRdpDir freeRdp_;
  pl::lxc::keyring::MemoryKeyring keyring_;
  std::unique_ptr<App> app_ = std::make_unique<App>();
};

TEST_F(AppQuitGtkTest, QuitWhileAConnectWaitsOnASilentGateEndsAtOnce) {
  char arg0[] = "pellora";
  char* argv[] = {arg0, nullptr};
  ASSERT_EQ(app_->start(1, argv), -1);
  webui::Window* main = app_->mainWindow();
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(webui::test::WaitFor(*main, "location.protocol === 'pellora:' && document.readyState === 'complete'"));

  pl::lxc::Session s;
  s.label = "Office";
  s.host = "127.0.0.1";
  s.username = "alice";
  s.fidoRequired = true;
  s.gateHost = "127.0.0.1";
  s.gatePort = gate_.port();
  s.gateThumbprint = std::string(64, 'A');
  std::string error;
  const std::string id = app_->sessionStore()->add(s, error);
  ASSERT_FALSE(id.empty()) << error;
  ASSERT_TRUE(pl::lxc::keyring::Store(id, "Office", std::string_view("p@ss")));
  const std::string sessions = Read("sessions.json");

  const std::set<std::string> threadsBefore = OwnThreads();
  PagePost(*main, R"({id: 901, m: 'session.connect', p: {id: ')" + id + R"('}})");
  ASSERT_TRUE(webui::test::Pump([this] { return gate_.reached(); }));
  // The flow now waits for the gate's answer, which would take its 30 s.
  webui::test::PumpFor(std::chrono::milliseconds(1000));

  const ::Window mainNative = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(main->native())));
  PagePost(*main, "{id: 902, m: 'app.quit'}");
  // Bounded: a quit that never comes ends the loop here and fails below.
  bool quitInTime = true;
  const guint guard = g_timeout_add_seconds(60, [](gpointer late) -> gboolean {
    *static_cast<bool*>(late) = false;
    webui::Quit();
    return G_SOURCE_REMOVE;
  }, &quitInTime);
  webui::Run();
  ASSERT_TRUE(quitInTime);
  g_source_remove(guard);

  // Before the application ends: every window of the program is hidden and
  // off the screen.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next)
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(item->data)));
  g_list_free(toplevels);
  EXPECT_FALSE(main->visible());
  EXPECT_TRUE(webui::test::ServerUnmapped(mainNative));

  testing::internal::CaptureStderr();
  const int64_t start = NowMs();
  app_.reset();
  const int64_t endMs = ElapsedMs(start);
  const std::string log = testing::internal::GetCapturedStderr();
  // Against the gate's 30 s: a bound that load on the machine cannot reach.
  EXPECT_LT(endMs, 10000) << log;
  EXPECT_EQ(log.find("left behind"), std::string::npos) << log;
  for (const std::string& thread : OwnThreads()) EXPECT_EQ(threadsBefore.count(thread), 1u) << "thread " << thread << " left";
  // The cancelled flow wrote nothing.
  EXPECT_EQ(Read("sessions.json"), sessions);
}

}  // namespace
}  // namespace pl::clientui
