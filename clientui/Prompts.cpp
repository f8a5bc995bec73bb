// Prompts from worker threads and the authenticators that use them.
#include "clientui/Prompts.h"

#include <atomic>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/Common.h"
#include "foundation/JsonWipe.h"
#include "lxc/Strings.h"

namespace pl::clientui {
namespace {

using pl::json::Value;

// A dialog's answer on its way to the asking thread. It may hold what the
// user typed: its texts are wiped when it is dropped, and it crosses the
// threads by pointer, so the hand-over leaves no copy behind.
struct WipeValue {
  void operator()(Value* v) const {
    pl::json::SecureClearTexts(*v);
    delete v;
  }
};
using AnswerBox = std::unique_ptr<Value, WipeValue>;

// The answer of one dialog, given once: by the dialog's end, or as null when
// the last holder lets go without one (the closure dropped because the App
// ended, or the App destroyed with the dialog still open).
class PendingAnswer {
 public:
  PendingAnswer() = default;
  ~PendingAnswer() { give(nullptr); }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  std::future<AnswerBox> future() { return promise_.get_future(); }
  void give(const Value& v) {
    if (!given_.exchange(true)) promise_.set_value(AnswerBox(new Value(v)));
  }

 private:
  std::promise<AnswerBox> promise_;
  std::atomic<bool> given_{false};
};

// A dialog's answer as secret text, wiped in the answer; empty when the
// answer is not text.
pl::SecretString TakeAnswerText(Value& answer) {
  if (!answer.isString()) return {};
  return pl::SecretString::TakeFrom(answer.text);
}

// Texts the authenticator sends that the table words for the user.
std::string StatusText(const std::string& text) {
  if (text == "touch your key") return pl::lxc::Tr().touchKeyStatus;
  return text;
}

// Every key is the App's to cancel when it ends.
std::shared_ptr<pl::lxc::Fido2Authenticator> BuildKey(const App::Handle& app) {
  auto status = [app](const std::string& text) {
    const std::string shown = StatusText(text);
    app.post([shown](App& a) { a.status(shown, "accent", false); });
  };
  auto askPin = [app](pl::SecretString& pin) {
    const pl::lxc::Strings& tr = pl::lxc::Tr();
    pl::SecretString typed;
    const bool ok = AskSecret(app, tr.keyPinTitle, tr.keyPinPrompt, typed);
    pin.assign(typed.view());
    return ok;
  };
  auto askCode = [app](bool retry, pl::SecretString& code) {
    const pl::lxc::Strings& tr = pl::lxc::Tr();
    pl::SecretString typed;
    const bool ok = AskSecret(app, tr.oneTimeCodeTitle, retry ? tr.oneTimeCodeRetryPrompt : tr.oneTimeCodePrompt,
                              typed) &&
                    !typed.empty();
    if (ok) code = std::move(typed);
    return ok;
  };
  auto enrollCode = [app](const pl::SecretString& secret, const pl::SecretString& uri, const std::string& hint,
                          pl::SecretString& code) {
    const pl::lxc::Strings& tr = pl::lxc::Tr();
    Value args = Value::Object();
    args.set("title", tr.authenticatorAppTitle);
    args.set("intro", tr.authenticatorAppHint);
    args.set("prompt", tr.appCodePrompt);
    args.set("error", hint);
    args.set("secret", secret.view());
    args.set("uri", uri.view());
    Value result = Ask(app, "totp-enroll", std::move(args), 480, 524);
    pl::SecretString typed = TakeAnswerText(result);
    const bool ok = !typed.empty();
    if (ok) code = std::move(typed);
    return ok;
  };
  auto key = std::make_shared<pl::lxc::Fido2Authenticator>(status, askPin, askCode, enrollCode);
  app.workers().track(key);
  return key;
}

}  // namespace

Value Ask(const App::Handle& app, const std::string& name, Value args, int width, int height) {
  auto pending = std::make_shared<PendingAnswer>();
  std::future<AnswerBox> answer = pending->future();
  // The end of the App answers null: the posted closure may never run once
  // the main loop has stopped.
  const uint64_t release = app.workers().onEnd([weak = std::weak_ptr<PendingAnswer>(pending)] {
    if (auto p = weak.lock()) p->give(nullptr);
  });
  // Only the main-thread side holds the answer: when it is dropped unrun,
  // the answer is null at once.
  app.post([pending = std::move(pending), name, args = std::move(args), width, height](App& a) mutable {
    pl::webui::Window* parent = a.modalStack().empty() ? a.mainWindow() : a.modalStack().back();
    a.openDialog(parent, name, std::move(args), width, height,
                 [pending](const Value& result) { pending->give(result); });
  });
  AnswerBox box = answer.get();
  app.workers().forget(release);
  Value result = std::move(*box);
  return result;
}

bool AskSecret(const App::Handle& app, const std::string& title, const std::string& prompt,
               pl::SecretString& secret) {
  Value args = Value::Object();
  args.set("title", title);
  args.set("prompt", prompt);
  args.set("password", true);
  Value result = Ask(app, "prompt", std::move(args), 416, 164);
  if (!result.isString()) return false;
  secret = TakeAnswerText(result);
  return true;
}

std::shared_ptr<pl::lxc::Fido2Authenticator> MakeKey(const App::Handle& app) {
  return BuildKey(app);
}

std::shared_ptr<pl::lxc::Fido2Authenticator> App::windowKey(uint64_t windowId) {
  std::shared_ptr<pl::lxc::Fido2Authenticator> key = BuildKey(handle());
  pl::MutexLock lock(keyMutex_);
  std::erase_if(windowKeys_, [](const auto& entry) { return entry.second.expired(); });
  windowKeys_.emplace(windowId, key);
  return key;
}

std::shared_ptr<pl::lxc::Fido2Authenticator> App::sharedKey(uint64_t windowId) {
  std::shared_ptr<pl::lxc::Fido2Authenticator> key = windowKey(windowId);
  pl::MutexLock lock(keyMutex_);
  busyKey_ = key;
  return key;
}

void CancelSharedKeyRequest(App& app, const Req& req, Value&, const std::string&) {
  app.cancelSharedKey();
  app.reply(req, nullptr);
}

void App::cancelSharedKey() {
  std::shared_ptr<pl::lxc::Fido2Authenticator> key;
  {
    pl::MutexLock lock(keyMutex_);
    key = busyKey_.lock();
  }
  // Outside the mutex: cancel reaches into the key library.
  if (key) key->cancel();
}

void App::cancelWindowKeys(uint64_t windowId) {
  std::vector<std::shared_ptr<pl::lxc::Fido2Authenticator>> keys;
  {
    pl::MutexLock lock(keyMutex_);
    auto [from, to] = windowKeys_.equal_range(windowId);
    for (auto it = from; it != to; ++it) {
      if (auto key = it->second.lock()) keys.push_back(std::move(key));
    }
    windowKeys_.erase(from, to);
  }
  for (const auto& key : keys) key->cancel();
}

}  // namespace pl::clientui
