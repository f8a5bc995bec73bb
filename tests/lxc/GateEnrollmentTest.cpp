// Key and one-time-code enrolment with a gate, end to end: the client's flow
// through the FIDO2 authenticator over the software FIDO2 library, against
// the test gate running the gate simulation, which checks the WebAuthn
// records and RFC 6238 codes itself.
#include "lxc/GateEnrollment.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

#include "foundation/Base64.h"
#include "foundation/EndSignal.h"
#include "lxc/GateAuthorization.h"
#include "lxc/Strings.h"
#include "tests/lxc/GateOpsHarness.h"

namespace pl::lxc::gateops {
namespace {

// Fixture on top of GateOpsTest that can also collect the challenges the simulated gate hands out,
// so a test can rebuild the exact client data the client should have hashed and sent.
class GateEnrollmentTest : public GateOpsTest {
 protected:
  // Keeps the challenge of every enrolment begin the gate answers.
  void recordChallenges() {
    // Installs an edit on the enroll/begin reply that only reads the challenge and leaves the
    // reply unchanged, appending one entry per begin answered.
    sim.setReplyEdit("/v1/enroll/begin", [this](pl::json::Value& v) { challenges.push_back(v.get("challenge").text); });
  }
  // Filled in the order begins are answered; it stays empty until recordChallenges is called and a
  // begin has run.
  std::vector<std::string> challenges;
};

std::string ExpectedClientData(const std::string& type, const std::string& challenge, const std::string& origin) {
  return "{\"type\":\"" + type + "\",\"challenge\":\"" + challenge + "\",\"origin\":\"" + origin +
         "\",\"crossOrigin\":false}";
}

// Checks a full key enrolment: one begin and one finish with exactly the listed members, the
// credential the gate stored, and the parameters the authenticator was given.
TEST_F(GateEnrollmentTest, SecurityKeyEnrolsWithExactBodies) {
  recordChallenges();
  const std::string code = sim.issueEnrollmentCode();
  EnrollResult result;
  FlowError error;
  ASSERT_TRUE(EnrollKey(endpoint, *auth, code, "Office key", result, error)) << error.message << " / " << error.detail;

  auto creds = sim.credentials();
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_FALSE(creds[0].totp);
  EXPECT_EQ(creds[0].label, "Office key");
  // The result carries the credential id as Base64url of the raw id the gate stored.
  EXPECT_EQ(result.credentialId, Base64UrlEncode(creds[0].id));
  EXPECT_EQ(result.machine, gatesim::GateSim::kMachine);
  EXPECT_EQ(result.rdpPort, 3389);
  EXPECT_EQ(result.certSha256, gate.thumbprint(0));
  EXPECT_FALSE(result.alreadyEnrolled);

  auto begins = bodies("/v1/enroll/begin");
  ASSERT_EQ(begins.size(), 1u);
  // Keys returns members in order, so this pins the member order of the begin body as well as
  // which members exist.
  EXPECT_EQ(Keys(begins[0]), (std::vector<std::string>{"clientVersion", "code", "label"}));
  EXPECT_EQ(begins[0].get("clientVersion").text, "1.28.2");
  EXPECT_EQ(begins[0].get("code").text, code);
  EXPECT_EQ(begins[0].get("label").text, "Office key");

  auto finishes = bodies("/v1/enroll/finish");
  ASSERT_EQ(finishes.size(), 1u);
  const auto& f = finishes[0];
  // The key finish body carries no clientVersion, unlike the begin body and the one-time-code
  // finish below.
  EXPECT_EQ(Keys(f), (std::vector<std::string>{"code", "credentialId", "attestationObject", "clientDataJSON", "label"}));
  EXPECT_EQ(f.get("code").text, code);
  EXPECT_EQ(f.get("label").text, "Office key");
  EXPECT_EQ(f.get("credentialId").text, Base64UrlEncode(creds[0].id));
  // Exactly one begin was answered, so challenges[0] is the challenge the client put into its
  // client data.
  ASSERT_EQ(challenges.size(), 1u);
  const std::string clientData = ExpectedClientData("webauthn.create", challenges[0], "https://gate.sim.test");
  EXPECT_EQ(f.get("clientDataJSON").text, Base64UrlEncode(clientData));
  // The attestation object of format "none" in canonical member order.
  std::vector<uint8_t> att;
  // Decoding must succeed before the prefix can be checked.
  ASSERT_TRUE(Base64UrlDecode(f.get("attestationObject").text, att));
  const std::vector<uint8_t> head = {0xA3, 0x63, 'f', 'm', 't', 0x64, 'n', 'o', 'n', 'e', 0x67, 'a', 't', 't',
                                     'S',  't',  'm', 't', 0xA0, 0x68, 'a', 'u', 't', 'h', 'D', 'a', 't', 'a'};
  // Guards the prefix comparison, which would otherwise read past the end of a shorter vector.
  ASSERT_GE(att.size(), head.size());
  // Only the leading bytes are fixed; the authenticator data after them depends on the key and its
  // counter and is not compared.
  EXPECT_EQ(std::vector<uint8_t>(att.begin(), att.begin() + head.size()), head);

  // What the key was asked for.
  ASSERT_EQ(auth->makeRequests.size(), 1u);
  const auto& m = auth->makeRequests[0];
  EXPECT_EQ(m.rpId, "gate.sim.test");
  EXPECT_EQ(m.rpName, "Sim Gate");
  EXPECT_EQ(m.userName, "operator");
  EXPECT_EQ(m.userDisplayName, "Gate Operator");
  EXPECT_EQ(m.userId, creds[0].userId);
  // The key receives only the SHA-256 of the client data, so matching it against the hash of the
  // rebuilt JSON ties what was signed to the body the gate received.
  EXPECT_EQ(m.clientDataHash, softfido2::Sha256(clientData));
  // The gate's timeout reaches the key unchanged, because 30000 lies inside the 1000 to 600000
  // range the clamp test below pins down.
  EXPECT_EQ(m.timeoutMs, 30000);
  // No credential exists yet, so nothing is excluded; the already-enrolled test below shows the
  // list filled.
  EXPECT_TRUE(m.excludeCredentials.empty());

  // The code is used up.
  EnrollResult again;
  FlowError againError;
  // The same code fails even under a new label, so the gate spends a code on the first successful
  // enrolment.
  EXPECT_FALSE(EnrollKey(endpoint, *auth, code, "Second", again, againError));
  EXPECT_EQ(againError.message, Tr().enrollmentCodeRejected);
}

// With no pin, the flow accepts the certificate met at the begin and reports its thumbprint, which
// the finish connection is then held to.
TEST_F(GateEnrollmentTest, UnpinnedBeginPinsTheFinish) {
  endpoint.thumbprint.clear();
  const std::string code = sim.issueEnrollmentCode();
  EnrollResult result;
  FlowError error;
  ASSERT_TRUE(EnrollKey(endpoint, *auth, code, "k", result, error)) << error.detail;
  EXPECT_EQ(result.certSha256, gate.thumbprint(0));
}

TEST_F(GateEnrollmentTest, CertificateSwitchedBetweenBeginAndFinishIsAMismatch) {
  endpoint.thumbprint.clear();
  // The gate presents certificate B to every connection after the begin.
  sim.setReplyEdit("/v1/enroll/begin", [this](pl::json::Value&) { gate.useCertificate(1); });
  const std::string code = sim.issueEnrollmentCode();
  EnrollResult result;
  FlowError error;
  EXPECT_FALSE(EnrollKey(endpoint, *auth, code, "k", result, error));
  EXPECT_TRUE(error.certMismatch);
  EXPECT_EQ(error.message, Tr().certificateMismatch);
  // certSha256 reports the thumbprint met at the begin, not the one found at the finish.
  EXPECT_EQ(result.certSha256, gate.thumbprint(0));
  EXPECT_TRUE(sim.credentials().empty());
  // The finish connection met certificate B and sent nothing (the gate
  // records it once the client has gone).
  EXPECT_TRUE(gate.waitForRequests(2, 5000));
  bool sawFinishAttempt = false;
  for (const auto& r : gate.requests()) {
    // Only the finish can have met certificate index 1; zero application bytes means the client
    // dropped that connection before writing any of the body.
    if (r.certificate == 1) {
      sawFinishAttempt = true;
      EXPECT_EQ(r.appBytes, 0u);
    }
  }
  EXPECT_TRUE(sawFinishAttempt);
}

TEST_F(GateEnrollmentTest, PinnedEndpointKeepsItsPinForBothSteps) {
  // Pinned to B while the gate shows A: the begin already fails, nothing sent.
  endpoint.thumbprint = gate.thumbprint(1);
  const std::string code = sim.issueEnrollmentCode();
  EnrollResult result;
  FlowError error;
  EXPECT_FALSE(EnrollKey(endpoint, *auth, code, "k", result, error));
  EXPECT_TRUE(error.certMismatch);
  // Even on a mismatch, the result reports the thumbprint actually met.
  EXPECT_EQ(result.certSha256, gate.thumbprint(0));
  EXPECT_EQ(count("/v1/enroll/finish"), 0u);
  // The flow stopped at the begin, so the key was never asked.
  EXPECT_TRUE(auth->makeRequests.empty());
}

TEST_F(GateEnrollmentTest, KeyAlreadyHoldingACredentialIsAlreadyEnrolled) {
  EnrollResult first;
  FlowError firstError;
  ASSERT_TRUE(EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), "k", first, firstError)) << firstError.detail;
  EnrollResult result;
  FlowError error;
  // The key environment is not rewritten, so the same key that holds the first credential is asked
  // again.
  EXPECT_FALSE(EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), "k2", result, error));
  // alreadyEnrolled is set while cancelled is not, which tells the key's refusal apart from the
  // user backing out.
  EXPECT_TRUE(result.alreadyEnrolled);
  EXPECT_FALSE(error.cancelled);
  EXPECT_EQ(error.message, Tr().fidoAlreadyEnrolled);
  ASSERT_EQ(auth->makeRequests.size(), 2u);
  // The second make request excludes the first credential's id, which is how the key learns it
  // already holds one.
  ASSERT_EQ(auth->makeRequests[1].excludeCredentials.size(), 1u);
  EXPECT_EQ(auth->makeRequests[1].excludeCredentials[0], sim.credentials()[0].id);
  // The gate still stores only the first credential.
  EXPECT_EQ(sim.credentials().size(), 1u);
}

