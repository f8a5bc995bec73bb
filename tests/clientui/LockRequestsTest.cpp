// The entry-lock requests of the pages on the headless shell, with the real
// entry lock in a temporary data directory and an in-memory keyring.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "clientui/LockWork.h"
#include "lxc/AppLock.h"
#include "lxc/Fido2Authenticator.h"
#include "tests/clientui/KeyringAppTest.h"

namespace pl::clientui {
namespace {

using pl::json::Value;
using pl::lxc::AppLock;
using pl::lxc::MasterKey;
using test::fake::FakeWindow;
namespace fake = test::fake;

// The password of every lock these tests set; it is longer than the minimum length of 4 that
// "lock.state" reports, so "lock.setPassword" takes it.
constexpr char kPassword[] = "correct horse";

class LockRequestsTest : public test::LockTest {
 protected:
  // A password lock set before the program starts, with few rounds so that
  // each check is quick; the master key is not left in memory.
  void SetPasswordLock() {
    std::vector<uint8_t> key;
    std::string error;
    AppLock::Options options;
    options.iterations = 1000;
    // The lock file is written into dir_ before Start, so the program opens behind the "lock"
    // dialog instead of the main window; the derived key is not kept.
    ASSERT_TRUE(AppLock(dir_, options).setPassword(kPassword, {}, key, &error)) << error;
    MasterKey::set({});
  }

