// Authorization and revocation end to end: the client's flow through the
// FIDO2 authenticator over the software FIDO2 library, against the test gate
// running the gate simulation (real ECDSA, counters, challenges, RFC 6238).
#include "lxc/GateAuthorization.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <stdexcept>
#include <thread>

#include "foundation/Base64.h"
#include "foundation/EndSignal.h"
#include "foundation/OpenSslPtr.h"
#include "lxc/GateEnrollment.h"
#include "lxc/Strings.h"
#include "tests/lxc/GateOpsHarness.h"

namespace pl::lxc::gateops {
namespace {

using pl::json::Value;

class GateAuthorizationTest : public GateOpsTest {
 protected:
  // Enrols one key through the real enrolment flow, using a fresh code from the simulation.
  // ASSERT_TRUE in a void helper returns only from the helper, so a failed enrolment is reported
  // but the calling test keeps running.
  void enrolKey(const std::string& label = "Desk key") {
    EnrollResult result;
    FlowError error;
    ASSERT_TRUE(EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), label, result, error)) << error.detail;
    // Clears the gate, key and prompt records left by enrolment, so each test counts only the
    // requests, key calls and prompts of its own authorizations.
    after();
  }
  void enrolCodes() {
    // Switches the simulation to one-time codes before enrolling, so the credential the gate
    // stores is a code-based one named "Phone" rather than a key.
    sim.setMethod(gatesim::Method::Totp);
    // Enrolment asks for a code from the app, and this hook supplies the current one each time it
    // is asked.
    nextCode = [this] { return appCode(); };
    EnrollResult result;
    FlowError error;
    ASSERT_TRUE(EnrollKey(endpoint, *auth, sim.issueEnrollmentCode(), "Phone", result, error)) << error.detail;
    // The next code the app shows.
    sim.advance(30);
    after();
  }
  // Resets the shared records and installs a begin-reply edit that stores every challenge the gate
  // hands out. Any later setReplyEdit on the begin path replaces this edit, and from then on the
  // challenges are no longer recorded.
  void after() {
    gate.clearRequests();
    keyEnv.clearLog();
    prompts.clear();
    auth->assertRequests.clear();
    // The challenges are collected in the order the gate issued them, so challenges[i] belongs to
    // the i-th begin call of the test.
    sim.setReplyEdit("/v1/auth/begin", [this](Value& v) { challenges.push_back(v.get("challenge").text); });
  }
  // Runs one authorization with the fixture's key, keeping the outcome in result and error and the
  // captured stderr in log.
  bool authorize(bool wantStreamToken = false) {
    // Starts from empty values, so a field left unset by this call cannot pass a check because an
    // earlier call set it.
    result = AuthResult();
    error = FlowError();
    // Stderr is captured for the whole flow, so warnLines and the code-leak check can inspect what
    // the client logged.
    testing::internal::CaptureStderr();
    bool ok = Authorize(endpoint, *auth, wantStreamToken, result, error);
    log = testing::internal::GetCapturedStderr();
    return ok;
  }
  // Keeps only the flow's own warning lines, so transport noise in the same log does not upset
  // exact comparisons.
  std::string warnLines() const {
    std::string out;
    size_t pos = 0;
    // The flow's own lines (the transport logs its failures too).
    while ((pos = log.find("[WARN ] auth", pos)) != std::string::npos) {
      // If the last matching line has no newline, end is npos. substr then takes the rest of the
      // log, and the next find from npos ends the loop.
      size_t end = log.find('\n', pos);
      out += log.substr(pos, end - pos) + "\n";
      pos = end;
    }
    return out;
  }

  // Shared by the helpers and the tests: the challenges seen, and the outcome and stderr of the
  // last authorize call.
  std::vector<std::string> challenges;
  AuthResult result;
  FlowError error;
  std::string log;
};

// Builds the exact clientDataJSON text the client is expected to sign, with fixed member order and
// no spaces. The tests compare its Base64url form byte for byte, so any change in layout shows up
// as a mismatch.
std::string ExpectedClientData(const std::string& challenge, const std::string& origin) {
  return "{\"type\":\"webauthn.get\",\"challenge\":\"" + challenge + "\",\"origin\":\"" + origin +
         "\",\"crossOrigin\":false}";
}

