// Shared fixture of the gate-operation tests: the in-process test gate with
// the gate simulation on it, the software FIDO2 library (named by
// PELLORA_LIBFIDO2 in the test's environment) with a fresh configuration,
// and a Fido2Authenticator whose code prompts are scripted by the test and
// whose key requests are recorded on their way through.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Json.h"
#include "lxc/Fido2Authenticator.h"
#include "lxc/GateTransport.h"
#include "tests/lxc/SoftFido2Harness.h"
#include "tests/support/gatesim/GateSim.h"
#include "tests/support/testgate/TestGate.h"

namespace pl::lxc::gateops {

using Bytes = std::vector<uint8_t>;

// The real authenticator with the requests it was given kept for the test.
class RecordingAuthenticator : public Authenticator {
 public:
  explicit RecordingAuthenticator(std::unique_ptr<Fido2Authenticator> inner) : inner_(std::move(inner)) {}
  bool makeCredential(const MakeCredentialRequest& request, Registration& out, FidoError& error) override {
    makeRequests.push_back(request);
    return inner_->makeCredential(request, out, error);
  }
  bool getAssertion(const GetAssertionRequest& request, Assertion& out, FidoError& error) override {
    assertRequests.push_back(request);
    return inner_->getAssertion(request, out, error);
  }
  void cancel() override { inner_->cancel(); }
  bool askOneTimeCode(bool retry, pl::SecretString& code) override { return inner_->askOneTimeCode(retry, code); }
  bool enrollOneTimeCode(const pl::SecretString& secret, const pl::SecretString& uri, const std::string& hint,
                         pl::SecretString& code) override {
    return inner_->enrollOneTimeCode(secret, uri, hint, code);
  }

  std::vector<MakeCredentialRequest> makeRequests;
  std::vector<GetAssertionRequest> assertRequests;

 private:
  std::unique_ptr<Fido2Authenticator> inner_;
};

// One code prompt as the authenticator's callbacks saw it.
struct Prompt {
  bool retry = false;
  std::string secret, uri, hint;
  std::string given;  // what the test typed; empty: declined
};

class GateOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gate.started()) << gate.startError();
    ASSERT_TRUE(Fido2Authenticator::Available(nullptr)) << "PELLORA_LIBFIDO2 must name the software library";
    // A fixed gate clock in the middle of a 30-second step, so one-time codes
    // never straddle a step boundary.
    sim.setNow(1700000000 + 15);
    endpoint.host = "127.0.0.1";
    endpoint.port = gate.port();
    endpoint.thumbprint = gate.thumbprint(0);
    auth = std::make_unique<RecordingAuthenticator>(std::make_unique<Fido2Authenticator>(
        [this](const std::string& text) { statuses.push_back(text); }, nullptr,
        [this](bool retry, pl::SecretString& code) {
          Prompt p;
          p.retry = retry;
          p.given = nextCode ? nextCode() : std::string();
          code.assign(p.given);
          prompts.push_back(p);
          return !code.empty();
        },
        [this](const pl::SecretString& secret, const pl::SecretString& uri, const std::string& hint,
               pl::SecretString& code) {
          Prompt p;
          p.secret = secret.view();
          p.uri = uri.view();
          p.hint = hint;
          shownSecret = secret.view();
          p.given = nextCode ? nextCode() : std::string();
          code.assign(p.given);
          prompts.push_back(p);
          return !code.empty();
        }));
  }

  // The code an authenticator app shows for the secret last handed out, at
  // the gate's time plus `steps` time steps.
  std::string appCode(int steps = 0) const {
    Bytes secret;
    EXPECT_TRUE(gatesim::Base32Decode(shownSecret, secret));
    return gatesim::TotpCode(secret, sim.now() + 30 * steps);
  }

  // Bodies the gate received on `path`, parsed, in order.
  std::vector<pl::json::Value> bodies(const std::string& path) const {
    std::vector<pl::json::Value> out;
    for (const auto& r : gate.requests()) {
      if (r.path != path) continue;
      pl::json::Value v;
      EXPECT_TRUE(pl::json::Value::tryParse(r.body, v)) << r.body;
      out.push_back(v);
    }
    return out;
  }
  size_t count(const std::string& path) const { return bodies(path).size(); }

  // The key's environment is set before any gate thread runs.
  softfido2::Env keyEnv;
  pl::testgate::TestGate gate;
  gatesim::GateSim sim{gate};
  Endpoint endpoint;
  std::unique_ptr<RecordingAuthenticator> auth;
  std::vector<std::string> statuses;
  std::vector<Prompt> prompts;
  std::function<std::string()> nextCode;
  std::string shownSecret;
};

// Member names of an object, in order.
inline std::vector<std::string> Keys(const pl::json::Value& v) { return v.keys; }

inline int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace pl::lxc::gateops