TEST_F(GateEnrollmentTest, MissingRelyingPartyAndNameFallBackToTheBuiltInOnes) {
  // The gate expects the client's built-in relying party and does not name it.
  sim.setRelyingParty(kGateRpId, kGateOrigin, false);
  sim.setRpName("");
  recordChallenges();
  EnrollResult result;
  FlowError error;
  ASSERT_TRUE(EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), "k", result, error)) << error.detail;
  ASSERT_EQ(auth->makeRequests.size(), 1u);
  EXPECT_EQ(auth->makeRequests[0].rpId, kGateRpId);
  EXPECT_EQ(auth->makeRequests[0].rpName, "Pellora Gate");
  // keyEnv.calls records calls into the software FIDO2 library, so this checks the single relying
  // party set on the credential carries the built-in id and name.
  EXPECT_EQ(keyEnv.calls("fido_cred_set_rp"),
            (std::vector<std::string>{std::string("fido_cred_set_rp id=") + kGateRpId + " name=Pellora Gate"}));
  // The client data origin falls back as well, to kGateOrigin.
  EXPECT_EQ(bodies("/v1/enroll/finish")[0].get("clientDataJSON").text,
            Base64UrlEncode(ExpectedClientData("webauthn.create", challenges[0], kGateOrigin)));
}