TEST_F(GateAuthorizationTest, KeyProofGivesTheGrant) {
  enrolKey();
  ASSERT_TRUE(authorize()) << error.message << " / " << error.detail;
  // The grant lasts 3600 s, counted from the simulation's clock rather than wall time.
  EXPECT_EQ(result.expiresAt, sim.now() + 3600);
  EXPECT_EQ(result.grantSeconds, 3600);
  EXPECT_EQ(result.rdpPort, 3389);
  EXPECT_EQ(result.extraPorts, std::vector<int>{22});
  EXPECT_EQ(result.machine, gatesim::GateSim::kMachine);
  EXPECT_EQ(result.clientIp, "127.0.0.1");
  EXPECT_EQ(result.credentialLabel, "Desk key");
  EXPECT_EQ(result.gateVersion, gatesim::GateSim::kGateVersion);
  // No stream token was asked for, so the token stays empty.
  EXPECT_EQ(result.streamToken.view(), "");
  EXPECT_EQ(result.gateAddress, "127.0.0.1");
  EXPECT_EQ(result.tunnel.port, 0);
  EXPECT_TRUE(result.tunnel.host.empty());
  EXPECT_EQ(result.rdpCertSha256, "");
  EXPECT_EQ(warnLines(), "");
  // Exactly one grant exists at the gate after one successful proof.
  ASSERT_EQ(sim.grants().size(), 1u);

  // The finish body, member by member and in order.
  auto begins = bodies("/v1/auth/begin");
  ASSERT_EQ(begins.size(), 1u);
  // The begin body carries only the client version, with no credential or user information.
  EXPECT_EQ(Keys(begins[0]), std::vector<std::string>{"clientVersion"});
  auto finishes = bodies("/v1/auth/finish");
  ASSERT_EQ(finishes.size(), 1u);
  const Value& f = finishes[0];
  EXPECT_EQ(Keys(f), (std::vector<std::string>{"clientVersion", "credentialId", "authenticatorData", "clientDataJSON",
                                               "signature"}));
  EXPECT_EQ(f.get("clientVersion").text, "1.28.2");
  auto creds = sim.credentials();
  ASSERT_EQ(creds.size(), 1u);
  // The credential id sent is the Base64url form of the id the gate enrolled.
  EXPECT_EQ(f.get("credentialId").text, Base64UrlEncode(creds[0].id));
  ASSERT_EQ(challenges.size(), 1u);
  const std::string clientData = ExpectedClientData(challenges[0], "https://gate.sim.test");
  EXPECT_EQ(f.get("clientDataJSON").text, Base64UrlEncode(clientData));
  std::vector<uint8_t> authData, sig;
  ASSERT_TRUE(Base64UrlDecode(f.get("authenticatorData").text, authData));
  ASSERT_TRUE(Base64UrlDecode(f.get("signature").text, sig));
  // The signature checks out under the enrolled key, computed here apart from
  // both the client and the simulation.
  EXPECT_TRUE(softfido2::VerifyEs256(creds[0].x, creds[0].y, authData, softfido2::Sha256(clientData), sig));
  // Assertion authenticator data is a 32-byte rpId hash, one flag byte and a 4-byte counter, 37
  // bytes in all. With no extensions nothing follows.
  ASSERT_EQ(authData.size(), 37u);
  // Bytes 33 to 36 are the counter, most significant byte first: 00 00 00 02 reads as 2. The gate
  // must have stored the same value the key just signed.
  EXPECT_EQ(creds[0].signCount, (uint32_t{authData[33]} << 24) | (uint32_t{authData[34]} << 16) |
                                    (uint32_t{authData[35]} << 8) | authData[36]);

  ASSERT_EQ(auth->assertRequests.size(), 1u);
  const auto& a = auth->assertRequests[0];
  EXPECT_EQ(a.rpId, "gate.sim.test");
  // The key signs the hash of exactly the client data sent to the gate, which ties the key request
  // to the finish body.
  EXPECT_EQ(a.clientDataHash, softfido2::Sha256(clientData));
  // Only the enrolled credential is offered to the key.
  EXPECT_EQ(a.allowCredentials, std::vector<std::vector<uint8_t>>{creds[0].id});
  EXPECT_EQ(a.timeoutMs, 30000);
  EXPECT_FALSE(a.requireUserVerification);

  // A second grant needs a higher counter and a fresh challenge: both given.
  ASSERT_TRUE(authorize()) << error.detail;
  ASSERT_EQ(challenges.size(), 2u);
  EXPECT_NE(challenges[0], challenges[1]);
}

TEST_F(GateAuthorizationTest, UserHandleAndStreamTokenMembers) {
  // Writes the software key's settings before enrolment. With these settings the finish body is
  // expected to gain a userHandle member.
  keyEnv.write("devices = 1\nuser_id = 1\n");
  enrolKey();
  ASSERT_TRUE(authorize(true)) << error.detail;
  const Value f = bodies("/v1/auth/finish")[0];
  EXPECT_EQ(Keys(f), (std::vector<std::string>{"clientVersion", "credentialId", "authenticatorData", "clientDataJSON",
                                               "signature", "userHandle", "wantStreamToken"}));
  // userHandle is the Base64url form of the user id the gate stored with the credential.
  EXPECT_EQ(f.get("userHandle").text, Base64UrlEncode(sim.credentials()[0].userId));
  // wantStreamToken must be a real JSON boolean set to true, not text.
  EXPECT_TRUE(f.get("wantStreamToken").isBool() && f.get("wantStreamToken").boolean);
  ASSERT_EQ(sim.grants().size(), 1u);
  EXPECT_FALSE(result.streamToken.empty());
  // The token the client returns is the one the simulation attached to the grant.
  EXPECT_EQ(result.streamToken.view(), sim.grants()[0].streamToken);
}

