// Prompts from worker threads: the dialogs they open and what they hand
// back, the authenticators' status texts, nesting, cancel through the shared
// key only, and prompts whose App ends before they are answered.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "clientui/Prompts.h"
#include "lxc/Fido2Authenticator.h"
#include "lxc/Strings.h"
#include "tests/clientui/AppTestUtil.h"
#include "tests/lxc/SoftFido2Harness.h"

namespace pl::clientui {
namespace {

using pl::json::Value;
using test::fake::FakeWindow;
namespace fake = test::fake;

class PromptsTest : public test::StartedAppTest {
 protected:
  // Runs the main queue until the dialog `name` number `index` (0 first) is open.
  static FakeWindow* AwaitDialog(const std::string& name, size_t index = 0) {
    FakeWindow* found = nullptr;
    fake::RunUntil([&] {
      size_t seen = 0;
      for (FakeWindow* w : fake::Windows()) {
        if (w->closed || w->url.find("/dialog.html#" + name) == std::string::npos) continue;
        if (seen++ == index) found = w;
      }
      return found != nullptr;
    });
    return found;
  }
  // Plays the dialog page: stores `result` (when not absent) and closes.
  void Close(FakeWindow* dialog, const Value* result) {
    Value p = Value::Object();
    if (result) p.set("result", *result);
    Send(dialog, "dialog.close", p);
    fake::Drain();
  }
  // The args the dialog page reads.
  Value Args(FakeWindow* dialog) { return Call(dialog, "dialog.args").get("r"); }
  // Runs the main queue until `f` is ready (the worker may end without
  // posting anything); its value.
  template <typename T>
  static T Await(std::future<T>& f) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      fake::Drain();
    }
    return f.get();
  }
  std::vector<std::string> StatusTexts() {
    std::vector<std::string> out;
    for (const std::string& e : Events(main_)) {
      const Value v = Value::parse(e);
      if (v.get("ev").asString() == "status") out.push_back(v.get("d").get("text").asString());
    }
    return out;
  }
  static pl::lxc::MakeCredentialRequest Request(bool verify) {
    pl::lxc::MakeCredentialRequest r;
    r.rpId = "gate.test";
    r.rpName = "Gate";
    r.userId = {1, 2, 3};
    r.userName = "alice";
    r.clientDataHash = std::vector<uint8_t>(32, 9);
    r.requireUserVerification = verify;
    r.timeoutMs = 30000;
    return r;
  }
  // A key operation on its own thread; its failure kind.
  static auto MakeCredentialAsync(pl::lxc::Fido2Authenticator* key) {
    return std::async(std::launch::async, [key] {
      pl::lxc::Registration reg;
      pl::lxc::FidoError error;
      key->makeCredential(Request(false), reg, error);
      return error.kind;
    });
  }

  softfido2::Env keyEnv_;
};

TEST_F(PromptsTest, AskSecretOpensAMaskedPromptAndTakesAnyStringEvenEmpty) {
  const pl::lxc::Strings& tr = pl::lxc::Tr();
  struct Row {
    const char* result;  // what the page stores, as JSON; null: nothing
    bool answered;
    const char* secret;
  } rows[] = {{R"("p@ss")", true, "p@ss"}, {R"("")", true, ""}, {nullptr, false, "untouched"},
              {"5", false, "untouched"}, {"null", false, "untouched"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.result ? r.result : "no result");
    auto asked = std::async(std::launch::async, [&] {
      pl::SecretString secret("untouched");
      const bool ok = AskSecret(app_->handle(), tr.passwordLabel, "Password (alice@host)", secret);
      return std::make_pair(ok, std::string(secret.view()));
    });
    FakeWindow* dialog = AwaitDialog("prompt");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->options.width, 416);
    EXPECT_EQ(dialog->options.height, 164);
    EXPECT_EQ(dialog->options.parent, main_);
    EXPECT_EQ(Args(dialog).dump(), R"j({"title":"Password","prompt":"Password (alice@host)","password":true})j");
    const Value result = r.result ? Value::parse(r.result) : Value();
    Close(dialog, r.result ? &result : nullptr);
    const auto [ok, secret] = Await(asked);
    EXPECT_EQ(ok, r.answered);
    EXPECT_EQ(secret, r.secret);
  }
}

