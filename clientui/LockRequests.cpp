// The entry-lock requests of the pages: the lock's state, the password
// unlock, setting and taking off the password, the reset, the key unlock and
// binding (LockKeyFlow.cpp) and cancelling a key operation; also the route
// table of the help-book, entry-lock and update requests.
//
// Key derivation and keyring calls never run on the main thread: each
// operation that does either runs on a worker under LockWork's mutex and
// hands its outcome back to the main thread, which alone opens the lock for
// this run and moves the confirmation window.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clientui/App.h"
#include "clientui/LockKeyFlow.h"
#include "clientui/LockWork.h"
#include "foundation/Common.h"
#include "foundation/JsonWipe.h"
#include "lxc/AppLock.h"
#include "lxc/Fido2Authenticator.h"
#include "lxc/Keyring.h"
#include "lxc/MasterKey.h"

namespace pl::clientui {
namespace {

using pl::json::Value;
using pl::lxc::AppLock;
using pl::lxc::MasterKey;

constexpr int64_t kConfirmSeconds = 120;
constexpr const char* kConfirmFirst = "confirm the lock first";

// {"ok", "error"} of the lock changes.
Value OkError(bool ok, const std::string& error) {
  Value r = Value::Object();
  r.set("ok", ok);
  r.set("error", ok ? std::string() : error);
  return r;
}

}  // namespace

std::mutex& LockWorkMutex() {
  static std::mutex mutex;
  return mutex;
}

pl::SecretBytes HeldMasterKey() {
  std::vector<uint8_t> key = MasterKey::get();
  return pl::SecretBytes::TakeFrom(key);
}

// Served by handleMore; every "lock." request is served while the entry lock
// is closed (the lock dialog uses them), the others only once it is open.
const App::Route App::kLockHelpUpdate[] = {
    {"help.list", &App::helpList, false},
    {"help.get", &App::helpGet, false},
    {"help.save", &App::helpSave, false},
    {"help.delete", &App::helpDelete, false},
    {"help.connect", &App::helpConnect, false},
    {"help.move", &App::helpMove, false},
    {"lock.cancel", &App::lockCancel, true},
    {"lock.state", &App::lockState, true},
    {"lock.unlock", &App::lockUnlock, true},
    {"lock.unlockKey", &App::lockUnlockKey, true},
    {"lock.bindKey", &App::lockBindKey, true},
    {"lock.setPassword", &App::lockSetPassword, true},
    {"lock.remove", &App::lockRemove, true},
    {"lock.reset", &App::lockReset, true},
    {"update.check", &App::updateCheck, false},
    {nullptr, nullptr, false},
};

bool App::lockConfirmed() const {
  const AppLock::Info info = AppLock::forClient().info();
  if (!info.damaged && info.kind == AppLock::kNone) return true;
  return unixNow() <= confirmedUntil_;
}

void App::lockOpened() {
  entryOpen_ = true;
  confirmedUntil_ = unixNow() + kConfirmSeconds;
}

void App::lockState(const Req& req, Value&, const std::string&) {
  const AppLock lock = AppLock::forClient();
  const AppLock::Info info = lock.info();
  Value r = Value::Object();
  r.set("method", info.kind == AppLock::kPassword ? "password" : info.kind == AppLock::kKey ? "key" : "none");
  r.set("damaged", info.damaged);
  r.set("keyLabel", info.label);
  r.set("wait", lock.waitSeconds());
  r.set("consolesOpen", false);
  r.set("fidoAvailable", pl::lxc::Fido2Authenticator::Available(nullptr));
  r.set("platformAuthenticator", false);
  r.set("minPasswordLength", static_cast<int64_t>(AppLock::kMinPasswordLength));
  reply(req, std::move(r));
}

void App::lockUnlock(const Req& req, Value& p, const std::string&) {
  auto password = std::make_shared<const pl::SecretString>(pl::json::TakeSecretText(p, "password"));
  workerThen(req, [req, password]() -> std::function<void(App&)> {
    std::lock_guard<std::mutex> hold(LockWorkMutex());
    AppLock lock = AppLock::forClient();
    int wait = 0;
    std::vector<uint8_t> opened;
    const int outcome = lock.checkPassword(password->view(), wait, &opened);
    const pl::SecretBytes key = pl::SecretBytes::TakeFrom(opened);
    if (outcome == AppLock::kOpened) {
      MasterKey::set(key.view());
      // Secrets saved plain (before the lock, or while it was not open)
      // move under the key; the outcome is not the page's concern.
      lock.resealSecrets({}, key.view(), nullptr);
    }
    const bool locked = pl::lxc::keyring::Locked();
    return [req, outcome, wait, locked](App& app) {
      static const char* const kResults[] = {"ok", "wrong", "wait", "notSet"};
      Value r = Value::Object();
      r.set("result", outcome >= 0 && outcome <= 3 ? kResults[outcome] : "wrong");
      r.set("wait", wait);
      r.set("locked", locked);
      if (outcome == AppLock::kOpened) app.lockOpened();
      app.reply(req, std::move(r));
    };
  });
}

void App::lockSetPassword(const Req& req, Value& p, const std::string&) {
  if (!lockConfirmed()) {
    fail(req, kConfirmFirst);
    return;
  }
  auto password = std::make_shared<const pl::SecretString>(pl::json::TakeSecretText(p, "password"));
  workerThen(req, [req, password]() -> std::function<void(App&)> {
    std::lock_guard<std::mutex> hold(LockWorkMutex());
    AppLock lock = AppLock::forClient();
    const pl::SecretBytes current = HeldMasterKey();
    std::vector<uint8_t> made;
    std::string error;
    const bool ok = lock.setPassword(password->view(), current.view(), made, &error);
    const pl::SecretBytes fresh = pl::SecretBytes::TakeFrom(made);
    if (ok) MasterKey::set(fresh.view());
    return [req, ok, error](App& app) { app.reply(req, OkError(ok, error)); };
  });
}

void App::lockRemove(const Req& req, Value&, const std::string&) {
  if (!lockConfirmed()) {
    fail(req, kConfirmFirst);
    return;
  }
  workerThen(req, [req]() -> std::function<void(App&)> {
    std::lock_guard<std::mutex> hold(LockWorkMutex());
    AppLock lock = AppLock::forClient();
    const pl::SecretBytes current = HeldMasterKey();
    std::string error;
    const bool ok = lock.remove(current.view(), &error);
    if (ok) MasterKey::set({});
    return [req, ok, error](App& app) { app.reply(req, OkError(ok, error)); };
  });
}

void App::lockReset(const Req& req, Value&, const std::string&) {
  workerThen(req, [req]() -> std::function<void(App&)> {
    std::lock_guard<std::mutex> hold(LockWorkMutex());
    AppLock lock = AppLock::forClient();
    std::string error;
    bool keyringLeft = false;
    const bool ok = lock.resetAndWipe(&error, &keyringLeft);
    if (ok) MasterKey::set({});
    return [req, ok, keyringLeft, error](App& app) {
      // Nothing is left to guard: the program is open for this run.
      if (ok) app.markEntryOpen();
      Value r = Value::Object();
      r.set("ok", ok);
      r.set("keyringLeft", keyringLeft);
      r.set("error", ok ? std::string() : error);
      app.reply(req, std::move(r));
    };
  });
}

void App::lockUnlockKey(const Req& req, Value&, const std::string&) { startLockKey(req, false, ""); }

void App::lockBindKey(const Req& req, Value& p, const std::string&) {
  if (!lockConfirmed()) {
    fail(req, kConfirmFirst);
    return;
  }
  startLockKey(req, true, p.get("label").asString(""));
}

void App::startLockKey(const Req& req, bool bind, const std::string& label) {
  // The page can end this key operation with "lock.cancel".
  std::shared_ptr<pl::lxc::Fido2Authenticator> key = sharedKey();
  workerThen(req, [req, key, bind, label]() -> std::function<void(App&)> {
    const LockKeyOutcome outcome = RunLockKey(*key, bind, label);
    return [req, outcome](App& app) {
      // A binding changes the lock but confirms nothing.
      if (outcome.ok && !outcome.bind) app.lockOpened();
      app.reply(req, LockKeyReply(outcome, AppLock::forClient().info().damaged));
    };
  });
}

void App::lockCancel(const Req& req, Value&, const std::string&) {
  cancelSharedKey();
  reply(req, nullptr);
}

}  // namespace pl::clientui
