// The key enrolment requests end to end: the test gate with the gate
// simulation, keys of the software FIDO2 library, the PIN prompt played on
// the headless shell.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lxc/Fido2Authenticator.h"
#include "lxc/SessionStore.h"
#include "lxc/Strings.h"
#include "tests/clientui/KeyringAppTest.h"
#include "tests/lxc/SoftFido2Harness.h"
#include "tests/support/gatesim/GateSim.h"
#include "tests/support/testgate/TestGate.h"

namespace pl::clientui {
namespace {

using pl::json::Value;
using test::fake::FakeWindow;
namespace fake = test::fake;

class EnrolmentTest : public test::KeyringAppTest {
 protected:
  void SetUp() override {
    KeyringAppTest::SetUp();
    ASSERT_TRUE(gate_.started()) << gate_.startError();
    sim_.setNow(1700000000 + 15);
    StartMain();
    if (HasFatalFailure()) return;
    pl::lxc::Session s;
    s.label = "Office";
    s.host = "127.0.0.1";
    s.gateHost = "127.0.0.1";
    s.gatePort = gate_.port();
    std::string error;
    id_ = app_->sessionStore()->add(s, error);
    ASSERT_FALSE(id_.empty()) << error;
  }

  static bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      fake::Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Waits for the answer of request `rid` on the main window.
  Value AnswerOf(int64_t rid) {
    EXPECT_TRUE(WaitFor([&] { return !Answer(main_, rid).isNull(); }));
    Value a = Answer(main_, rid);
    a.remove("id");
    return a;
  }
  FakeWindow* Prompt() {
    FakeWindow* w = nullptr;
    WaitFor([&] { return (w = fake::Find("/dialog.html#prompt")) != nullptr && !w->closed; });
    return w;
  }
  void Close(FakeWindow* dialog, const Value* result) {
    Value p = Value::Object();
    if (result) p.set("result", *result);
    Send(dialog, "dialog.close", p);
    fake::Drain();
  }
  Value RunParams(const std::string& extra = "{}") {
    Value p = Value::parse(extra);
    p.set("id", id_);
    p.set("code", sim_.issueEnrollmentCode());
    p.set("label", "Office key");
    return p;
  }
  Value GateParams() {
    Value p = Value::Object();
    p.set("host", "127.0.0.1");
    p.set("port", static_cast<int>(gate_.port()));
    p.set("code", sim_.issueEnrollmentCode());
    p.set("label", "New key");
    return p;
  }
  pl::lxc::Session Stored() {
    pl::lxc::Session s;
    EXPECT_TRUE(app_->sessionStore()->get(id_, s));
    return s;
  }
  std::string LastStatus() const {
    std::string last;
    for (const std::string& e : Events(main_)) {
      const Value v = Value::parse(e);
      if (v.get("ev").asString() == "status") last = v.get("d").get("tone").asString() + "|" + v.get("d").get("text").asString();
    }
    return last;
  }