TEST_F(GateEnrollmentTest, BeginReplyDefectsAreRefusedBeforeTheKey) {
  struct Row {
    const char* name;
    std::function<void(pl::json::Value&)> edit;
    std::string detail;
  };
  // Every defect, including a challenge that fails Base64url decoding, yields the same detail, so
  // the detail does not say which one occurred.
  const std::vector<Row> rows = {
      {"no challenge", [](pl::json::Value& v) { v.remove("challenge"); }, "enroll/begin: no challenge or user id"},
      {"empty challenge", [](pl::json::Value& v) { v.set("challenge", ""); }, "enroll/begin: no challenge or user id"},
      {"challenge not Base64url", [](pl::json::Value& v) { v.set("challenge", "**"); },
       "enroll/begin: no challenge or user id"},
      {"no user id", [](pl::json::Value& v) { v.remove("userId"); }, "enroll/begin: no challenge or user id"},
  };
  // Each row issues a fresh enrolment code, so a code used up or refused in an earlier row plays
  // no part.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim.setReplyEdit("/v1/enroll/begin", row.edit);
    // Cleared per row so the empty check below concerns this row alone.
    auth->makeRequests.clear();
    EnrollResult result;
    FlowError error;
    EXPECT_FALSE(EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), "k", result, error));
    EXPECT_EQ(error.message, Tr().gateRejected);
    EXPECT_EQ(error.detail, row.detail);
    // The defects are caught before the key is asked, so no make request is recorded.
    EXPECT_TRUE(auth->makeRequests.empty());
  }
  // No row reached the finish step.
  EXPECT_EQ(count("/v1/enroll/finish"), 0u);
}

