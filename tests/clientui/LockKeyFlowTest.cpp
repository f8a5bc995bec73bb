// The entry lock's key requests ("lock.bindKey", "lock.unlockKey",
// "lock.cancel") on the headless shell, through the real FIDO2 binding over
// the software FIDO2 library; the key's PIN is asked through the program's
// prompt dialog, which the test answers or closes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lxc/AppLock.h"
#include "lxc/Fido2Authenticator.h"
#include "tests/clientui/KeyringAppTest.h"
#include "tests/lxc/SoftFido2Harness.h"

namespace pl::clientui {
namespace {

using pl::json::Value;
using pl::lxc::AppLock;
using pl::lxc::MasterKey;
using test::fake::FakeWindow;
namespace fake = test::fake;

class LockKeyFlowTest : public test::LockTest {
 protected:
  static Value Label(const std::string& label) { return P("label", label); }
  // Sends the request and runs the main queue until it is answered; each
  // PIN prompt on the way gets the next of `pins` (null: the user closes it).
  Value Run(FakeWindow* window, const std::string& m, const Value& p = nullptr, std::vector<const char*> pins = {}) {
    const int64_t id = Send(window, m, p);
    const auto answered = [&] { return !Answer(window, id).isNull(); };
    for (const char* pin : pins) {
      fake::RunUntil([&] { return answered() || Dialog("prompt") != nullptr; }, std::chrono::seconds(40));
      FakeWindow* prompt = Dialog("prompt");
      if (prompt == nullptr) break;
      if (pin != nullptr) {
        Value close = Value::Object();
        close.set("result", pin);
        Send(prompt, "dialog.close", close);
      } else {
        EXPECT_TRUE(prompt->userClose());
      }
      fake::Drain();
    }
    fake::RunUntil(answered, std::chrono::seconds(40));
    const Value answer = Answer(window, id);
    return answer.has("r") ? answer.get("r") : answer;
  }
  static std::string Reply(bool ok, bool cancelled, bool rejected, const std::string& message) {
    Value r = Value::Object();
    r.set("ok", ok);
    r.set("cancelled", cancelled);
    r.set("rejected", rejected);
    r.set("damaged", false);
    r.set("message", message);
    return r.dump();
  }