TEST_F(GateAuthorizationTest, RefusedKeyProofsAndTheirTexts) {
  enrolKey();
  // A credential the key holds for this relying party but the gate never
  // enrolled (the gate lost it, or it was enrolled elsewhere).
  MakeCredentialRequest other;
  // A registration for the same relying party made outside the gate's enrolment. The gate has no
  // record of its id, so a proof with it must come back as unknown_credential.
  other.rpId = "gate.sim.test";
  other.rpName = "Elsewhere";
  other.userId = {9, 9, 9};
  other.clientDataHash = softfido2::Sha256("x");
  other.timeoutMs = 30000;
  Registration stray;
  FidoError strayError;
  // The credential is made on the spare device, and the environment is then set back to one device
  // so that the enrolled key is used again.
  keyEnv.write("device = spare\n");
  ASSERT_TRUE(auth->makeCredential(other, stray, strayError)) << strayError.detail;
  keyEnv.write("devices = 1\n");

  // Each row brackets one fault between setUp and tearDown and names the user text and the gate
  // code it must produce. The rows share one gate and one key, so their order matters.
  struct Row {
    const char* name;
    std::function<void()> setUp;
    std::function<void()> tearDown;
    std::string message;
    std::string code;  // the gate's; empty when the gate is not asked to finish
  };
  const std::vector<Row> rows = {
      // First, while the gate's counter equals the key's.
      {"counter not advanced", [&] { keyEnv.write("devices = 1\ncounter = frozen\n"); },
       [&] { keyEnv.write("devices = 1\n"); }, Tr().counterNotAdvanced, "counter_replay"},
      {"rate limited", [&] { sim.setRateLimited(true); }, [&] { sim.setRateLimited(false); }, Tr().rateLimited,
       "rate_limited"},
      {"expired challenge", [&] { sim.setChallengeLifetime(0); }, [&] { sim.setChallengeLifetime(120); },
       Tr().confirmationTimedOut, "challenge_expired"},
      // The begin reply names another origin than the one the gate checks:
      // the client data the key signed does not answer for this gate.
      {"foreign origin",
       [&] { sim.setReplyEdit("/v1/auth/begin", [](Value& v) { v.set("origin", "https://elsewhere.test"); }); },
       [&] { sim.setReplyEdit("/v1/auth/begin", nullptr); },
       Tr().gateRejected + " (client data has the wrong origin)", "bad_client_data"},
      {"bad signature", [&] { keyEnv.write("devices = 1\nbad_signature = 1\n"); },
       [&] { keyEnv.write("devices = 1\n"); }, Tr().signatureInvalid, "bad_signature"},
      {"unknown credential",
       [&] {
         keyEnv.write("device = spare\n");
         sim.setReplyEdit("/v1/auth/begin",
                          [&](Value& v) {
                            Value allow = Value::Array();
                            allow.push(Base64UrlEncode(stray.credentialId));
                            v.set("allowCredentials", allow);
                          });
       },
       [&] {
         keyEnv.write("devices = 1\n");
         sim.setReplyEdit("/v1/auth/begin", nullptr);
       },
       Tr().keyNotEnrolled, "unknown_credential"},
  };
  // Clearing the request log for each row lets the begin and finish counts below cover that row
  // alone.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gate.clearRequests();
    row.setUp();
    EXPECT_FALSE(authorize());
    // The fault is undone before any check runs, so a failing check cannot leave it in place for
    // the next row.
    row.tearDown();
    EXPECT_EQ(error.message, row.message);
    // rfind with position 0 is a starts-with test: the detail must begin with "gate: <code>: ".
    EXPECT_EQ(error.detail.rfind("gate: " + row.code + ": ", 0), 0u) << error.detail;
    EXPECT_FALSE(error.cancelled);
    EXPECT_FALSE(error.certMismatch);
    // A refused key proof is never retried.
    EXPECT_EQ(count("/v1/auth/begin"), 1u);
    // At most one finish, because a refusal at the begin step, such as rate limiting, sends none.
    EXPECT_LE(count("/v1/auth/finish"), 1u);
    EXPECT_EQ(warnLines(), "");
    // The simulation's own refusal record must agree with the code the client reported.
    ASSERT_FALSE(sim.refusals().empty());
    EXPECT_EQ(sim.refusals().back().code, row.code);
  }
  // None of the faulty proofs produced a grant.
  EXPECT_TRUE(sim.grants().empty());
  // The key still works once the faults are gone.
  EXPECT_TRUE(authorize()) << error.detail;
}

TEST_F(GateAuthorizationTest, OneTimeCodeRefusedThreeTimes) {
  enrolCodes();
  // The simulation refuses the next three codes whatever they are, so all three attempts fail.
  sim.refuseNextCodes(3);
  nextCode = [this] { return appCode(); };
  EXPECT_FALSE(authorize());
  EXPECT_EQ(error.message, Tr().oneTimeCodeRejected);
  EXPECT_EQ(error.detail.rfind("gate: totp_invalid: ", 0), 0u) << error.detail;
  // The client asks three times. Only the first prompt is a fresh request, and the others are
  // marked as retries.
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_FALSE(prompts[0].retry);
  EXPECT_TRUE(prompts[1].retry);
  EXPECT_TRUE(prompts[2].retry);
  // Only the first two refusals log "asking again". After the third, the flow gives up with an
  // error instead of warning.
  EXPECT_EQ(warnLines(),
            "[WARN ] auth: the gate refused the one-time code (attempt 1); asking again\n"
            "[WARN ] auth: the gate refused the one-time code (attempt 2); asking again\n");

  // Every attempt began anew, and each finish answered its own challenge.
  ASSERT_EQ(count("/v1/auth/begin"), 3u);
  auto finishes = bodies("/v1/auth/finish");
  ASSERT_EQ(finishes.size(), 3u);
  ASSERT_EQ(challenges.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Keys(finishes[i]), (std::vector<std::string>{"clientVersion", "authMethod", "challenge", "totpCode"}));
    EXPECT_EQ(finishes[i].get("clientVersion").text, "1.28.2");
    EXPECT_EQ(finishes[i].get("authMethod").text, "totp");
    EXPECT_EQ(finishes[i].get("challenge").text, challenges[i]);
    EXPECT_EQ(finishes[i].get("totpCode").text, prompts[i].given);
    // The code the user typed never appears in stderr.
    EXPECT_EQ(log.find(prompts[i].given), std::string::npos);
  }
  EXPECT_NE(challenges[0], challenges[1]);
  EXPECT_NE(challenges[1], challenges[2]);
  // A code-based credential never asks the security key for anything.
  EXPECT_TRUE(auth->assertRequests.empty());
  EXPECT_TRUE(sim.grants().empty());
}

TEST_F(GateAuthorizationTest, OneTimeCodeAcceptedOnTheThirdAttemptWithStreamToken) {
  enrolCodes();
  // Two refusals and then acceptance, so the grant comes from the third begin and finish pair.
  sim.refuseNextCodes(2);
  nextCode = [this] { return appCode(); };
  ASSERT_TRUE(authorize(true)) << error.detail;
  // The refusals of the first two attempts leave nothing behind.
  EXPECT_EQ(error.message, "");
  EXPECT_EQ(error.detail, "");
  EXPECT_EQ(prompts.size(), 3u);
  auto finishes = bodies("/v1/auth/finish");
  ASSERT_EQ(finishes.size(), 3u);
  // Only the final finish body is checked for wantStreamToken.
  EXPECT_EQ(Keys(finishes[2]),
            (std::vector<std::string>{"clientVersion", "authMethod", "challenge", "totpCode", "wantStreamToken"}));
  EXPECT_EQ(result.credentialLabel, "Phone");
  ASSERT_EQ(sim.grants().size(), 1u);
  EXPECT_EQ(result.streamToken.view(), sim.grants()[0].streamToken);
  EXPECT_FALSE(result.streamToken.empty());
  // The code was used: the same code again is refused as a replay.
  nextCode = [this] { return prompts.back().given; };
  sim.refuseNextCodes(0);
  EXPECT_FALSE(authorize());
  EXPECT_EQ(error.message, Tr().oneTimeCodeRejected);
}

