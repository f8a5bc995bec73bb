// A password typed into the client's own prompt page, in the real GTK shell,
// on its whole way to FreeRDP's standard input: no heap block freed on the
// way (the page's message, its parsing, the dialog's answer handed to the
// waiting flow, the keyring lookup, the launch) still holds it.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "clientui/App.h"
#include "clientui/ConnectFlow.h"
#include "foundation/Json.h"
#include "lxc/Keyring.h"
#include "lxc/MasterKey.h"
#include "lxc/MemoryKeyring.h"
#include "lxc/RdpLaunch.h"
#include "lxc/SessionStore.h"
#include "tests/clientui/ClientTestUtil.h"
#include "tests/support/FreedMemoryWatch.h"
#include "tests/support/fakefreerdp/FakeFreeRdpHarness.h"
#include "tests/webui/gtk/Page.h"
#include "webui/Shell.h"

namespace pl::clientui {
namespace {

using webui::test::Pump;
using webui::test::RunScript;
using webui::test::WaitFor;

// The script that types `text` into the prompt and presses its button,
// spelled as character codes: the script's own text never holds the
// password, so only the page's message can bring it into this process.
std::string TypeAndSubmit(const std::string& text) {
  std::string codes;
  for (const unsigned char c : text) codes += (codes.empty() ? "" : ",") + std::to_string(c);
  return "document.getElementById('prompt-value').value = String.fromCharCode(" + codes + ");"
         "setTimeout(() => document.querySelector('button.primary').click(), 20);"
         "return true;";
}

class SecretTrailGtkTest : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    lxc::keyring::SetBackend(&keyring_);
    lxc::MasterKey::set({});
    ASSERT_TRUE(freeRdp_.ready()) << "PL_TEST_FAKE_FREERDP must name the stand-in FreeRDP";
    lxc::SetFreeRdpFallbacksForTesting({});
    const std::string program = freeRdp_.install(
        "xfreerdp", "version=3.5.0\nout=" + freeRdp_.recordPath() + "\nexit=0\nrelease=" + releasePath() + "\n");
    ::setenv("PELLORA_FREERDP", program.c_str(), 1);
    std::string error;
    ASSERT_TRUE(webui::test::StartShell(error)) << error;
    webui::SetAppDirectory(PL_SOURCE_PAGES);
    app_ = std::make_unique<App>();
  }
  void TearDown() override {
    app_.reset();
    ::unsetenv("PELLORA_FREERDP");
    lxc::ResetFreeRdpFallbacksForTesting();
    lxc::keyring::SetBackend(nullptr);
    DataDirTest::TearDown();
  }
  std::string releasePath() const { return freeRdp_.dir() + "/release"; }

  lxc::keyring::MemoryKeyring keyring_;
  pl::test::FakeFreeRdpDir freeRdp_;
  std::unique_ptr<App> app_;
};

TEST_F(SecretTrailGtkTest, APasswordTypedAtThePromptLeavesNoCopyInFreedMemory) {
  // Long enough to live outside a string's own small buffer, and one that
  // no page, log line or library text holds by chance.
  const std::string password = "Trail-marker pw 4711";
  lxc::Session s;
  s.label = "Office";
  s.host = "127.0.0.1";
  s.username = "alice";
  s.fidoRequired = false;  // no gate: the password is the only secret on the way
  std::string error;
  ASSERT_TRUE(app_->sessionStore()->load(error)) << error;
  const std::string id = app_->sessionStore()->add(s, error);
  ASSERT_FALSE(id.empty()) << error;

  // What FreeRDP should read, worked out before the watch starts.
  const std::string expected = pl::test::Sha256Hex(password + "\n");
  pl::test::StartFreedWatch(password);
  // No saved password: the flow asks for one in the prompt page.
  app_->connect(id, false);
  ASSERT_TRUE(Pump([&] { return app_->modalStack().size() == 1; }));
  webui::Window* prompt = app_->modalStack().back();
  const uint64_t promptId = prompt->id();
  ASSERT_TRUE(WaitFor(*prompt, "document.getElementById('prompt-value') !== null"));
  std::string json;
  ASSERT_TRUE(RunScript(*prompt, TypeAndSubmit(password), json)) << json;
  ASSERT_TRUE(Pump([&] { return app_->findWindow(promptId) == nullptr; }));
  // The flow has told its outcome, and FreeRDP got the password.
  ASSERT_TRUE(Pump([&] { return app_->connectingIds().empty(); }));
  pl::test::FakeRecord record;
  ASSERT_TRUE(pl::test::FakeFreeRdpDir::read(freeRdp_.recordPath(), record));
  EXPECT_EQ(record.stdinSha256, expected);
  // FreeRDP ends; its exit is told on the main thread.
  const uint64_t tiles = app_->tileChanges(id);
  std::ofstream(releasePath()) << "go\n";
  ASSERT_TRUE(Pump([&] { return app_->tileChanges(id) > tiles; }));
  EXPECT_EQ(pl::test::StopFreedWatch(), 0) << "freed heap blocks held the typed password";
}

}  // namespace
}  // namespace pl::clientui