TEST_F(GateEnrollmentTest, GateKeyTimeoutIsClamped) {
  struct Row {
    const char* name;
    pl::json::Value timeout;  // null: member left out
    int expected;
  };
  // Absent gives the default 120000; values below 1000 rise to 1000, values above 600000 fall to
  // 600000, and values in between pass unchanged. For example 999 becomes 1000 and 600001 becomes
  // 600000.
  const std::vector<Row> rows = {
      {"absent", nullptr, 120000},   {"zero", 0, 1000},
      {"negative", -1, 1000},        {"just under", 999, 1000},
      {"in range", 45000, 45000},    {"ten minutes", 600000, 600000},
      {"over", 600001, 600000},      {"huge", 1e15, 600000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // row refers to an element of rows, which lives for the whole test, so the captured reference
    // stays valid beyond the iteration.
    sim.setReplyEdit("/v1/enroll/begin", [&row](pl::json::Value& v) {
      if (row.timeout.isNull()) v.remove("timeoutMs");
      else v.set("timeoutMs", row.timeout);
    });
    auth->makeRequests.clear();
    EnrollResult result;
    FlowError error;
    // The outcome is ignored because only the timeout handed to the key matters here, and the make
    // request is recorded whether or not the enrolment then succeeds.
    EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), "k", result, error);
    ASSERT_EQ(auth->makeRequests.size(), 1u);
    EXPECT_EQ(auth->makeRequests[0].timeoutMs, row.expected);
  }
}

TEST_F(GateEnrollmentTest, EnrolmentCodeRules) {
  struct Row {
    const char* name;
    int64_t ageSeconds;  // how old the code is at the begin
    bool wrongCode;
    bool accepted;
  };
  // A code lives fifteen minutes with the limit exclusive: 899 seconds old is accepted, 900 is
  // refused.
  const std::vector<Row> rows = {
      {"fresh", 0, false, true},
      {"fourteen minutes fifty-nine", 15 * 60 - 1, false, true},
      {"fifteen minutes", 15 * 60, false, false},
      {"a day", 86400, false, false},
      {"never issued", 0, true, false},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh key each time, so exclusion plays no part.
    keyEnv.write("device = key-" + std::to_string(index++) + "\n");
    std::string code = sim.issueEnrollmentCode();
    // Swaps in a code the simulation never issued, leaving the issued one unused.
    if (row.wrongCode) code = "0000-0000";
    // Moves the simulated clock after issuing and before the begin, so the age is measured at the
    // begin.
    sim.advance(row.ageSeconds);
    EnrollResult result;
    FlowError error;
    EXPECT_EQ(EnrollKey(endpoint, *auth, code, "k", result, error), row.accepted) << error.detail;
    if (!row.accepted) {
      EXPECT_EQ(error.message, Tr().enrollmentCodeRejected);
      EXPECT_EQ(error.detail, "gate: bad_enrollment_code: the enrolment code is wrong or expired");
    }
  }
}