  softfido2::Env fido_;
};

#ifndef PL_TEST_OLD_LIBRARY

TEST_F(LockKeyFlowTest, BindThenUnlockConfirmsOnlyAfterTheUnlock) {
  fido_.write("device = key0\npin = 1234\n");
  ASSERT_EQ(Start(), -1);
  FakeWindow* main = Main();
  EXPECT_EQ(Run(main, "lock.bindKey", Label("blue key"), {"1234"}).dump(), Reply(true, false, false, ""));
  EXPECT_EQ(app_->confirmedUntil(), 0);
  EXPECT_FALSE(MasterKey::present());
  const Value state = Run(main, "lock.state", nullptr);
  EXPECT_EQ(state.get("method").asString(), "key");
  EXPECT_EQ(state.get("keyLabel").asString(), "blue key");
  // Binding confirmed nothing: changing the lock again needs an unlock.
  EXPECT_EQ(Run(main, "lock.remove", nullptr).get("e").asString(), "confirm the lock first");

  EXPECT_EQ(Run(main, "lock.unlockKey", nullptr, {"1234"}).dump(), Reply(true, false, false, ""));
  EXPECT_EQ(app_->confirmedUntil(), now_ + 120);
  now_ += 120;
  EXPECT_TRUE(app_->lockConfirmed());
  now_ += 1;
  EXPECT_FALSE(app_->lockConfirmed());
  EXPECT_EQ(Run(main, "lock.bindKey", Label("again"), {"1234"}).get("e").asString(), "confirm the lock first");
}

TEST_F(LockKeyFlowTest, AKeyLockOpensTheProgramFromTheLockDialog) {
  fido_.write("device = key0\nuv = 1\n");
  std::string error;
  {
    pl::lxc::Fido2Authenticator key(nullptr, nullptr, nullptr, nullptr);
    pl::lxc::FidoError fidoError;
    ASSERT_TRUE(AppLock(dir_).bindKey(key, "green", {}, fidoError, &error)) << error;
  }
  ASSERT_EQ(Start(), -1);
  FakeWindow* lock = Dialog("lock");
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(app_->entryOpen());
  EXPECT_EQ(Run(lock, "lock.unlockKey", nullptr).dump(), Reply(true, false, false, ""));
  EXPECT_TRUE(app_->entryOpen());
  Value p = Value::Object();
  p.set("result", Value::parse(R"({"unlocked":true})"));
  Send(lock, "dialog.close", p);
  fake::Drain();
  EXPECT_NE(Main(), nullptr);
}

TEST_F(LockKeyFlowTest, AClosedPinPromptIsACancel) {
  fido_.write("device = key0\npin = 1234\n");
  ASSERT_EQ(Start(), -1);
  FakeWindow* main = Main();
  ASSERT_TRUE(Run(main, "lock.bindKey", Label("blue key"), {"1234"}).get("ok").asBool(false));
  const Value r = Run(main, "lock.unlockKey", nullptr, {nullptr});
  EXPECT_FALSE(r.get("ok").asBool(true));
  EXPECT_TRUE(r.get("cancelled").asBool(false)) << r.dump();
  EXPECT_FALSE(r.get("rejected").asBool(true));
  EXPECT_FALSE(r.get("message").asString().empty());
  EXPECT_EQ(app_->confirmedUntil(), 0);
}

TEST_F(LockKeyFlowTest, AKeyWithoutTheCredentialIsRejected) {
  fido_.write("device = key0\nuv = 1\n");
  ASSERT_EQ(Start(), -1);
  FakeWindow* main = Main();
  ASSERT_TRUE(Run(main, "lock.bindKey", Label("blue key")).get("ok").asBool(false));
  fido_.write("device = key1\nuv = 1\n");
  const Value r = Run(main, "lock.unlockKey", nullptr);
  EXPECT_FALSE(r.get("ok").asBool(true));
  EXPECT_FALSE(r.get("cancelled").asBool(true));
  EXPECT_TRUE(r.get("rejected").asBool(false));
  EXPECT_EQ(r.get("message").asString().rfind(
                "This key holds no enrollment for this machine. Use the key you enrolled, or enroll this one.", 0),
            0u)
      << r.dump();
  EXPECT_EQ(app_->confirmedUntil(), 0);
}

TEST_F(LockKeyFlowTest, CancelEndsAKeyWaitingForItsTouch) {
  fido_.write("device = key0\nuv = 1\ntouch = never\n");
  ASSERT_EQ(Start(), -1);
  FakeWindow* main = Main();
  // Loads the key library, which the test then watches.
  ASSERT_TRUE(pl::lxc::Fido2Authenticator::Available(nullptr));
  const int64_t id = Send(main, "lock.bindKey", Label("blue key"));
  ASSERT_EQ(softfido2::WaitWaiting(40000), 1);
  ASSERT_TRUE(Run(main, "lock.cancel").isNull());
  fake::RunUntil([&] { return !Answer(main, id).isNull(); }, std::chrono::seconds(40));
  const Value r = Answer(main, id).get("r");
  EXPECT_FALSE(r.get("ok").asBool(true));
  EXPECT_TRUE(r.get("cancelled").asBool(false)) << r.dump();
  EXPECT_FALSE(r.get("rejected").asBool(true));
  EXPECT_EQ(AppLock::forClient().info().kind, AppLock::kNone);
  const std::vector<std::string> made = fido_.calls("fido_dev_make_cred");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NE(made[0].find("-> 45"), std::string::npos) << made[0];
}

TEST_F(LockKeyFlowTest, ClosingTheWindowEndsTheKeyWaitItStarted) {
  // The key holds the request until the test lets it go, so the window is
  // closed while the key call runs, however late its worker started.
  fido_.write("device = key0\nuv = 1\ntouch = never\nhold = 1\n");
  // Loads the library, whose controls the test then reaches.
  ASSERT_TRUE(pl::lxc::Fido2Authenticator::Available(nullptr));
  ASSERT_EQ(Start(), -1);
  FakeWindow* main = Main();
  Value open = Value::Object();
  open.set("page", "lock-change");
  open.set("args", Value::parse(R"({"action":"key"})"));
  Send(main, "dialog.open", open);
  fake::Drain();
  FakeWindow* change = Dialog("lock-change");
  ASSERT_NE(change, nullptr);
  Send(change, "lock.bindKey", Label("blue key"));
  ASSERT_EQ(softfido2::WaitHeld(40000), 1);
  // The user closes the window; its page sends nothing more.
  ASSERT_TRUE(change->userClose());
  fake::Drain();
  EXPECT_TRUE(softfido2::Release());
  // The binding ends cancelled at once, not when the key gives up: the
  // next change of the lock, which waits for it, goes through.
  EXPECT_TRUE(Run(main, "lock.setPassword", P("password", "pw 12345")).get("ok").asBool(false));
  const std::vector<std::string> made = fido_.calls("fido_dev_make_cred");
  EXPECT_FALSE(made.empty());
  for (const std::string& call : made) EXPECT_NE(call.find("-> 45"), std::string::npos) << call;
  EXPECT_EQ(AppLock::forClient().info().kind, AppLock::kPassword);
}

// The threads of this process now.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Two saved sessions with plain passwords; the user binds a key, which waits
// for its touch holding the lock's change, sends a request that waits behind
// it, and quits.
class QuitDuringAKeyBindingTest : public LockKeyFlowTest {
 protected:
  static constexpr std::pair<const char*, const char*> kSecrets[] = {{"s1", "first secret"},
                                                                      {"s2", "second secret"}};