TEST_F(PromptsTest, CodePromptsRefuseAnEmptyCodeAndWordTheRetry) {
  std::shared_ptr<pl::lxc::Fido2Authenticator> key = MakeKey(app_->handle());
  const pl::lxc::Strings& tr = pl::lxc::Tr();
  struct Row {
    bool retry;
    const char* typed;
    bool ok;
    const std::string& prompt;
  } rows[] = {{false, "123456", true, tr.oneTimeCodePrompt},
              {false, "", false, tr.oneTimeCodePrompt},
              {true, "654321", true, tr.oneTimeCodeRetryPrompt}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.typed);
    auto asked = std::async(std::launch::async, [&] {
      pl::SecretString code;
      const bool ok = key->askOneTimeCode(r.retry, code);
      return std::make_pair(ok, std::string(code.view()));
    });
    FakeWindow* dialog = AwaitDialog("prompt");
    ASSERT_NE(dialog, nullptr);
    const Value args = Args(dialog);
    EXPECT_EQ(args.get("title").asString(), tr.oneTimeCodeTitle);
    EXPECT_EQ(args.get("prompt").asString(), r.prompt);
    const Value typed(r.typed);
    Close(dialog, &typed);
    const auto [ok, code] = Await(asked);
    EXPECT_EQ(ok, r.ok);
    EXPECT_EQ(code, r.ok ? r.typed : "");
  }
}

TEST_F(PromptsTest, TheAppEnrolmentDialogShowsTheSecretAndTakesOnlyANonEmptyCode) {
  std::shared_ptr<pl::lxc::Fido2Authenticator> key = MakeKey(app_->handle());
  const pl::lxc::Strings& tr = pl::lxc::Tr();
  for (const char* typed : {"", "246810"}) {
    SCOPED_TRACE(typed);
    auto asked = std::async(std::launch::async, [&] {
      pl::SecretString code;
      const bool ok = key->enrollOneTimeCode(pl::SecretString("JBSWY3DPEHPK3PXP"),
                                             pl::SecretString("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP"),
                                             tr.appCodeMismatch, code);
      return std::make_pair(ok, std::string(code.view()));
    });
    FakeWindow* dialog = AwaitDialog("totp-enroll");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->options.width, 480);
    EXPECT_EQ(dialog->options.height, 524);
    const Value args = Args(dialog);
    EXPECT_EQ(args.keys, (std::vector<std::string>{"title", "intro", "prompt", "error", "secret", "uri"}));
    EXPECT_EQ(args.get("title").asString(), tr.authenticatorAppTitle);
    EXPECT_EQ(args.get("intro").asString(), tr.authenticatorAppHint);
    EXPECT_EQ(args.get("prompt").asString(), tr.appCodePrompt);
    EXPECT_EQ(args.get("error").asString(), tr.appCodeMismatch);
    EXPECT_EQ(args.get("secret").asString(), "JBSWY3DPEHPK3PXP");
    const Value result(typed);
    Close(dialog, &result);
    const auto [ok, code] = Await(asked);
    EXPECT_EQ(ok, *typed != 0);
    EXPECT_EQ(code, typed);
  }
}