TEST_F(GateAuthorizationTest, OneTimeCodeDeclinedOrRefusedForStreams) {
  enrolCodes();
  // With no code supplier the prompt yields nothing. That counts as a user cancel, and no finish
  // is sent.
  nextCode = nullptr;
  EXPECT_FALSE(authorize());
  EXPECT_TRUE(error.cancelled);
  EXPECT_EQ(error.message, Tr().oneTimeCodeCancelled);
  EXPECT_EQ(error.detail, "auth: no one-time code entered");
  EXPECT_EQ(count("/v1/auth/finish"), 0u);

  // The gate now refuses streams for code-based sign-ins. A request for a stream token gets its
  // own text and is not treated as a cancel.
  sim.setTotpStreamAllowed(false);
  nextCode = [this] { return appCode(); };
  EXPECT_FALSE(authorize(true));
  EXPECT_FALSE(error.cancelled);
  EXPECT_EQ(error.message, Tr().oneTimeCodeNoStream);
}

TEST_F(GateAuthorizationTest, BeginReplyVariants) {
  enrolKey();
  // Each row edits the begin reply and states whether the flow succeeds, the text and detail
  // expected, and how many times the key is asked.
  struct Row {
    const char* name;
    std::function<void(Value&)> edit;
    bool ok;
    std::string message;
    std::string detail;
    size_t keyCalls;
  };
  const std::vector<Row> rows = {
      {"authMethod TOTP in capitals takes the key", [](Value& v) { v.set("authMethod", "TOTP"); }, true, "", "", 1},
      {"no challenge", [](Value& v) { v.remove("challenge"); }, false, Tr().gateRejected,
       "auth/begin: no challenge", 0},
      {"empty challenge", [](Value& v) { v.set("challenge", ""); }, false, Tr().gateRejected,
       "auth/begin: no challenge", 0},
      {"garbage allow list",
       [](Value& v) {
         // Every entry here is unusable: empty, not Base64url, or not text. The allow list ends up
         // empty, which reads as no key enrolled, and the key is never asked.
         Value allow = Value::Array();
         allow.push("");
         allow.push("!!not base64!!");
         allow.push(Value::Object());
         v.set("allowCredentials", allow);
       },
       false, Tr().noKeyEnrolled, "", 0},
      {"no allow list", [](Value& v) { v.remove("allowCredentials"); }, false, Tr().noKeyEnrolled, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim.setReplyEdit("/v1/auth/begin", row.edit);
    // The key log is cleared per row, so the count of get-assert calls is that row's own.
    keyEnv.clearLog();
    EXPECT_EQ(authorize(), row.ok) << error.detail;
    EXPECT_EQ(error.message, row.message);
    EXPECT_EQ(error.detail, row.detail);
    EXPECT_EQ(keyEnv.calls("fido_dev_get_assert").size(), row.keyCalls);
  }
}

TEST_F(GateAuthorizationTest, MissingRelyingPartyUsesTheBuiltInOne) {
  // The simulation is given the client's built-in relying party and origin, with the third
  // argument false. The key request and the signed client data must then carry kGateRpId and
  // kGateOrigin.
  sim.setRelyingParty(kGateRpId, kGateOrigin, false);
  enrolKey();
  ASSERT_TRUE(authorize()) << error.detail;
  ASSERT_EQ(auth->assertRequests.size(), 1u);
  EXPECT_EQ(auth->assertRequests[0].rpId, kGateRpId);
  EXPECT_EQ(bodies("/v1/auth/finish")[0].get("clientDataJSON").text,
            Base64UrlEncode(ExpectedClientData(challenges[0], kGateOrigin)));
}

TEST_F(GateAuthorizationTest, GateKeyTimeoutIsClamped) {
  enrolKey();
  // The gate's timeoutMs is clamped to the range 1000 to 600000, and an absent member gives
  // 120000. So 0 and -1 become 1000, 600001 becomes 600000, and 1e18 also becomes 600000.
  const std::pair<Value, int> rows[] = {{Value(), 120000}, {Value(0), 1000},        {Value(-1), 1000},
                                        {Value(5000), 5000}, {Value(600001), 600000}, {Value(1e18), 600000}};
  for (const auto& [timeout, expected] : rows) {
    SCOPED_TRACE(timeout.dump());
    // The row's value is captured by copy, because the lambda is stored in the simulation beyond
    // this loop pass. A null value removes the member instead of setting it.
    sim.setReplyEdit("/v1/auth/begin", [t = timeout](Value& v) {
      if (t.isNull()) {
        v.remove("timeoutMs");
      } else {
        v.set("timeoutMs", t);
      }
    });
    // Cleared per row, so index 0 is this row's key request.
    auth->assertRequests.clear();
    EXPECT_TRUE(authorize()) << error.detail;
    ASSERT_EQ(auth->assertRequests.size(), 1u);
    EXPECT_EQ(auth->assertRequests[0].timeoutMs, expected);
  }
}

TEST_F(GateAuthorizationTest, RdpCertificateDigest) {
  enrolKey();
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  // The cast to unsigned char keeps std::toupper's argument in its defined range.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    const char* name;
    Value digest;  // null: member absent
    std::string expected;
    bool warned;
  };
  // Only exactly 64 hexadecimal characters are accepted, and they are folded to lower case. Absent
  // and empty values give "" with no warning, while any other value gives "" and one warning.
  const std::vector<Row> rows = {
      {"lower case", lower, lower, false},
      {"upper case", upper, lower, false},
      {"absent", Value(), "", false},
      {"empty", "", "", false},
      {"63 characters", lower.substr(0, 63), "", true},
      {"65 characters", lower + "0", "", true},
      {"64 characters not hexadecimal", std::string(64, 'g'), "", true},
      {"a number", 12345, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Value extras = Value::Object();
    // A null row value leaves the member out, which separates "absent" from "empty".
    if (!row.digest.isNull()) extras.set("rdpCertSha256", row.digest);
    sim.setGrantExtras(extras);
    // A bad digest is only ignored: the grant itself still succeeds.
    ASSERT_TRUE(authorize()) << error.detail;
    EXPECT_EQ(result.rdpCertSha256, row.expected);
    std::string warn = warnLines();
    EXPECT_EQ(!warn.empty(), row.warned) << warn;
    if (row.warned) {
      EXPECT_EQ(warn, "[WARN ] auth/finish: rdpCertSha256 '" + row.digest.asString() +
                          "' is not a SHA-256; ignoring it\n");
    }
  }

  // A hostile digest reaches the log cut and with its control bytes escaped.
  Value extras = Value::Object();
  // An escape sequence, a newline and 5000 filler bytes.
  extras.set("rdpCertSha256", "\x1b[31mfake\nline" + std::string(5000, 'A'));
  sim.setGrantExtras(extras);
  ASSERT_TRUE(authorize()) << error.detail;
  EXPECT_EQ(result.rdpCertSha256, "");
  std::string warn = warnLines();
  // No raw escape byte reaches the log. It appears as the text \x1B, and the newline appears as
  // \n.
  EXPECT_EQ(warn.find('\x1b'), std::string::npos);
  EXPECT_NE(warn.find("\\x1B[31mfake\\nline"), std::string::npos) << warn;
  // The 5000-byte value is cut short, so the whole warning stays under 400 bytes and ends its
  // quote with "...".
  EXPECT_LT(warn.size(), 400u);
  EXPECT_NE(warn.find("...' is not a SHA-256"), std::string::npos) << warn;
}

TEST_F(GateAuthorizationTest, TunnelTicketInTheGrant) {
  enrolKey();
  const std::string idHex = "000102030405060708090a0b0c0d0e0f";
  const std::string secretHex = "2026138e82abc096308cc24c510fc527f967f0b09eb679d8445ca745535eb6b3";
  std::vector<uint8_t> id, secret;
  // These loops build the same bytes the two hex strings spell out, a 16-byte id and a 32-byte
  // secret, so both encodings can be compared with the parsed values.
  for (int i = 0; i < 16; ++i) id.push_back(static_cast<uint8_t>(i));
  for (int i = 0; i < 32; ++i) secret.push_back(static_cast<uint8_t>(0x20 + i));
  // Builds a ticket the client accepts, then applies one row's change to it.
  auto ticket = [&](std::function<void(Value&)> edit) {
    Value t = Value::Object();
    t.set("id", idHex);
    t.set("secret", secretHex);
    t.set("host", "relay.test");
    t.set("port", 8443);
    t.set("expiresAt", 1700003600);
    edit(t);
    return t;
  };
  struct Row {
    const char* name;
    Value tunnel;  // null: no tunnel member
    bool parsed;
    int port;
    bool warned;
  };
  // The secret may be hex or Base64url, and an absent port means 443. Ports must lie in 1 to 65535
  // and are refused rather than cut to 16 bits: cut, 70000 would become 4464. A 15-byte id or an
  // empty host is refused with a warning. A non-object tunnel, or none at all, is ignored
  // silently.
  const std::vector<Row> rows = {
      {"hexadecimal", ticket([](Value&) {}), true, 8443, false},
      {"Base64url secret", ticket([&](Value& t) { t.set("secret", Base64UrlEncode(secret)); }), true, 8443, false},
      {"port absent", ticket([](Value& t) { t.remove("port"); }), true, 443, false},
      {"port as text", ticket([](Value& t) { t.set("port", "5000"); }), true, 5000, false},
      {"port 65535", ticket([](Value& t) { t.set("port", 65535); }), true, 65535, false},
      {"port 0", ticket([](Value& t) { t.set("port", 0); }), false, 0, true},
      {"port 70000 is refused, not cut", ticket([](Value& t) { t.set("port", 70000); }), false, 0, true},
      {"port 65536", ticket([](Value& t) { t.set("port", 65536); }), false, 0, true},
      {"15-byte id", ticket([](Value& t) { t.set("id", "000102030405060708090a0b0c0d0e"); }), false, 0, true},
      {"empty host", ticket([](Value& t) { t.set("host", ""); }), false, 0, true},
      {"not an object", "tunnel", false, 0, false},
      {"absent", Value(), false, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Value extras = Value::Object();
    if (!row.tunnel.isNull()) extras.set("tunnel", row.tunnel);
    sim.setGrantExtras(extras);
    // A bad tunnel never fails the authorization. Only the tunnel is dropped, and port stays 0.
    ASSERT_TRUE(authorize()) << error.detail;
    EXPECT_EQ(result.tunnel.port, row.port);
    if (row.parsed) {
      EXPECT_EQ(result.tunnel.id, id);
      // The secret container is copied into a vector so it can be compared with the expected
      // bytes.
      EXPECT_EQ(std::vector<uint8_t>(result.tunnel.secret.data(), result.tunnel.secret.data() + result.tunnel.secret.size()), secret);
      EXPECT_EQ(result.tunnel.host, "relay.test");
      EXPECT_EQ(result.tunnel.expiresAt, 1700003600);
    } else {
      EXPECT_TRUE(result.tunnel.id.empty());
      EXPECT_TRUE(result.tunnel.secret.empty());
      EXPECT_TRUE(result.tunnel.host.empty());
    }
    EXPECT_EQ(warnLines(), row.warned ? "[WARN ] auth/finish: the reply carries a tunnel object this client cannot "
                                        "parse; ignoring it\n"
                                      : "");
  }
}

TEST_F(GateAuthorizationTest, GrantRdpPortOutsideTheRangeIsRefused) {
  enrolKey();
  struct Row {
    Value port;
    bool ok;
    int expected;
  };
  // Unlike the tunnel port, a bad rdpPort fails the whole authorization. Valid values are 1 to
  // 65535 (text included), and a null value gives the default 3389.
  const Row rows[] = {{Value(3390), true, 3390}, {Value(1), true, 1},        {Value(65535), true, 65535},
                      {Value("4000"), true, 4000}, {Value(), true, 3389},    {Value(0), false, 0},
                      {Value(70000), false, 0},   {Value(-3389), false, 0}, {Value("x"), false, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.port.dump());
    // A null member reads as an absent one.
    sim.setReplyEdit("/v1/auth/finish", [p = row.port](Value& v) { v.set("rdpPort", p); });
    EXPECT_EQ(authorize(), row.ok);
    if (row.ok) {
      EXPECT_EQ(result.rdpPort, row.expected);
    } else {
      EXPECT_EQ(error.message, Tr().gateRejected);
      EXPECT_EQ(error.detail, "auth/finish: the grant gives an invalid rdpPort");
    }
  }
}

TEST_F(GateAuthorizationTest, RevokeDropsTheGrantWithAnEmptyBody) {
  enrolKey();
  ASSERT_TRUE(authorize()) << error.detail;
  ASSERT_EQ(sim.grants().size(), 1u);
  // Revocation sends a body of exactly "{}", and the gate drops the one grant.
  RevokeGrant(endpoint);
  EXPECT_EQ(sim.revocations(), 1);
  EXPECT_TRUE(sim.grants().empty());
  bool seen = false;
  for (const auto& r : gate.requests()) {
    if (r.path != "/v1/revoke") continue;
    seen = true;
    EXPECT_EQ(r.body, "{}");
  }
  EXPECT_TRUE(seen);
}

TEST_F(GateAuthorizationTest, FiredEndStopsTheAuthorizationButNotTheRevoke) {
  enrolKey();
  ASSERT_TRUE(authorize()) << error.detail;
  ASSERT_EQ(sim.grants().size(), 1u);
  // Clears the records of the first authorization before the end signal is fired.
  after();
  // The connection count before the ended run. Afterwards it may rise by one, for the revoke only.
  const size_t connections = gate.connectionCount();
  pl::EndSignal end;
  end.fire();
  // Installs the already-fired signal for the rest of the test. The authorization stops before
  // reaching the gate or the key, while RevokeGrant still runs to completion.
  pl::EndSignal::Scope scope(&end);
  EXPECT_FALSE(authorize());
  EXPECT_TRUE(error.cancelled);
  EXPECT_EQ(error.message, Tr().fidoCancelled);
  EXPECT_TRUE(auth->assertRequests.empty());
  // The grant still goes back while the client ends.
  RevokeGrant(endpoint);
  EXPECT_EQ(sim.revocations(), 1);
  EXPECT_TRUE(sim.grants().empty());
  // Only the revoke reached the gate (connections are accepted in order).
  EXPECT_EQ(gate.connectionCount(), connections + 1);
  EXPECT_EQ(count("/v1/auth/begin"), 0u);
}

TEST_F(GateAuthorizationTest, RevokeAgainstASilentGateReturnsWithinItsBound) {
  // The route reads the request, stays silent and keeps the connection open, so only the revoke's
  // own time limit can end the call.
  pl::testgate::Response silent;
  silent.silent = true;
  silent.ending = pl::testgate::Ending::HoldOpen;
  gate.setRoute("/v1/revoke", [silent](const pl::testgate::Request&) { return silent; });
  auto started = std::chrono::steady_clock::now();
  RevokeGrant(endpoint);
  int64_t ms = ElapsedMs(started);
  // The revoke must have waited close to its 5 s limit, which shows the gate really stayed silent.
  EXPECT_GE(ms, 4500);
  // Its limit is 5 s; the rest is room for a loaded machine. A revoke that
  // ignored the limit would wait on the silent gate far longer.
  EXPECT_LE(ms, 5000 + 8000);
  // Confirms the revoke request did reach the gate rather than failing before sending.
  EXPECT_TRUE(gate.waitForRequests(1, 2000));

  // A gate that is not there at all answers at once.
  Endpoint closed = endpoint;
  // Port 1 on the gate's address, where nothing is expected to listen. The connection fails at
  // once instead of waiting out the limit.
  closed.port = 1;
  started = std::chrono::steady_clock::now();
  RevokeGrant(closed);
  EXPECT_LE(ElapsedMs(started), 5500);
}

TEST_F(GateAuthorizationTest, CancelFromAnotherThreadDuringTheTouch) {
  enrolKey();
  // The key never reports a touch, so only a cancel can end its wait before the key's own time
  // limit.
  keyEnv.write("devices = 1\ntouch = never\n");
  // One cancel, once the key waits for its touch however long the begin
  // call took; given anyway when the wait never comes, so the flow ends.
  bool waited = false;
  // waited is written on the canceller thread and read only after join, which orders the two
  // accesses.
  std::thread canceller([this, &waited] {
    waited = softfido2::WaitWaiting(60000) >= 1;
    auth->cancel();
  });
  bool ok = authorize();
  // Joined before any assertion, so the thread never outlives the fixture it uses.
  canceller.join();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(error.cancelled);
  EXPECT_EQ(error.message, Tr().fidoCancelled);
  EXPECT_EQ(count("/v1/auth/finish"), 0u);
  EXPECT_TRUE(sim.grants().empty());
  // The key's wait ended because the cancel reached it, not by its time limit.
  bool reached = false;
  // Looks for a cancel call logged while an operation was waiting, which proves the cancel landed
  // during the touch wait.
  for (const std::string& line : keyEnv.calls("fido_dev_cancel"))
    reached = reached || line.find("waiting=1") != std::string::npos;
  EXPECT_TRUE(reached);
  const std::vector<std::string> asked = keyEnv.calls("fido_dev_get_assert");
  ASSERT_EQ(asked.size(), 1u);
  // The single get-assert call is logged as returning 45.
  EXPECT_NE(asked[0].find("-> 45"), std::string::npos) << asked[0];
}

TEST_F(GateAuthorizationTest, CancelBeforeTheKeyCallStartsMakesNoKeyCall) {
  enrolKey();
  keyEnv.write("devices = 1\ntouch = never\n");
  // The user cancels while the gate is still answering the begin call.
  sim.setReplyEdit("/v1/auth/begin", [this](Value&) { auth->cancel(); });
  EXPECT_FALSE(authorize());
  EXPECT_TRUE(error.cancelled);
  EXPECT_EQ(error.message, Tr().fidoCancelled);
  EXPECT_EQ(count("/v1/auth/begin"), 1u);
  EXPECT_EQ(count("/v1/auth/finish"), 0u);
  EXPECT_TRUE(sim.grants().empty());
  EXPECT_TRUE(keyEnv.calls("fido_dev_get_assert").empty());
  // The cancel ended with that operation: the next one is asked of the key.
  keyEnv.write("devices = 1\n");
  // An empty edit replaces the one that cancels. The next authorization succeeds, so the earlier
  // cancel did not stay pending on the authenticator.
  sim.setReplyEdit("/v1/auth/begin", [](Value&) {});
  EXPECT_TRUE(authorize()) << error.detail;
}

// A security key made of an OpenSSL key pair, whose assertions can be given
// the faults a broken or hostile key would have: it shows that the gate
// simulation refuses what a real gate refuses, and that each refusal reaches
// the user with its own text.
class ScriptedKey : public Authenticator {
 public:
  // EVP_EC_gen makes a fresh P-256 key pair for each ScriptedKey.
  ScriptedKey() : key_(EVP_EC_gen("P-256")) {
    unsigned char point[65];
    size_t len = 0;
    // The public key is fetched in uncompressed form, 65 bytes: one prefix byte followed by the
    // 32-byte X and Y.
    if (!key_ ||
        EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1 ||
        len != 65)
      throw std::runtime_error("no P-256 key");
    // Skips the prefix byte and keeps the coordinates for the COSE key and for the gate's
    // verification.
    x_.assign(point + 1, point + 33);
    y_.assign(point + 33, point + 65);
  }

  // Builds registration authenticator data by hand: rpId hash, flags, counter 0, a zero AAGUID, a
  // two-byte id length, the fixed id, then the COSE key.
  bool makeCredential(const MakeCredentialRequest& request, Registration& out, FidoError&) override {
    Bytes ad = softfido2::Sha256(request.rpId);
    ad.push_back(0x41);  // user present, attested credential
    ad.insert(ad.end(), {0, 0, 0, 0});
    ad.insert(ad.end(), 16, 0);
    ad.push_back(0);
    // The high byte of the id length is 0 because the id is 16 bytes.
    ad.push_back(static_cast<uint8_t>(id_.size()));
    ad.insert(ad.end(), id_.begin(), id_.end());
    // COSE key {1: 2, 3: -7, -1: 1, -2: x, -3: y}
    ad.insert(ad.end(), {0xA5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20});
    ad.insert(ad.end(), x_.begin(), x_.end());
    ad.insert(ad.end(), {0x22, 0x58, 0x20});
    ad.insert(ad.end(), y_.begin(), y_.end());
    out.credentialId = id_;
    // The authenticator data totals 32+1+4+16+2+16+10+32+3+32 = 148 bytes, so its length fits the
    // single byte written here.
    out.attestationObject = {0xA3, 0x63, 'f', 'm', 't', 0x64, 'n', 'o', 'n', 'e', 0x67, 'a', 't', 't', 'S', 't',
                             'm',  't',  0xA0, 0x68, 'a', 'u', 't', 'h', 'D', 'a', 't', 'a', 0x58,
                             static_cast<uint8_t>(ad.size())};
    out.attestationObject.insert(out.attestationObject.end(), ad.begin(), ad.end());
    out.attestationFormat = "none";
    return true;
  }

  // Signs the WebAuthn input: rpId hash, flags and big-endian counter, then the client-data hash.
  // Each public fault field changes one of these parts or swaps the signing key.
  bool getAssertion(const GetAssertionRequest& request, Assertion& out, FidoError&) override {
    Bytes ad = softfido2::Sha256(rpIdOverride.empty() ? request.rpId : rpIdOverride);
    ad.push_back(flags);
    // The counter rises before it is written, so the first assertion carries 1.
    if (counterRises) ++counter_;
    for (int shift = 24; shift >= 0; shift -= 8) ad.push_back(static_cast<uint8_t>(counter_ >> shift));
    Bytes message = ad;
    if (!signWithoutClientData)
      message.insert(message.end(), request.clientDataHash.begin(), request.clientDataHash.end());
    out.credentialId = id_;
    out.authenticatorData = ad;
    out.signature = sign(otherKey ? otherKey : key_.get(), message);
    return true;
  }
  // Cancel and the code methods do nothing here: this key makes only key proofs.
  void cancel() override {}
  bool askOneTimeCode(bool, pl::SecretString&) override { return false; }
  bool enrollOneTimeCode(const pl::SecretString&, const pl::SecretString&, const std::string&,
                         pl::SecretString&) override {
    return false;
  }

  // Faults of the next assertions.
  uint8_t flags = 0x01;
  bool counterRises = true;
  bool signWithoutClientData = false;
  std::string rpIdOverride;
  // Not owned by ScriptedKey. The caller must keep the key alive while it is set.
  EVP_PKEY* otherKey = nullptr;

 private:
  // The first EVP_DigestSign call gives the largest signature size, and the second signs. The
  // resize then trims to the actual DER length, which varies. Any failure returns an empty
  // signature.
  static Bytes sign(EVP_PKEY* key, const Bytes& message) {
    pl::ossl::MdCtx md(EVP_MD_CTX_new());
    size_t len = 0;
    Bytes sig;
    if (md && EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size()) == 1) {
      sig.resize(len);
      if (EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) == 1) sig.resize(len);
      else sig.clear();
    }
    return sig;
  }

  pl::ossl::Pkey key_;
  Bytes x_, y_;
  // A fixed credential id, the same for every registration and assertion of this key.
  Bytes id_ = Bytes(16, 0x5A);
  uint32_t counter_ = 0;
};

