// The whole life of a credential at a gate, end to end: enrol, authorize
// with a stream token, open a stream with it, revoke, and find the token
// dead; once with a security key (the FIDO2 authenticator over the software
// FIDO2 library) and once with an authenticator app's one-time codes. The
// log of the whole run must hold none of the secrets that passed through.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "foundation/Base64.h"
#include "lxc/GateAuthorization.h"
#include "lxc/GateEnrollment.h"
#include "lxc/GateStreamOpen.h"
#include "lxc/Strings.h"
#include "tests/lxc/GateOpsHarness.h"

namespace pl::lxc::gateops {
namespace {

Bytes NewViewerKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  unsigned char buf[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len);
  EVP_PKEY_free(key);
  return Bytes(buf, buf + len);
}

class GateEndToEndTest : public GateOpsTest {
 protected:
  // Grant, stream, revocation and the dead token, for an enrolled credential.
  void grantStreamRevoke(const std::string& label) {
    AuthResult grant;
    FlowError error;
    ASSERT_TRUE(Authorize(endpoint, *auth, true, grant, error)) << error.message << " / " << error.detail;
    EXPECT_EQ(grant.credentialLabel, label);
    EXPECT_EQ(grant.gateAddress, "127.0.0.1");
    ASSERT_EQ(sim.grants().size(), 1u);
    EXPECT_EQ(grant.streamToken.view(), sim.grants()[0].streamToken);
    EXPECT_GE(grant.beginMs, 0);
    EXPECT_GE(grant.keyMs, 0);
    EXPECT_GE(grant.finishMs, 0);
    secrets.emplace_back(grant.streamToken.view());

    StreamOpenRequest request;
    request.token.assign(grant.streamToken.view());
    request.viewerKey = NewViewerKey();
    request.candidates = {"127.0.0.1:51000"};
    request.viewerPort = 51000;
    request.credentialLabel = grant.credentialLabel;
    StreamOpenResult opened;
    ASSERT_TRUE(OpenStream(endpoint, request, opened, error)) << error.message << " / " << error.detail;
    EXPECT_EQ(opened.hostKey, sim.hostPublicKey());
    ASSERT_EQ(sim.streamOpens().size(), 1u);
    EXPECT_EQ(sim.streamOpens()[0].token, grant.streamToken.view());
    EXPECT_EQ(sim.streamOpens()[0].viewerKey, request.viewerKey);
    EXPECT_FALSE(sim.agree(request.viewerKey).empty());
    secrets.push_back(opened.inviteToken);
    for (const auto& relay : opened.relays) secrets.emplace_back(relay.token.view());

    RevokeGrant(endpoint);
    EXPECT_EQ(sim.revocations(), 1);
    EXPECT_TRUE(sim.grants().empty());
    StreamOpenResult again;
    FlowError againError;
    EXPECT_FALSE(OpenStream(endpoint, request, again, againError));
    EXPECT_EQ(againError.detail.rfind("gate: bad_stream_token: ", 0), 0u) << againError.detail;
  }

  void expectNoSecretIn(const std::string& log) {
    for (const std::string& s : secrets) {
      if (s.empty()) continue;
      EXPECT_EQ(log.find(s), std::string::npos) << "a secret reached the log";
    }
  }

  std::vector<std::string> secrets;
};

TEST_F(GateEndToEndTest, SecurityKey) {
  keyEnv.write("devices = 1\nuser_id = 1\n");
  testing::internal::CaptureStderr();
  const std::string code = sim.issueEnrollmentCode();
  secrets.push_back(code);
  // First contact: no pin yet, the enrolment records it.
  Endpoint first = endpoint;
  first.thumbprint.clear();
  EnrollResult enrolled;
  FlowError error;
  ASSERT_TRUE(EnrollKey(first, *auth, code, "Travel key", enrolled, error)) << error.message << " / " << error.detail;
  EXPECT_EQ(enrolled.certSha256, gate.thumbprint(0));
  endpoint.thumbprint = enrolled.certSha256;
  ASSERT_EQ(sim.credentials().size(), 1u);
  const uint32_t enrolledCount = sim.credentials()[0].signCount;

  grantStreamRevoke("Travel key");
  // The gate saw the key's counter rise.
  EXPECT_GT(sim.credentials()[0].signCount, enrolledCount);
  std::string log = testing::internal::GetCapturedStderr();
  expectNoSecretIn(log);
  EXPECT_TRUE(prompts.empty());
  EXPECT_TRUE(sim.refusals().size() == 1u && sim.refusals()[0].code == "bad_stream_token");
}

TEST_F(GateEndToEndTest, OneTimeCodes) {
  sim.setMethod(gatesim::Method::Totp);
  testing::internal::CaptureStderr();
  const std::string code = sim.issueEnrollmentCode();
  secrets.push_back(code);
  // The first two codes typed at enrolment are refused, then the app's code.
  sim.refuseNextCodes(2);
  nextCode = [this] { return appCode(); };
  EnrollResult enrolled;
  FlowError error;
  ASSERT_TRUE(EnrollKey(endpoint, *auth, code, "Phone app", enrolled, error)) << error.message << " / " << error.detail;
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0].hint, "");
  EXPECT_EQ(prompts[1].hint, Tr().appCodeMismatch);
  EXPECT_EQ(prompts[2].hint, Tr().appCodeMismatch);
  secrets.push_back(sim.lastTotpSecret());
  for (const Prompt& p : prompts) secrets.push_back(p.given);
  secrets.push_back(bodies("/v1/enroll/finish")[0].get("enrollToken").text);

  // Half a minute later, the sign-in with one refused code first.
  sim.advance(30);
  prompts.clear();
  gate.clearRequests();
  sim.refuseNextCodes(1);
  ASSERT_NO_FATAL_FAILURE(grantStreamRevoke("Phone app"));
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_FALSE(prompts[0].retry);
  EXPECT_TRUE(prompts[1].retry);
  for (const Prompt& p : prompts) secrets.push_back(p.given);
  auto finishes = bodies("/v1/auth/finish");
  ASSERT_EQ(finishes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Keys(finishes[i]),
              (std::vector<std::string>{"clientVersion", "authMethod", "challenge", "totpCode", "wantStreamToken"}));
    EXPECT_EQ(finishes[i].get("totpCode").text, prompts[i].given);
  }
  EXPECT_TRUE(auth->assertRequests.empty());
  std::string log = testing::internal::GetCapturedStderr();
  expectNoSecretIn(log);
}

}  // namespace
}  // namespace pl::lxc::gateops