TEST_F(GateEnrollmentTest, OneTimeCodeAcceptedAfterFourRefusals) {
  sim.setMethod(gatesim::Method::Totp);
  // The next four codes are refused whatever they are, so the fifth, from appCode, is the first
  // accepted.
  sim.refuseNextCodes(4);
  nextCode = [this] { return appCode(); };
  const std::string code = sim.issueEnrollmentCode();
  // Capture starts after setup, so the checked log holds only the enrolment's output.
  testing::internal::CaptureStderr();
  EnrollResult result;
  FlowError error;
  bool ok = EnrollKey(endpoint, *auth, code, "Phone", result, error);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << error.detail;

  // One prompt per attempt: the first has no hint, and each of the four after a refusal has the
  // mismatch hint.
  ASSERT_EQ(prompts.size(), 5u);
  EXPECT_EQ(prompts[0].hint, "");
  for (size_t i = 1; i < prompts.size(); ++i) EXPECT_EQ(prompts[i].hint, Tr().appCodeMismatch) << i;
  // Every prompt shows the same secret and a URI containing it, so refusals do not lead the gate
  // to issue a new secret.
  const std::string secret = sim.lastTotpSecret();
  for (const Prompt& p : prompts) {
    EXPECT_EQ(p.secret, secret);
    EXPECT_NE(p.uri.find("secret=" + secret), std::string::npos);
  }
  auto finishes = bodies("/v1/enroll/finish");
  ASSERT_EQ(finishes.size(), 5u);
  // The enrolment token from the begin is sent unchanged by all five finishes.
  std::string token = finishes[0].get("enrollToken").text;
  EXPECT_FALSE(token.empty());
  for (size_t i = 0; i < finishes.size(); ++i) {
    SCOPED_TRACE(i);
    // Unlike the key finish, this body carries clientVersion, the enrolment token and the typed
    // code, in this order.
    EXPECT_EQ(Keys(finishes[i]), (std::vector<std::string>{"clientVersion", "code", "label", "enrollToken", "totpCode"}));
    EXPECT_EQ(finishes[i].get("clientVersion").text, "1.28.2");
    EXPECT_EQ(finishes[i].get("code").text, code);
    EXPECT_EQ(finishes[i].get("label").text, "Phone");
    EXPECT_EQ(finishes[i].get("enrollToken").text, token);
    EXPECT_EQ(finishes[i].get("totpCode").text, prompts[i].given);
  }
  auto creds = sim.credentials();
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_TRUE(creds[0].totp);
  EXPECT_EQ(result.credentialId, Base64UrlEncode(creds[0].id));
  EXPECT_EQ(result.certSha256, gate.thumbprint(0));
  // The one-time-code path never asks the key.
  EXPECT_TRUE(auth->makeRequests.empty());
  // Neither the enrolment code, the secret nor a typed code reaches the log.
  for (const std::string& secretText : {code, secret, prompts[4].given}) EXPECT_EQ(log.find(secretText), std::string::npos);
}

// Five refusals use up the attempts: five prompts and five finishes, and no sixth code is asked
// for.
TEST_F(GateEnrollmentTest, FiveRefusedCodesEndTheEnrolment) {
  sim.setMethod(gatesim::Method::Totp);
  sim.refuseNextCodes(5);
  nextCode = [this] { return appCode(); };
  EnrollResult result;
  FlowError error;
  EXPECT_FALSE(EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), "Phone", result, error));
  EXPECT_EQ(prompts.size(), 5u);
  EXPECT_EQ(count("/v1/enroll/finish"), 5u);
  EXPECT_EQ(error.message, Tr().oneTimeCodeRejected);
  EXPECT_EQ(error.detail, "enroll: five wrong codes");
  EXPECT_TRUE(sim.credentials().empty());
}