TEST_F(GateAuthorizationTest, TheGateRefusesFaultyAssertions) {
  ScriptedKey key;
  EnrollResult enrolled;
  FlowError enrolError;
  ASSERT_TRUE(EnrollKey(endpoint, key, sim.issueEnrollmentCode(), "Scripted", enrolled, enrolError))
      << enrolError.detail;
  pl::ossl::Pkey stranger(EVP_EC_gen("P-256"));
  ASSERT_NE(stranger, nullptr);

  struct Row {
    const char* name;
    std::function<void()> fault;
    std::string code;  // the gate's refusal; empty: granted
    std::string message;
  };
  // Rows run in order against one key and gate. "the counter rises again" succeeds only because
  // the previous row left the gate's stored counter behind the key's.
  const std::vector<Row> rows = {
      {"sound", [] {}, "", ""},
      {"the counter stands still", [&] { key.counterRises = false; }, "counter_replay", Tr().counterNotAdvanced},
      {"the counter rises again", [] {}, "", ""},
      {"no user presence", [&] { key.flags = 0x00; }, "user_presence_required", Tr().userVerificationRequired},
      {"signed for another relying party", [&] { key.rpIdOverride = "elsewhere.test"; }, "bad_request",
       Tr().gateRejected + " (rpIdHash differs)"},
      {"signature leaves out the client data", [&] { key.signWithoutClientData = true; }, "bad_signature",
       Tr().signatureInvalid},
      {"signed by another key", [&] { key.otherKey = stranger.get(); }, "bad_signature", Tr().signatureInvalid},
      {"user verification required but not done",
       [&] { sim.setRequireUserVerification(true); }, "user_presence_required", Tr().userVerificationRequired},
      {"user verification required and done",
       [&] {
         sim.setRequireUserVerification(true);
         // 0x05 sets both the user-present bit and the user-verified bit.
         key.flags = 0x05;
       },
       "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every fault is reset before each row, so each row applies exactly one fault, or two for the
    // last row.
    key.flags = 0x01;
    key.counterRises = true;
    key.signWithoutClientData = false;
    key.rpIdOverride.clear();
    key.otherKey = nullptr;
    sim.setRequireUserVerification(false);
    row.fault();
    result = AuthResult();
    error = FlowError();
    bool ok = Authorize(endpoint, key, false, result, error);
    EXPECT_EQ(ok, row.code.empty()) << error.detail;
    if (!row.code.empty()) {
      EXPECT_EQ(error.message, row.message);
      EXPECT_EQ(error.detail.rfind("gate: " + row.code + ": ", 0), 0u) << error.detail;
      ASSERT_FALSE(sim.refusals().empty());
      EXPECT_EQ(sim.refusals().back().code, row.code);
    }
  }

  // A sound finish body sent a second time: its challenge is spent.
  gate.clearRequests();
  ASSERT_TRUE(Authorize(endpoint, key, false, result, error)) << error.detail;
  std::vector<Value> finishes = bodies("/v1/auth/finish");
  ASSERT_EQ(finishes.size(), 1u);
  // Replays a finish body that was already accepted. Its challenge is spent, so the gate answers
  // challenge_expired.
  CallResult replay = Post(endpoint, "/v1/auth/finish", finishes[0], CallOptions());
  ASSERT_TRUE(replay.transportOk) << replay.message;
  EXPECT_FALSE(replay.reply.ok);
  EXPECT_EQ(replay.reply.error, "challenge_expired");

  // Client data altered after signing: another type, cross-origin, or a
  // challenge the gate never issued, each on a fresh challenge.
  const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> edits = {
      {"type", [](const std::string& challenge) {
         return "{\"type\":\"webauthn.create\",\"challenge\":\"" + challenge +
                "\",\"origin\":\"https://gate.sim.test\",\"crossOrigin\":false}";
       }},
      {"cross-origin", [](const std::string& challenge) {
         return "{\"type\":\"webauthn.get\",\"challenge\":\"" + challenge +
                "\",\"origin\":\"https://gate.sim.test\",\"crossOrigin\":true}";
       }},
  };
  for (const auto& [name, clientData] : edits) {
    SCOPED_TRACE(name);
    gate.clearRequests();
    challenges.clear();
    ASSERT_TRUE(Authorize(endpoint, key, false, result, error)) << error.detail;
    // A fresh challenge the body can name, since the last one is spent.
    CallResult begin = Post(endpoint, "/v1/auth/begin", bodies("/v1/auth/begin")[0], CallOptions());
    ASSERT_TRUE(begin.transportOk && begin.reply.ok);
    Value body = bodies("/v1/auth/finish")[0];
    // Only clientDataJSON is replaced. The rest of the body, including the signature, still
    // belongs to the spent attempt.
    body.set("clientDataJSON", Base64UrlEncode(clientData(begin.reply.body.get("challenge").text)));
    CallResult call = Post(endpoint, "/v1/auth/finish", body, CallOptions());
    ASSERT_TRUE(call.transportOk) << call.message;
    // The gate is expected to answer bad_client_data for each altered body.
    EXPECT_EQ(call.reply.error, "bad_client_data");
  }
}

TEST_F(GateAuthorizationTest, NoCredentialEnrolledAtTheGate) {
  // No enrolment has been made, so the gate offers no credential, and the key is never asked.
  EXPECT_FALSE(authorize());
  EXPECT_EQ(error.message, Tr().noKeyEnrolled);
  EXPECT_TRUE(auth->assertRequests.empty());
}

}  // namespace
}  // namespace pl::lxc::gateops
