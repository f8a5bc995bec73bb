// The page request "update.check": the account client's state loaded at
// start-up, then the signed manifest fetched by the real curl from the
// loopback HTTPS server of the test gate.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "clientui/UpdateCheck.h"
#include "cloud/SigningKey.h"
#include "foundation/Process.h"
#include "help/Account.h"
#include "lxc/GateHello.h"
#include "lxc/Keyring.h"
#include "lxc/MemoryKeyring.h"
#include "tests/clientui/AppTestUtil.h"
#include "tests/support/testgate/TestGate.h"

namespace pl::clientui {
namespace {

using pl::json::Value;
using pl::testgate::Response;
using pl::testgate::TestGate;

class UpdateCheckTest : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    curl_ = pl::lx::FindProgram("curl");
    if (curl_.empty()) GTEST_SKIP() << "curl is not installed on this machine; the update check needs it";
    pl::lxc::keyring::SetBackend(&keyring_);
    gate_ = std::make_unique<TestGate>(false);
    ASSERT_TRUE(gate_->started()) << gate_->startError();
    std::ofstream(Path("ca.pem")) << gate_->certificatePem(0);
    // A curl that trusts the test certificate.
    wrapper_ = Path("curl-test");
    std::ofstream(wrapper_) << "#!/bin/sh\nexec '" << curl_ << "' \"$@\" --cacert '" << Path("ca.pem") << "'\n";
    ASSERT_EQ(::chmod(wrapper_.c_str(), 0700), 0);
    std::string error;
    ASSERT_TRUE(pl::cloud::GenerateSigningKey(key_, error)) << error;
  }
  void TearDown() override {
    AppTest::TearDown();
    account::SetTestOverrides("", "", "");
    pl::lxc::keyring::SetBackend(nullptr);
  }

  // Starts the program with the account server at `origin`; the client's
  // state is loaded by the start-up.
  void StartWith(const std::string& origin) {
    account::SetTestOverrides(origin, key_.publicKey, wrapper_);
    ASSERT_EQ(Start(), -1);
    ASSERT_NE(Main(), nullptr);
  }
  void Offer(const std::string& payload) {
    std::string signature, error;
    ASSERT_TRUE(pl::cloud::SignManifest(payload, key_.privatePem, "", signature, error)) << error;
    Value v = Value::Object();
    v.set("ok", true);
    v.set("payload", payload);
    v.set("signature", signature);
    gate_->setRoute("/api/update", [v](const pl::testgate::Request&) { return Response::Json(v); });
  }

  std::string curl_;
  std::string wrapper_;
  pl::lxc::keyring::MemoryKeyring keyring_;
  std::unique_ptr<TestGate> gate_;
  pl::cloud::SigningKeyPair key_;
};

TEST_F(UpdateCheckTest, AnswersTheOfferedVersionAndTheDownloadPage) {
  StartWith("https://127.0.0.1:" + std::to_string(gate_->port()));
  Offer("update=1;product=pellora-client;version=2.0.1");
  const Value r = Call(Main(), "update.check").get("r");
  EXPECT_EQ(r.dump(), std::string(R"({"current":")") + pl::lxc::kClientVersion +
                          R"(","latest":"2.0.1","url":")" + kDownloadUrl + R"(","error":""})");
  EXPECT_EQ(gate_->requests().size(), 1u);
}

TEST_F(UpdateCheckTest, AManifestThatDoesNotVerifyIsAnError) {
  StartWith("https://127.0.0.1:" + std::to_string(gate_->port()));
  Value v = Value::Object();
  v.set("ok", true);
  v.set("payload", "update=1;product=pellora-client;version=9");
  v.set("signature", "AAAA");
  gate_->setRoute("/api/update", [v](const pl::testgate::Request&) { return Response::Json(v); });
  const Value r = Call(Main(), "update.check").get("r");
  EXPECT_EQ(r.get("latest").asString("x"), "");
  EXPECT_EQ(r.get("error").asString(), "the update manifest does not verify");
}

TEST_F(UpdateCheckTest, AnUnreachableServerGivesAnErrorText) {
  // A loopback port that was just free and has no listener.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(s);
  StartWith("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  const Value r = Call(Main(), "update.check").get("r");
  EXPECT_EQ(r.get("current").asString(), pl::lxc::kClientVersion);
  EXPECT_EQ(r.get("latest").asString("x"), "");
  EXPECT_EQ(r.get("url").asString(), kDownloadUrl);
  EXPECT_FALSE(r.get("error").asString().empty());
}

TEST_F(UpdateCheckTest, TheQuitCutsACheckInFlightShort) {
  StartWith("https://127.0.0.1:" + std::to_string(gate_->port()));
  Response silent;
  silent.silent = true;
  silent.ending = pl::testgate::Ending::HoldOpen;
  gate_->setRoute("/api/update", [silent](const pl::testgate::Request&) { return silent; });
  Send(Main(), "update.check");
  ASSERT_TRUE(gate_->waitForRequests(1, 60000));
  // The App's end waits for its workers: curl must stop at once, not when
  // its own 20 s run out; anything well below them shows the kill.
  const auto start = std::chrono::steady_clock::now();
  app_.reset();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
            10000);
}

}  // namespace
}  // namespace pl::clientui
