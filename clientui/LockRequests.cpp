// The entry-lock requests of the pages: the lock's state, the password
// unlock, setting and taking off the password, the reset, the key unlock and
// binding (LockKeyFlow.cpp) and cancelling a key operation. Every one of
// them is served while the entry lock is closed: the lock dialog uses them.
//
// Key derivation and keyring calls never run on the main thread: each
// operation that does either runs on a worker under LockWork's mutex and
// hands its outcome back to the main thread, which alone opens the lock for
// this run and moves the confirmation window. A worker that gets the mutex
// only after the App's end has fired changes nothing.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientui/App.h"
#include "clientui/LockKeyFlow.h"
#include "clientui/LockWork.h"
#include "clientui/Prompts.h"
#include "clientui/RequestRegistry.h"
#include "foundation/Common.h"
#include "foundation/EndSignal.h"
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

pl::Mutex& LockWorkMutex() { return AppLock::ChangeMutex(); }

bool LockWorkMayBegin() { return !pl::EndSignal::CurrentFired(); }

pl::SecretBytes HeldMasterKey() {
  std::vector<uint8_t> key = MasterKey::get();
  return pl::SecretBytes::TakeFrom(key);
}

bool App::lockConfirmed() const {
  const AppLock::Info info = AppLock::forClient().info();
  if (!info.damaged && info.kind == AppLock::kNone) return true;
  return unixNow() <= confirmedUntil_;
}

void App::lockOpened() {
  entryOpen_ = true;
  confirmedUntil_ = unixNow() + kConfirmSeconds;
}

namespace {

// The answer of a lock operation that did not begin: the App is ending, so
// it is dropped unless the App still takes it.
std::function<void(App&)> NotBegun(const Req& req) {
  return [req](App& app) { app.fail(req, "cancelled"); };
}

void LockState(App& app, const Req& req, Value&, const std::string&) {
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
  app.reply(req, std::move(r));
}

void LockUnlock(App& app, const Req& req, Value& p, const std::string&) {
  auto password = std::make_shared<const pl::SecretString>(pl::json::TakeSecretText(p, "password"));
  app.workerThen(req, [req, password]() -> std::function<void(App&)> {
    pl::MutexLock hold(LockWorkMutex());
    if (!LockWorkMayBegin()) return NotBegun(req);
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

void LockSetPassword(App& app, const Req& req, Value& p, const std::string&) {
  if (!app.lockConfirmed()) {
    app.fail(req, kConfirmFirst);
    return;
  }
  auto password = std::make_shared<const pl::SecretString>(pl::json::TakeSecretText(p, "password"));
  app.workerThen(req, [req, password]() -> std::function<void(App&)> {
    pl::MutexLock hold(LockWorkMutex());
    if (!LockWorkMayBegin()) return NotBegun(req);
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

void LockRemove(App& app, const Req& req, Value&, const std::string&) {
  if (!app.lockConfirmed()) {
    app.fail(req, kConfirmFirst);
    return;
  }
  app.workerThen(req, [req]() -> std::function<void(App&)> {
    pl::MutexLock hold(LockWorkMutex());
    if (!LockWorkMayBegin()) return NotBegun(req);
    AppLock lock = AppLock::forClient();
    const pl::SecretBytes current = HeldMasterKey();
    std::string error;
    const bool ok = lock.remove(current.view(), &error);
    if (ok) MasterKey::set({});
    return [req, ok, error](App& app) { app.reply(req, OkError(ok, error)); };
  });
}

void LockReset(App& app, const Req& req, Value&, const std::string&) {
  app.workerThen(req, [req]() -> std::function<void(App&)> {
    pl::MutexLock hold(LockWorkMutex());
    if (!LockWorkMayBegin()) return NotBegun(req);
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

// Starts the key worker of "lock.unlockKey" or "lock.bindKey".
void StartLockKey(App& app, const Req& req, bool bind, const std::string& label) {
  // The page can end this key operation with "lock.cancel", and so does
  // closing its window.
  std::shared_ptr<pl::lxc::Fido2Authenticator> key = app.sharedKey(req.windowId);
  app.workerThen(req, [req, key, bind, label]() -> std::function<void(App&)> {
    const LockKeyOutcome outcome = RunLockKey(*key, bind, label);
    return [req, outcome](App& app) {
      // A binding changes the lock but confirms nothing.
      if (outcome.ok && !outcome.bind) app.lockOpened();
      app.reply(req, LockKeyReply(outcome, AppLock::forClient().info().damaged));
    };
  });
}

void LockUnlockKey(App& app, const Req& req, Value&, const std::string&) { StartLockKey(app, req, false, ""); }

void LockBindKey(App& app, const Req& req, Value& p, const std::string&) {
  if (!app.lockConfirmed()) {
    app.fail(req, kConfirmFirst);
    return;
  }
  StartLockKey(app, req, true, p.get("label").asString(""));
}

constexpr RequestRoute kRoutes[] = {
    {"lock.cancel", &CancelSharedKeyRequest, kWhileLocked},
    {"lock.state", &LockState, kWhileLocked | kTourRead},
    {"lock.unlock", &LockUnlock, kWhileLocked},
    {"lock.unlockKey", &LockUnlockKey, kWhileLocked},
    {"lock.bindKey", &LockBindKey, kWhileLocked},
    {"lock.setPassword", &LockSetPassword, kWhileLocked},
    {"lock.remove", &LockRemove, kWhileLocked},
    {"lock.reset", &LockReset, kWhileLocked},
};

}  // namespace

RequestTable LockRequestTable() { return kRoutes; }

}  // namespace pl::clientui