  void QuitWith(const std::string& queued, const Value& params) {
    fido_.write("device = key0\nuv = 1\ntouch = never\nhold = 1\n");
    Write("sessions.json", R"({"sessions":[{"id":"s1","host":"h1"},{"id":"s2","host":"h2"}]})");
    for (const auto& [account, plain] : kSecrets) ASSERT_TRUE(pl::lxc::keyring::raw::Store(account, account, plain));
    // ThreadSanitizer starts a thread of its own with the first new thread.
    std::thread([] {}).join();
    const size_t threadsBefore = ThreadCount();
    ASSERT_EQ(Start(), -1);
    FakeWindow* main = Main();
    // Loads the key library, which the test then watches.
    ASSERT_TRUE(Run(main, "lock.state").get("fidoAvailable").asBool(false));
    Send(main, "lock.bindKey", Label("blue key"));
    ASSERT_EQ(softfido2::WaitHeld(40000), 1);
    ASSERT_TRUE(softfido2::Release());
    Send(main, queued, params);
    // The user quits; the program ends as Run ends it.
    Send(main, "app.quit");
    fake::Drain();
    ASSERT_TRUE(fake::QuitDone());
    app_.reset();

    // Nothing the App started runs on.
    EXPECT_EQ(ThreadCount(), threadsBefore);
    // The key wait was cancelled, not given up on.
    const std::vector<std::string> calls = fido_.calls("fido_dev_make_cred");
    ASSERT_FALSE(calls.empty());
    for (const std::string& call : calls) EXPECT_NE(call.find("-> 45"), std::string::npos) << call;
    // The binding left no lock.
    const AppLock::Info info = AppLock::forClient().info();
    EXPECT_EQ(info.kind, AppLock::kNone);
    EXPECT_FALSE(info.damaged);
  }

  static std::string Stored(const char* account) {
    pl::SecretString secret;
    EXPECT_TRUE(pl::lxc::keyring::Lookup(account, secret)) << account;
    return std::string(secret.view());
  }
};

TEST_F(QuitDuringAKeyBindingTest, ALockChangeQueuedBehindItDoesNotBegin) {
  QuitWith("lock.setPassword", P("password", "pw 12345"));
  EXPECT_FALSE(MasterKey::present());
  for (const auto& [account, plain] : kSecrets) {
    EXPECT_EQ(Stored(account), plain);
    // Still plain, as before: no reseal ran.
    std::string raw;
    ASSERT_TRUE(pl::lxc::keyring::raw::Lookup(account, raw));
    EXPECT_EQ(raw, plain) << account;
  }
}

TEST_F(QuitDuringAKeyBindingTest, ASecondBindingQueuedBehindItDoesNotAskTheKey) {
  QuitWith("lock.bindKey", Label("second key"));
  EXPECT_EQ(fido_.calls("fido_dev_make_cred").size(), 1u);
}

TEST_F(QuitDuringAKeyBindingTest, ASessionPasswordSavedBehindItIsStored) {
  Value save = Value::Object();
  save.set("session", Value::parse(R"({"id":"s1","host":"h1","label":"first"})"));
  save.set("password", "new first secret");
  QuitWith("session.save", save);
  EXPECT_EQ(Stored("s1"), "new first secret");
  EXPECT_EQ(Stored("s2"), "second secret");
}

#else

TEST_F(LockKeyFlowTest, AnUnusableLibraryIsReportedAsMissing) {
  ASSERT_EQ(Start(), -1);
  FakeWindow* main = Main();
  EXPECT_FALSE(Run(main, "lock.state", nullptr).get("fidoAvailable").asBool(true));
  const Value r = Run(main, "lock.bindKey", Label("blue key"));
  EXPECT_FALSE(r.get("ok").asBool(true));
  EXPECT_FALSE(r.get("cancelled").asBool(true));
  EXPECT_FALSE(r.get("rejected").asBool(true));
  EXPECT_EQ(r.get("message").asString().rfind("libfido2 is not installed", 0), 0u) << r.dump();
  EXPECT_EQ(AppLock::forClient().info().kind, AppLock::kNone);
}

#endif

}  // namespace
}  // namespace pl::clientui