TEST_F(PromptsTest, KeyStatusesAreWordedAndAnEmptyPinIsStillAnAnswer) {
  keyEnv_.write("devices = 1\npin = 1234\n");
  std::shared_ptr<pl::lxc::Fido2Authenticator> key = MakeKey(app_->handle());
  const pl::lxc::Strings& tr = pl::lxc::Tr();
  struct Row {
    const char* pin;  // null: the dialog is closed
    int kind;         // the failure kind; 0: a credential
    const char* status;
  } rows[] = {{"1234", 0, "PIN accepted - touch your key"},
              {nullptr, pl::lxc::FidoError::Cancelled, nullptr},
              {"", pl::lxc::FidoError::PinInvalid, "PIN accepted - touch your key"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pin ? r.pin : "closed");
    main_->posted.clear();
    auto made = std::async(std::launch::async, [&] {
      pl::lxc::Registration reg;
      pl::lxc::FidoError error;
      key->makeCredential(Request(true), reg, error);
      return error.kind;
    });
    FakeWindow* dialog = AwaitDialog("prompt");
    ASSERT_NE(dialog, nullptr);
    const Value args = Args(dialog);
    EXPECT_EQ(args.get("title").asString(), tr.keyPinTitle);
    EXPECT_EQ(args.get("prompt").asString(), tr.keyPinPrompt);
    const Value pin = r.pin ? Value(r.pin) : Value();
    Close(dialog, r.pin ? &pin : nullptr);
    const int kind = Await(made);
    if (r.kind == pl::lxc::FidoError::PinInvalid) {
      // The empty PIN went to the key, which refused it.
      EXPECT_NE(kind, pl::lxc::FidoError::Cancelled);
      EXPECT_NE(kind, 0);
    } else {
      EXPECT_EQ(kind, r.kind);
    }
    fake::Drain();
    const std::vector<std::string> statuses = StatusTexts();
    if (r.status) {
      ASSERT_FALSE(statuses.empty());
      EXPECT_EQ(statuses[0], r.status);
    } else {
      EXPECT_TRUE(statuses.empty());
    }
  }

  // A key without a PIN asks nothing and says the table's touch text.
  keyEnv_.write("devices = 1\n");
  main_->posted.clear();
  pl::lxc::Registration reg;
  pl::lxc::FidoError error;
  auto made = std::async(std::launch::async, [&] { return key->makeCredential(Request(false), reg, error); });
  EXPECT_TRUE(Await(made)) << error.detail;
  fake::Drain();
  EXPECT_EQ(StatusTexts(), std::vector<std::string>{tr.touchKeyStatus});
  EXPECT_EQ(fake::Find("/dialog.html#prompt"), nullptr);
}

TEST_F(PromptsTest, TwoWorkersAskingAtOnceGetNestedDialogs) {
  auto first = std::async(std::launch::async, [&] {
    pl::SecretString s;
    return AskSecret(app_->handle(), "First", "one", s) ? std::string(s.view()) : "declined";
  });
  FakeWindow* one = AwaitDialog("prompt", 0);
  ASSERT_NE(one, nullptr);
  auto second = std::async(std::launch::async, [&] {
    pl::SecretString s;
    return AskSecret(app_->handle(), "Second", "two", s) ? std::string(s.view()) : "declined";
  });
  FakeWindow* two = AwaitDialog("prompt", 1);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(one->options.parent, main_);
  EXPECT_EQ(two->options.parent, one);
  EXPECT_EQ(Args(two).get("title").asString(), "Second");

  const Value b("b");
  Close(two, &b);
  EXPECT_EQ(Await(second), "b");
  const Value a("a");
  Close(one, &a);
  EXPECT_EQ(Await(first), "a");
}