  // The answer's result, or the failure text as {"e": text}.
  Value Result(FakeWindow* window, const std::string& m, const Value& p = nullptr) {
    // Call gives the whole answer: the result under "r" on success, the failure text under "e"
    // otherwise.
    const Value answer = Call(window, m, p);
    return answer.has("r") ? answer.get("r") : answer;
  }
  std::string Failure(FakeWindow* window, const std::string& m, const Value& p = nullptr) {
    // Empty when the answer carries no "e", so a request that succeeds compares unequal to any
    // failure text.
    return Call(window, m, p).get("e").asString("");
  }
};

TEST_F(LockRequestsTest, StateWithoutALock) {
  ASSERT_EQ(Start(), -1);
  const Value r = Result(Main(), "lock.state");
  // Compares the member names in order, so an added, dropped or reordered member of the state
  // fails here.
  EXPECT_EQ(r.keys, (std::vector<std::string>{"method", "damaged", "keyLabel", "wait", "consolesOpen",
                                               "fidoAvailable", "platformAuthenticator", "minPasswordLength"}));
  EXPECT_EQ(r.get("method").asString(), "none");
  EXPECT_FALSE(r.get("damaged").asBool(true));
  EXPECT_EQ(r.get("keyLabel").asString("x"), "");
  EXPECT_EQ(r.get("wait").asInt64(-1), 0);
  EXPECT_FALSE(r.get("consolesOpen").asBool(true));
  // Compared with what the library check itself says, so the test holds whether or not a FIDO2
  // library can be loaded.
  EXPECT_EQ(r.get("fidoAvailable").asBool(false), pl::lxc::Fido2Authenticator::Available(nullptr));
  EXPECT_FALSE(r.get("platformAuthenticator").asBool(true));
  EXPECT_EQ(r.get("minPasswordLength").asInt64(0), 4);
}

TEST_F(LockRequestsTest, WithoutALockSetPasswordNeedsNoUnlock) {
  ASSERT_EQ(Start(), -1);
  FakeWindow* main = Main();
  // With no lock set, the lock counts as confirmed from the start, which is why the first password
  // needs no unlock.
  ASSERT_TRUE(app_->lockConfirmed());
  // "abc" has 3 characters, one short of the minimum of 4, so nothing is written and no master key
  // appears.
  EXPECT_EQ(Result(main, "lock.setPassword", P("password", "abc")).dump(),
            R"({"ok":false,"error":"the password is too short"})");
  EXPECT_FALSE(MasterKey::present());
  EXPECT_EQ(Result(main, "lock.setPassword", P("password", kPassword)).dump(), R"({"ok":true,"error":""})");
  EXPECT_TRUE(MasterKey::present());
  EXPECT_TRUE(AppLock::forClient().keyMatches(MasterKey::get()));
  EXPECT_EQ(Result(main, "lock.state").get("method").asString(), "password");
  // Now a lock is set and no unlock of this run confirmed it.
  EXPECT_EQ(Failure(main, "lock.remove"), "confirm the lock first");
  EXPECT_EQ(Failure(main, "lock.setPassword", P("password", "another one")), "confirm the lock first");
  EXPECT_EQ(Failure(main, "lock.bindKey", P("label", "key")), "confirm the lock first");
}

TEST_F(LockRequestsTest, UnlockWithoutAPasswordLockAnswersNotSet) {
  ASSERT_EQ(Start(), -1);
  // Without a password lock the unlock is not tried at all: it answers "notSet" and confirms
  // nothing, leaving confirmedUntil at 0.
  EXPECT_EQ(Result(Main(), "lock.unlock", P("password", kPassword)).dump(),
            R"({"result":"notSet","wait":0,"locked":false})");
  EXPECT_EQ(app_->confirmedUntil(), 0);
}

TEST_F(LockRequestsTest, ConfirmationLastsOneHundredTwentySecondsAfterAnUnlock) {
  SetPasswordLock();
  ASSERT_EQ(Start(), -1);
  FakeWindow* lock = Dialog("lock");
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(app_->entryOpen());
  EXPECT_EQ(Failure(lock, "lock.remove"), "confirm the lock first");

  EXPECT_EQ(Result(lock, "lock.unlock", P("password", "wrong")).dump(),
            R"({"result":"wrong","wait":0,"locked":false})");
  EXPECT_FALSE(app_->entryOpen());
  EXPECT_FALSE(MasterKey::present());

  EXPECT_EQ(Result(lock, "lock.unlock", P("password", kPassword)).dump(),
            R"({"result":"ok","wait":0,"locked":false})");
  EXPECT_TRUE(app_->entryOpen());
  // The confirmation ends 120 s after the unlock on the test clock; with now_ at T it lasts until
  // T + 120.
  EXPECT_EQ(app_->confirmedUntil(), now_ + 120);
  EXPECT_TRUE(AppLock::forClient().keyMatches(MasterKey::get()));

  // One second past the end (T + 121) the lock is no longer confirmed, and changes fail again
  // until the next unlock.
  now_ += 121;
  EXPECT_FALSE(app_->lockConfirmed());
  EXPECT_EQ(Failure(lock, "lock.remove"), "confirm the lock first");
  EXPECT_EQ(Result(lock, "lock.state").get("method").asString(), "password");

  ASSERT_EQ(Result(lock, "lock.unlock", P("password", kPassword)).get("result").asString(), "ok");
  // Exactly at the end (T + 120) the lock still counts as confirmed, so the removal goes through;
  // removing the lock also drops the master key from memory.
  now_ += 120;
  EXPECT_EQ(Result(lock, "lock.remove").dump(), R"({"ok":true,"error":""})");
  EXPECT_EQ(AppLock::forClient().info().kind, AppLock::kNone);
  EXPECT_FALSE(MasterKey::present());

  // The page's word follows the program's own record: the main window opens.
  Value p = Value::Object();
  p.set("result", Value::parse(R"({"unlocked":true})"));
  Send(lock, "dialog.close", p);
  fake::Drain();
  EXPECT_NE(Main(), nullptr);
}

TEST_F(LockRequestsTest, FiveWrongPasswordsMakeTheNextAttemptWait) {
  SetPasswordLock();
  ASSERT_EQ(Start(), -1);
  FakeWindow* lock = Dialog("lock");
  ASSERT_NE(lock, nullptr);
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    const Value r = Result(lock, "lock.unlock", P("password", "wrong " + std::to_string(i)));
    EXPECT_EQ(r.get("result").asString(), "wrong");
    // The first four wrong passwords answer wait 0; the fifth answers wait 30.
    EXPECT_EQ(r.get("wait").asInt64(-1), i < 5 ? 0 : 30);
  }
  // Even the right password waits now, and nothing opens.
  const Value r = Result(lock, "lock.unlock", P("password", kPassword));
  EXPECT_EQ(r.get("result").asString(), "wait");
  EXPECT_GT(r.get("wait").asInt64(0), 0);
  EXPECT_LE(r.get("wait").asInt64(0), 30);
  EXPECT_GT(Result(lock, "lock.state").get("wait").asInt64(0), 0);
  EXPECT_FALSE(app_->entryOpen());
  EXPECT_FALSE(MasterKey::present());
  EXPECT_EQ(app_->confirmedUntil(), 0);
}

TEST_F(LockRequestsTest, ResetWipesTheSecretsAndOpensTheProgram) {
  SetPasswordLock();
  Write("sessions.json", R"({"sessions":[{"id":"s1","label":"One"}]})");
  ASSERT_TRUE(pl::lxc::keyring::raw::Store("s1", "One", "sealed or not"));
  ASSERT_EQ(Start(), -1);
  FakeWindow* lock = Dialog("lock");
  ASSERT_NE(lock, nullptr);
  // With the keyring reachable, the reset wipes the session's entry, so keyringLeft is false; with
  // no lock left, the entry opens and counts as confirmed.
  EXPECT_EQ(Result(lock, "lock.reset").dump(), R"({"ok":true,"keyringLeft":false,"error":""})");
  EXPECT_TRUE(app_->entryOpen());
  EXPECT_FALSE(std::filesystem::exists(Path("applock.json")));
  std::string data;
  EXPECT_FALSE(pl::lxc::keyring::raw::Lookup("s1", data));
  EXPECT_TRUE(app_->lockConfirmed());
}

TEST_F(LockRequestsTest, ResetOfADamagedLockWithTheKeyringAway) {
  Write("applock.json", "not a lock");
  Write("sessions.json", R"({"sessions":[{"id":"s1","label":"One"}]})");
  ASSERT_TRUE(pl::lxc::keyring::raw::Store("s1", "One", "plain"));
  // The keyring cannot be reached, so the reset still removes the damaged file and opens the
  // entry, but reports keyringLeft as true.
  keyring_.setReachable(false);
  ASSERT_EQ(Start(), -1);
  FakeWindow* lock = Dialog("lock");
  ASSERT_NE(lock, nullptr);
  // A damaged file needs an unlock of this run before any change.
  EXPECT_EQ(Failure(lock, "lock.setPassword", P("password", kPassword)), "confirm the lock first");
  const Value r = Result(lock, "lock.reset");
  EXPECT_TRUE(r.get("ok").asBool(false)) << r.dump();
  EXPECT_TRUE(r.get("keyringLeft").asBool(false));
  EXPECT_FALSE(std::filesystem::exists(Path("applock.json")));
  EXPECT_TRUE(app_->entryOpen());
}

TEST_F(LockRequestsTest, CancelWithoutAKeyOperationAnswersNull) {
  ASSERT_EQ(Start(), -1);
  EXPECT_TRUE(Call(Main(), "lock.cancel").get("r").isNull());
}

// While the lock dialog is up, requests outside "lock." fail with the same text, and "lock.state"
// is still answered.
TEST_F(LockRequestsTest, WhileLockedOnlyLockRequestsAreServed) {
  SetPasswordLock();
  ASSERT_EQ(Start(), -1);
  FakeWindow* lock = Dialog("lock");
  ASSERT_NE(lock, nullptr);
  for (const char* m : {"help.list", "help.get", "help.save", "help.delete", "help.move", "update.check"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(Failure(lock, m), "the entry lock is not open");
  }
  EXPECT_EQ(Result(lock, "lock.state").get("method").asString(), "password");
}

// Holds the lock's mutex on a thread of its own until the App's end has
// fired, as an operation under way would: a request sent meanwhile is still
// waiting for the mutex when the end comes.
class HeldUntilTheEnd {
 public:
  explicit HeldUntilTheEnd(Workers& workers) {
    // The holder takes the lock's mutex first and keeps it until release, waiting on changed_,
    // which lets go of mutex_ meanwhile.
    holder_ = std::thread([this] {
      pl::MutexLock hold(LockWorkMutex());
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    });
    std::unique_lock<std::mutex> lock(mutex_);
    // The constructor returns only once the holder owns the mutex, so any request sent after it
    // must queue behind the holder.
    changed_.wait(lock, [this] { return held_; });
    // mutex_ is let go before the end's callback is registered, since release takes it.
    lock.unlock();
    // The end fires its signal before it runs the releases.
    workers.onEnd([this] { release(); });
  }
  ~HeldUntilTheEnd() {
    // Lets the holder go even if the end never fired; a second release only sets the flag again,
    // so the call after the end's does no harm.
    release();
    holder_.join();
  }
  HeldUntilTheEnd(const HeldUntilTheEnd&) = delete;
  HeldUntilTheEnd& operator=(const HeldUntilTheEnd&) = delete;

 private:
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // held_ becomes true once the holder owns the lock's mutex; released_ lets the holder go and
  // end.
  bool held_ = false;
  bool released_ = false;
  std::thread holder_;
};

// One row of the quit test; name also becomes the suffix of the test's name.
struct QueuedLockOperation {
  const char* name;
  bool passwordLock;  // set before the start
  bool unlockFirst;   // the user opens it in this run first
  const char* method;
  const char* password;  // its "password" parameter, if any
};

class LockOperationAtTheQuitTest : public LockRequestsTest,
                                   public testing::WithParamInterface<QueuedLockOperation> {};

// A lock operation that waits for the lock's mutex when the user quits does
// not begin: nothing derived, counted, written, resealed or wiped.
TEST_P(LockOperationAtTheQuitTest, DoesNotBegin) {
  const QueuedLockOperation& row = GetParam();
  Write("sessions.json", R"({"sessions":[{"id":"s1","label":"One"}]})");
  ASSERT_TRUE(pl::lxc::keyring::raw::Store("s1", "One", "first secret"));
  if (row.passwordLock) SetPasswordLock();
  ASSERT_EQ(Start(), -1);
  FakeWindow* window = row.passwordLock ? Dialog("lock") : Main();
  ASSERT_NE(window, nullptr);
  if (row.unlockFirst) {
    ASSERT_EQ(Result(window, "lock.unlock", P("password", kPassword)).get("result").asString(), "ok");
  }
  // A snapshot of everything a lock operation could touch: whether the master key is in memory,
  // the lock file and the session's keyring entry.
  const bool keyHeld = MasterKey::present();
  const bool lockFile = std::filesystem::exists(Path("applock.json"));
  const std::string lockBefore = lockFile ? Read("applock.json") : "";
  std::string secretBefore;
  ASSERT_TRUE(pl::lxc::keyring::raw::Lookup("s1", secretBefore));

  {
    // The holder exists before the request is sent, so the request waits on the mutex; the quit
    // fires the end, which releases the holder only after the queued request can no longer begin.
    HeldUntilTheEnd held(app_->handle().workers());
    Send(window, row.method, row.password != nullptr ? P("password", row.password) : Value());
    Send(window, "app.quit");
    fake::Drain();
    ASSERT_TRUE(fake::QuitDone());
    // The App is destroyed inside the block, before the holder's destructor joins its thread.
    app_.reset();
  }

  // The file must exist exactly as before and, if it exists, hold the same text; together with the
  // keyring entry and master key checks below this shows nothing was written, resealed or wiped.
  ASSERT_EQ(std::filesystem::exists(Path("applock.json")), lockFile);
  if (lockFile) {
    EXPECT_EQ(Read("applock.json"), lockBefore);
  }
  std::string secretAfter;
  ASSERT_TRUE(pl::lxc::keyring::raw::Lookup("s1", secretAfter));
  EXPECT_EQ(secretAfter, secretBefore);
  EXPECT_EQ(MasterKey::present(), keyHeld);
}

INSTANTIATE_TEST_SUITE_P(
    Queued, LockOperationAtTheQuitTest,
    testing::Values(QueuedLockOperation{"WrongUnlock", true, false, "lock.unlock", "wrong"},
                    QueuedLockOperation{"SetPassword", false, false, "lock.setPassword", kPassword},
                    QueuedLockOperation{"ChangePassword", true, true, "lock.setPassword", "another one"},
                    QueuedLockOperation{"Remove", true, true, "lock.remove", nullptr},
                    QueuedLockOperation{"Reset", true, false, "lock.reset", nullptr}),
    [](const testing::TestParamInfo<QueuedLockOperation>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pl::clientui