// An expired enrolment code at a finish ends the loop at once instead of counting as another wrong
// one-time code.
TEST_F(GateEnrollmentTest, BadEnrolmentCodeDuringTheCodeLoopEndsAtOnce) {
  sim.setMethod(gatesim::Method::Totp);
  sim.refuseNextCodes(1);
  nextCode = [this] {
    // The enrolment code runs out while the user reads the second code.
    if (prompts.size() == 1) sim.advance(16 * 60);
    return appCode();
  };
  EnrollResult result;
  FlowError error;
  EXPECT_FALSE(EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), "Phone", result, error));
  // Two prompts and two finishes, not five: the loop stops on the first expired-code reply.
  EXPECT_EQ(prompts.size(), 2u);
  EXPECT_EQ(count("/v1/enroll/finish"), 2u);
  EXPECT_EQ(error.message, Tr().enrollmentCodeRejected);
}

// Emptying any one of the three members is enough to refuse the begin reply before the user is
// prompted.
TEST_F(GateEnrollmentTest, OneTimeCodeBeginWithoutTokenOrSecretIsRefusedWithoutPrompt) {
  sim.setMethod(gatesim::Method::Totp);
  nextCode = [this] { return appCode(); };
  for (const char* member : {"enrollToken", "totpSecret", "totpUri"}) {
    SCOPED_TRACE(member);
    sim.setReplyEdit("/v1/enroll/begin", [member](pl::json::Value& v) { v.set(member, ""); });
    EnrollResult result;
    FlowError error;
    EXPECT_FALSE(EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), "Phone", result, error));
    EXPECT_EQ(error.message, Tr().gateRejected);
    EXPECT_EQ(error.detail, "enroll/begin: no one-time-code secret");
  }
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(count("/v1/enroll/finish"), 0u);
}

// nextCode is not replaced here; the flow reports that no code was entered, marks the error
// cancelled and sends no finish.
TEST_F(GateEnrollmentTest, DeclinedCodeCancels) {
  sim.setMethod(gatesim::Method::Totp);
  EnrollResult result;
  FlowError error;
  EXPECT_FALSE(EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), "Phone", result, error));
  EXPECT_TRUE(error.cancelled);
  EXPECT_EQ(error.message, Tr().oneTimeCodeCancelled);
  EXPECT_EQ(error.detail, "enroll: no one-time code entered");
  EXPECT_EQ(count("/v1/enroll/finish"), 0u);
}

TEST_F(GateEnrollmentTest, EndCancelsTheEnrolmentAndTheGateKeepsNothing) {
  sim.setMethod(gatesim::Method::Totp);
  struct Row {
    const char* name;
    // Fired before the enrolment; else while the user types the code.
    bool before;
    size_t begins;
  };
  // Fired before: no begin and no prompt. Fired while typing: the begin goes out and one prompt
  // appears, but the finish never connects.
  const Row rows[] = {{"fired before the begin", true, 0}, {"fired while the code is typed", false, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new signal for each row, since nothing here resets a fired one.
    pl::EndSignal end;
    if (row.before) end.fire();
    // Fires from inside the prompt, so the flow already holds the user's code when it meets the
    // signal.
    nextCode = [&] {
      end.fire();
      return appCode();
    };
    gate.clearRequests();
    prompts.clear();
    EnrollResult result;
    FlowError error;
    // Declared just before the call, so the signal is in scope for the whole EnrollKey call.
    pl::EndSignal::Scope scope(&end);
    EXPECT_FALSE(EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), "Phone", result, error));
    EXPECT_TRUE(error.cancelled);
    // Both rows report cancellation with the key-cancel message, even on the one-time-code path.
    EXPECT_EQ(error.message, Tr().fidoCancelled);
    EXPECT_EQ(prompts.size(), row.before ? 0u : 1u);
    EXPECT_EQ(count("/v1/enroll/begin"), row.begins);
    // The typed code never left: the finish was cut before it connected.
    EXPECT_EQ(count("/v1/enroll/finish"), 0u);
  }
  // Neither row left a credential at the gate.
  EXPECT_TRUE(sim.credentials().empty());
}