  softfido2::Env keyEnv_;
  pl::testgate::TestGate gate_;
  gatesim::GateSim sim_{gate_};
  std::string id_;
};

TEST_F(EnrolmentTest, EnrollRunPinsTheGateOnFirstContactAndKeepsEditsMadeMeanwhile) {
  keyEnv_.write("devices = 1\npin = 1234\n");
  sim_.setRequireUserVerification(true);
  const int64_t rid = Send(main_, "enroll.run", RunParams());
  FakeWindow* prompt = Prompt();
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(Call(prompt, "dialog.args").get("r").get("title").asString(), pl::lxc::Tr().keyPinTitle);
  // Edited while the key is being asked: the enrolment must not undo it.
  Value rename = Value::Object();
  rename.set("id", id_);
  rename.set("label", "Renamed");
  EXPECT_TRUE(Call(main_, "session.rename", rename).get("r").isNull());
  const Value pin("1234");
  Close(prompt, &pin);

  const Value a = AnswerOf(rid);
  const Value r = a.get("r");
  EXPECT_EQ(r.keys, (std::vector<std::string>{"ok", "machine", "message"})) << a.dump();
  EXPECT_EQ(r.get("ok").dump(), "true");
  EXPECT_FALSE(r.get("machine").asString().empty());
  EXPECT_EQ(r.get("message").asString(), pl::lxc::Tr().keyEnrolledNotice);
  EXPECT_EQ(LastStatus(), "ok|" + pl::lxc::Tr().keyEnrolledNotice);
  const pl::lxc::Session s = Stored();
  EXPECT_EQ(s.gateThumbprint, gate_.thumbprint(0));
  EXPECT_EQ(s.label, "Renamed");
  ASSERT_EQ(sim_.credentials().size(), 1u);
  EXPECT_EQ(sim_.credentials()[0].label, "Office key");
}

TEST_F(EnrolmentTest, EnrollRunChecksTheThumbprintAndPortGiven) {
  std::string colons;
  const std::string pin = gate_.thumbprint(0);
  for (size_t i = 0; i < pin.size(); i += 2) colons += (i ? ":" : "") + pin.substr(i, 2);
  for (char& c : colons) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Row {
    std::string params;
    std::string answer;  // compact; "ok" for a success
  } rows[] = {
      {R"({"thumbprint":")" + std::string(40, 'A') + R"("})", R"({"e":")" + pl::lxc::Tr().thumbprintHint + R"("})"},
      {R"({"gatePort":70000})", R"({"e":"the gate port must be 1 to 65535"})"},
      {R"({"thumbprint":")" + std::string(64, 'B') + R"("})", "mismatch"},
      {R"({"thumbprint":")" + colons + R"("})", "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.params);
    const Value a = AnswerOf(Send(main_, "enroll.run", RunParams(row.params)));
    if (row.answer == "ok") {
      EXPECT_EQ(a.get("r").get("ok").dump(), "true") << a.dump();
      EXPECT_EQ(Stored().gateThumbprint, pin);
    } else if (row.answer == "mismatch") {
      EXPECT_EQ(a.get("r").get("ok").dump(), "false") << a.dump();
      EXPECT_EQ(a.get("r").get("cancelled").dump(), "false");
      EXPECT_EQ(a.get("r").get("message").asString(), pl::lxc::Tr().certificateMismatch);
      EXPECT_EQ(Stored().gateThumbprint, "");
    } else {
      EXPECT_EQ(a.dump(), row.answer);
    }
  }
}

TEST_F(EnrolmentTest, ACancelledPinEndsTheEnrolmentQuietly) {
  keyEnv_.write("devices = 1\npin = 1234\n");
  sim_.setRequireUserVerification(true);
  const int64_t rid = Send(main_, "enroll.run", RunParams());
  FakeWindow* prompt = Prompt();
  ASSERT_NE(prompt, nullptr);
  Close(prompt, nullptr);
  const Value r = AnswerOf(rid).get("r");
  EXPECT_EQ(r.keys, (std::vector<std::string>{"ok", "message", "cancelled"}));
  EXPECT_EQ(r.get("ok").dump(), "false");
  EXPECT_EQ(r.get("cancelled").dump(), "true");
  EXPECT_FALSE(r.get("message").asString().empty());
  EXPECT_EQ(LastStatus(), "danger|" + r.get("message").asString());
  EXPECT_EQ(Stored().gateThumbprint, "");
  EXPECT_TRUE(sim_.credentials().empty());
}

TEST_F(EnrolmentTest, EnrollGateAlwaysAnswersItsSevenMembers) {
  const std::vector<std::string> keys = {"ok", "message", "cancelled", "alreadyRegistered",
                                         "machine", "thumbprint", "rdpPort"};
  // First contact: any certificate, reported; nothing stored.
  const std::string before = Read("sessions.json");
  Value r = AnswerOf(Send(main_, "enroll.gate", GateParams())).get("r");
  EXPECT_EQ(r.keys, keys);
  EXPECT_EQ(r.get("ok").dump(), "true") << r.dump();
  EXPECT_EQ(r.get("message").asString(), "");
  EXPECT_EQ(r.get("alreadyRegistered").dump(), "false");
  EXPECT_FALSE(r.get("machine").asString().empty());
  EXPECT_EQ(r.get("thumbprint").asString(), gate_.thumbprint(0));
  EXPECT_EQ(r.get("rdpPort").dump(), "3389");
  EXPECT_EQ(Read("sessions.json"), before);

  // The same key again: already enrolled, the certificate still reported.
  r = AnswerOf(Send(main_, "enroll.gate", GateParams())).get("r");
  EXPECT_EQ(r.keys, keys);
  EXPECT_EQ(r.get("ok").dump(), "false");
  EXPECT_EQ(r.get("alreadyRegistered").dump(), "true");
  EXPECT_EQ(r.get("message").asString(), pl::lxc::Tr().fidoAlreadyEnrolled);
  EXPECT_EQ(r.get("machine").asString(), "");
  EXPECT_EQ(r.get("thumbprint").asString(), gate_.thumbprint(0));

  // A refused code, a port out of range.
  Value bad = GateParams();
  bad.set("code", "000000");
  r = AnswerOf(Send(main_, "enroll.gate", bad)).get("r");
  EXPECT_EQ(r.keys, keys);
  EXPECT_EQ(r.get("message").asString(), pl::lxc::Tr().enrollmentCodeRejected);
  bad = GateParams();
  bad.set("port", 70000);
  r = AnswerOf(Send(main_, "enroll.gate", bad)).get("r");
  EXPECT_EQ(r.keys, keys);
  EXPECT_EQ(r.get("ok").dump(), "false");
  EXPECT_EQ(r.get("thumbprint").asString(), "");
  EXPECT_EQ(r.get("rdpPort").dump(), "3389");
  EXPECT_EQ(sim_.credentials().size(), 1u);
}

TEST_F(EnrolmentTest, EnrollCancelEndsTheGateEnrolmentsKeyOperation) {
  // The key holds the request until the test lets it go, so the cancel
  // comes while the key call runs.
  keyEnv_.write("devices = 1\ntouch = never\nhold = 1\n");
  const int64_t rid = Send(main_, "enroll.gate", GateParams());
  const std::string touch = pl::lxc::Tr().touchKeyStatus;
  ASSERT_TRUE(WaitFor([&] { return LastStatus() == "accent|" + touch; }));
  ASSERT_EQ(softfido2::WaitHeld(60000), 1);
  EXPECT_TRUE(Call(main_, "enroll.cancel").get("r").isNull());
  EXPECT_TRUE(softfido2::Release());
  const Value r = AnswerOf(rid).get("r");
  EXPECT_EQ(r.get("ok").dump(), "false");
  EXPECT_EQ(r.get("cancelled").dump(), "true");
  const std::vector<std::string> made = keyEnv_.calls("fido_dev_make_cred");
  EXPECT_FALSE(made.empty());
  for (const std::string& call : made) EXPECT_NE(call.find("-> 45"), std::string::npos) << call;
  EXPECT_TRUE(sim_.credentials().empty());
}

TEST_F(EnrolmentTest, ClosingTheKeyDialogEndsItsEnrolment) {
  // The key holds the request until the test lets it go, so the window is
  // closed while the key call runs, after the enrolment's calls to the gate.
  keyEnv_.write("devices = 1\ntouch = never\nhold = 1\n");
  // Loads the library, whose controls the test then reaches.
  ASSERT_TRUE(pl::lxc::Fido2Authenticator::Available(nullptr));
  Value open = Value::Object();
  open.set("page", "key");
  open.set("args", Value::parse(R"({"id":")" + id_ + R"("})"));
  Send(main_, "dialog.open", open);
  fake::Drain();
  FakeWindow* dialog = fake::Find("/dialog.html#key");
  ASSERT_NE(dialog, nullptr);
  Send(dialog, "enroll.run", RunParams());
  ASSERT_EQ(softfido2::WaitHeld(60000), 1);
  // The user closes the window; its page sends nothing more.
  ASSERT_TRUE(dialog->userClose());
  fake::Drain();
  EXPECT_TRUE(softfido2::Release());
  // The enrolment ends cancelled at once, not when the key gives up.
  ASSERT_TRUE(WaitFor([&] { return LastStatus().rfind("danger|", 0) == 0; }));
  EXPECT_EQ(LastStatus(), "danger|" + pl::lxc::Tr().fidoCancelled);
  const std::vector<std::string> made = keyEnv_.calls("fido_dev_make_cred");
  EXPECT_FALSE(made.empty());
  for (const std::string& call : made) EXPECT_NE(call.find("-> 45"), std::string::npos) << call;
  EXPECT_TRUE(sim_.credentials().empty());
  EXPECT_EQ(Stored().gateThumbprint, "");
}

}  // namespace
}  // namespace pl::clientui