TEST_F(PromptsTest, CancelReachesTheSharedKeyOnly) {
  // The key holds each request until the test lets it go, so the cancel
  // comes while both key calls run.
  keyEnv_.write("devices = 1\ntouch = never\nhold = 1\n");
  // No shared key yet: answered, nothing to cancel.
  EXPECT_TRUE(Call(main_, "enroll.cancel").get("r").isNull());

  std::shared_ptr<pl::lxc::Fido2Authenticator> own = MakeKey(app_->handle());
  std::shared_ptr<pl::lxc::Fido2Authenticator> shared = app_->sharedKey(main_->id());
  auto ownRun = MakeCredentialAsync(own.get());
  auto sharedRun = MakeCredentialAsync(shared.get());
  const std::string touch = pl::lxc::Tr().touchKeyStatus;
  fake::RunUntil([&] {
    const std::vector<std::string> s = StatusTexts();
    return std::count(s.begin(), s.end(), touch) == 2;
  });
  ASSERT_EQ(softfido2::WaitHeld(60000, 2), 2);

  EXPECT_TRUE(Call(main_, "enroll.cancel").get("r").isNull());
  EXPECT_TRUE(softfido2::Release());
  EXPECT_TRUE(softfido2::Release());
  EXPECT_EQ(Await(sharedRun), pl::lxc::FidoError::Cancelled);
  EXPECT_EQ(ownRun.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  own->cancel();
  EXPECT_EQ(Await(ownRun), pl::lxc::FidoError::Cancelled);

  // Once its worker let go, the shared key is gone and a cancel does nothing.
  shared.reset();
  EXPECT_TRUE(Call(main_, "enroll.cancel").get("r").isNull());
}

TEST_F(PromptsTest, ClosingAWindowEndsTheKeysMadeForIt) {
  // The key holds each request until the test lets it go, so the window is
  // closed while the key calls run, however late their threads started.
  keyEnv_.write("devices = 1\ntouch = never\nhold = 1\n");
  // Loads the library, whose controls the test then reaches.
  ASSERT_TRUE(pl::lxc::Fido2Authenticator::Available(nullptr));
  Value open = Value::Object();
  open.set("page", "key");
  Send(main_, "dialog.open", open);
  fake::Drain();
  FakeWindow* dialog = AwaitDialog("key");
  ASSERT_NE(dialog, nullptr);
  std::shared_ptr<pl::lxc::Fido2Authenticator> shared = app_->sharedKey(dialog->id());
  std::shared_ptr<pl::lxc::Fido2Authenticator> own = app_->windowKey(dialog->id());
  std::shared_ptr<pl::lxc::Fido2Authenticator> other = app_->windowKey(main_->id());
  auto sharedRun = MakeCredentialAsync(shared.get());
  auto ownRun = MakeCredentialAsync(own.get());
  auto otherRun = MakeCredentialAsync(other.get());
  ASSERT_EQ(softfido2::WaitHeld(60000, 3), 3);
  // The user closes the window; its page sends nothing more.
  ASSERT_TRUE(dialog->userClose());
  fake::Drain();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(softfido2::Release());
  EXPECT_EQ(Await(sharedRun), pl::lxc::FidoError::Cancelled);
  EXPECT_EQ(Await(ownRun), pl::lxc::FidoError::Cancelled);
  // Another window's key waits on.
  EXPECT_EQ(otherRun.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  other->cancel();
  EXPECT_EQ(Await(otherRun), pl::lxc::FidoError::Cancelled);
  const std::vector<std::string> made = keyEnv_.calls("fido_dev_make_cred");
  EXPECT_EQ(made.size(), 3u);
  for (const std::string& call : made) EXPECT_NE(call.find("-> 45"), std::string::npos) << call;
}

TEST_F(PromptsTest, APromptWhoseAppEndsCountsAsClosed) {
  // Open when the App ends.
  auto open = std::async(std::launch::async, [h = app_->handle()] {
    pl::SecretString s("untouched");
    return AskSecret(h, "t", "p", s) ? std::string(s.view()) : "closed";
  });
  ASSERT_NE(AwaitDialog("prompt"), nullptr);
  const App::Handle handle = app_->handle();
  app_.reset();
  EXPECT_EQ(open.get(), "closed");

  // Asked after the App ended: never opens.
  auto late = std::async(std::launch::async, [handle] {
    std::string s;
    return Ask(handle, "prompt", Value::Object(), 0, 0);
  });
  EXPECT_TRUE(Await(late).isNull());
}

TEST_F(PromptsTest, TheEndOfTheAppReleasesWhatItsWorkersWaitFor) {
  keyEnv_.write("devices = 1\ntouch = never\n");
  // The waits below do not run the main queue, as after the loop has stopped.
  // A prompt asked just as the main loop stops: its dialog never opens.
  auto asked = std::async(std::launch::async, [h = app_->handle()] {
    pl::SecretString s("untouched");
    return AskSecret(h, "t", "p", s) ? std::string(s.view()) : "closed";
  });
  ASSERT_TRUE(fake::AwaitPending(1));
  // A flow's private key waiting for its touch (its status is posted).
  std::shared_ptr<pl::lxc::Fido2Authenticator> key = MakeKey(app_->handle());
  auto run = MakeCredentialAsync(key.get());
  ASSERT_TRUE(fake::AwaitPending(2));
  app_.reset();
  // Nothing runs the queue any more: the end alone releases them.
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(asked.get(), "closed");
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(run.get(), pl::lxc::FidoError::Cancelled);
}

}  // namespace
}  // namespace pl::clientui