// Codes from one step before or after the current one pass; codes two steps off fail on every one
// of the five attempts.
TEST_F(GateEnrollmentTest, OneTimeCodeWindowIsOneStepEitherSide) {
  sim.setMethod(gatesim::Method::Totp);
  struct Row {
    int steps;
    bool accepted;
  };
  for (Row row : {Row{-2, false}, Row{-1, true}, Row{0, true}, Row{1, true}, Row{2, false}}) {
    SCOPED_TRACE(row.steps);
    prompts.clear();
    // row is this iteration's own copy, alive for the EnrollKey call that uses the capture.
    nextCode = [this, &row] { return appCode(row.steps); };
    EnrollResult result;
    FlowError error;
    EXPECT_EQ(EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), "Phone", result, error), row.accepted);
    // An accepted code needs one prompt; a refused offset keeps failing until all five prompts are
    // spent.
    EXPECT_EQ(prompts.size(), row.accepted ? 1u : 5u);
  }
}

// Ports 0 and 70000 fall outside the TCP port range, while 3389 above is accepted.
TEST_F(GateEnrollmentTest, FinishRdpPortOutsideThePortRangeIsRefused) {
  for (int port : {0, 70000}) {
    SCOPED_TRACE(port);
    // A fresh key per iteration, so exclusion plays no part in the second one.
    keyEnv.write("device = key-" + std::to_string(port) + "\n");
    sim.setReplyEdit("/v1/enroll/finish", [port](pl::json::Value& v) { v.set("rdpPort", port); });
    EnrollResult result;
    FlowError error;
    EXPECT_FALSE(EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), "k", result, error));
    EXPECT_EQ(error.message, Tr().gateRejected);
    EXPECT_EQ(error.detail, "enroll/finish: the gate gives an invalid rdpPort");
  }
}

// The one-time codes the simulation accepts are RFC 6238's (appendix B,
// SHA-1, cut to six digits), and its Base32 is RFC 4648's.
TEST(GateSimCodes, Rfc6238AndRfc4648Vectors) {
  const std::string seed = "12345678901234567890";
  const std::vector<uint8_t> key(seed.begin(), seed.end());
  // Each pair is a time in seconds and the six-digit code expected for it; codes keep leading
  // zeros, and the last time exceeds 32 bits, so the step counter must be computed in 64 bits.
  const std::pair<int64_t, const char*> vectors[] = {{59, "287082"},         {1111111109, "081804"},
                                                     {1111111111, "050471"}, {1234567890, "005924"},
                                                     {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& [t, code] : vectors) {
    SCOPED_TRACE(t);
    EXPECT_EQ(gatesim::TotpCode(key, t), code);
  }
  // Each pair is plain text and its unpadded Base32; input lengths one to six cover every count of
  // bytes left over from a five-byte group.
  const std::pair<const char*, const char*> b32[] = {{"f", "MY"},          {"fo", "MZXQ"},         {"foo", "MZXW6"},
                                                     {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& [plain, text] : b32) {
    SCOPED_TRACE(plain);
    std::vector<uint8_t> bytes(plain, plain + std::strlen(plain));
    EXPECT_EQ(gatesim::Base32Encode(bytes), text);
    std::vector<uint8_t> back;
    // Six = signs are appended whatever the text's length, so the decoder must skip trailing
    // padding instead of requiring the exact amount.
    ASSERT_TRUE(gatesim::Base32Decode(std::string(text) + "======", back));
    EXPECT_EQ(back, bytes);
  }
}

}  // namespace
}  // namespace pl::lxc::gateops
