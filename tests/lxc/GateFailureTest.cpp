// Gate and key failures turned into user texts and technical details, with
// hostile peer text kept out of the log shape. English process.
#include "lxc/GateFailure.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/Common.h"
#include "lxc/FidoError.h"
#include "lxc/GateTransport.h"
#include "lxc/Strings.h"

namespace pl::lxc {
namespace {

// The English process whatever the developer's locale: set before main, so
// before anything can build the message table.
const bool g_englishProcess = [] {
  // The third argument 1 overwrites any value already in the environment, so a language set in the
  // developer's shell cannot change the expected English texts.
  setenv("PELLORA_LANG", "en", 1);
  // Returning true gives each test a flag to assert on, which ties the tests to this initialiser.
  return true;
}();

// The English texts are spelled out in full rather than read from the message table, so the tests
// pin the exact wording the user sees.
const char kCertificateMismatch[] =
    "The gate's certificate differs from the one seen when the key was enrolled. The server may have been "
    "replaced - the connection was stopped.";
const char kAddressUnresolved[] = "This address cannot be resolved. Check the name or enter an IP.";
const char kGateUnreachable[] =
    "The gate does not answer. Check the address, the port and that the gate service is running.";
const char kGateRejected[] = "The gate rejected the request.";

// A call the gate answered with ok false, as the transport reports it.
CallResult Refused(const std::string& code, const std::string& text) {
  CallResult call;
  // transportOk true means the gate's reply was read, so the code and text below are the ones the
  // gate sent.
  call.transportOk = true;
  call.httpStatus = 403;
  call.reply.ok = false;
  call.reply.error = code;
  call.reply.message = text;
  call.stage = "gate";
  // The message joins code and text with ": ", so the detail expected from FromCall is "gate: "
  // followed by this message.
  call.message = code + ": " + text;
  return call;
}

// A call with no gate reply: only the stage and the transport's message are set and every other
// member keeps its default, so the stage alone decides the user text.
CallResult Failed(const std::string& stage, const std::string& text) {
  CallResult call;
  call.stage = stage;
  call.message = text;
  return call;
}

// Each known code gets its own fixed text whatever message the gate attached; here the gate's
// "gate says no" appears only in the detail, never in the user text.
TEST(GateFailureTest, GateCodesChooseTheirTexts) {
  ASSERT_TRUE(g_englishProcess);
  struct Row {
    const char* code;
    const char* expected;
  };
  const Row rows[] = {
      {"bad_enrollment_code",
       "The enrollment code was not accepted: wrong, expired or already used. Issue a new one on the target "
       "machine (pellora-gate code / PelloraGate.exe code)."},
      {"no_credentials_enrolled", "No key is enrolled on the target machine."},
      {"unknown_credential", "This key is not enrolled on the target machine."},
      {"challenge_expired", "The confirmation timed out. Try again."},
      {"bad_signature", "The key's signature did not verify."},
      {"counter_replay",
       "The key's signature counter did not advance - this looks like a cloned key. Access denied."},
      {"user_presence_required", "The gate requires a PIN or biometrics; the key only confirmed a touch."},
      {"rate_limited", "Too many failed attempts from this address. Wait 5 minutes."},
      {"totp_required", "This gate signs in with a one-time code from an authenticator app."},
      {"totp_invalid",
       "The one-time code is wrong, expired or already used. Check that the phone sets its clock "
       "automatically."},
      {"totp_no_stream",
       "This gate signs in with a one-time code, and a code opens RDP only. Pellora Stream works with gates "
       "that sign in with a FIDO key."},
      {"country_not_allowed", "Connections from this country are not allowed by the gate."},
      {"client_too_old",
       "This gate is reached through Pellora Cloud, and this client version does not tunnel through the cloud "
       "yet. Update the pellora-client package."},
      {"cloud_unavailable",
       "The gate is not connected to the cloud right now (its link is down). Try again later or connect by the "
       "direct address."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    const CallResult call = Refused(row.code, "gate says no");
    EXPECT_EQ(DescribeGateError(call), row.expected);
    // FromCall runs once with cancelled false and once with it true, to show that a gate refusal
    // neither sets nor clears the flag.
    for (bool cancelled : {false, true}) {
      FlowError error;
      error.cancelled = cancelled;
      FromCall(call, error);
      EXPECT_EQ(error.message, row.expected);
      EXPECT_EQ(error.detail, std::string("gate: ") + row.code + ": gate says no");
      EXPECT_FALSE(error.certMismatch);
      EXPECT_EQ(error.cancelled, cancelled) << "FromCall leaves cancelled alone";
    }
  }
}

// Codes are matched exactly: capitals, a trailing blank or an empty code all fall to the generic
// refusal. A non-empty gate message is appended in parentheses and an empty one adds nothing, e.g.
// "no_such_code" with "maintenance until 10:00" gives kGateRejected + " (maintenance until
// 10:00)".
TEST(GateFailureTest, UnknownCodesGiveTheGenericRefusal) {
  struct Row {
    const char* name;
    const char* code;
    const char* text;
    std::string expected;
  };
  const Row rows[] = {
      {"unknown code, no message", "no_such_code", "", kGateRejected},
      {"unknown code with message", "no_such_code", "maintenance until 10:00",
       std::string(kGateRejected) + " (maintenance until 10:00)"},
      {"code in capitals", "RATE_LIMITED", "slow down", std::string(kGateRejected) + " (slow down)"},
      {"code with a blank", "rate_limited ", "", kGateRejected},
      {"empty code", "", "bad request", std::string(kGateRejected) + " (bad request)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FlowError error;
    FromCall(Refused(row.code, row.text), error);
    EXPECT_EQ(error.message, row.expected);
    // The detail keeps its shape even for an empty code: stage "gate", code "" and text "bad
    // request" give "gate: : bad request".
    EXPECT_EQ(error.detail, std::string("gate: ") + row.code + ": " + row.text);
  }
}

TEST(GateFailureTest, NoAnswerAndPinMismatch) {
  struct Row {
    const char* name;
    CallResult call;
    const char* expected;
  };
  // A refusal that would otherwise read as rate_limited, but with pinMismatch set: the certificate
  // text must take precedence over the code's text.
  CallResult pinAfterReply = Refused("rate_limited", "x");
  pinAfterReply.pinMismatch = true;
  CallResult pin = Failed("pin", "the gate's certificate does not match the pinned thumbprint");
  pin.pinMismatch = true;
  // A reply that is no envelope is no answer, even with a stale reply record.
  CallResult html = Failed("parse", "the gate's reply is not a gate reply (HTTP 404)");
  // A 404 and a stale error code in the reply record must not be read as a gate refusal; the
  // "parse" stage makes this a no-answer case and gives the unreachable text.
  html.httpStatus = 404;
  html.reply.error = "rate_limited";
  const Row rows[] = {
      {"pin mismatch", pin, kCertificateMismatch},
      {"pin mismatch wins over a gate code", pinAfterReply, kCertificateMismatch},
      {"name does not resolve", Failed("resolve", "cannot resolve gate.invalid: Name or service not known"),
       kAddressUnresolved},
      {"connection refused", Failed("connect", "cannot connect to 127.0.0.1 port 7440: Connection refused"),
       kGateUnreachable},
      {"TLS failure", Failed("tls", "TLS handshake failed"), kGateUnreachable},
      {"send failure", Failed("send", "cannot send the request"), kGateUnreachable},
      {"time-out", Failed("receive", "no reply from the gate in time"), kGateUnreachable},
      {"not HTTP", Failed("receive", "the gate's reply is not HTTP"), kGateUnreachable},
      {"HTML page", html, kGateUnreachable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DescribeGateError(row.call), row.expected);
    FlowError error;
    FromCall(row.call, error);
    EXPECT_EQ(error.message, row.expected);
    // certMismatch follows pinMismatch in every row, so it is true only for the two pin rows.
    EXPECT_EQ(error.certMismatch, row.call.pinMismatch);
    EXPECT_EQ(error.detail, row.call.stage + ": " + row.call.message);
  }
  FlowError error;
  FromCall(pin, error);
  EXPECT_TRUE(error.certMismatch);
  // rfind with position 0 can only match at the start, so this checks that the detail begins with
  // "pin: ".
  EXPECT_EQ(error.detail.rfind("pin: ", 0), 0u);
}

TEST(GateFailureTest, CancelledCallIsCancelledWithoutAnErrorClaim) {
  CallResult call = Failed("cancelled", "cut short by its end signal");
  call.cancelled = true;
  // A cancelled call reads as the cancelled confirmation text, not as a failure of the gate.
  EXPECT_EQ(DescribeGateError(call), "Confirmation cancelled.");
  // Set whatever the record held before; only a cancelled call sets it.
  for (bool before : {false, true}) {
    SCOPED_TRACE(before);
    FlowError error;
    error.cancelled = before;
    FromCall(call, error);
    EXPECT_TRUE(error.cancelled);
    EXPECT_FALSE(error.certMismatch);
    EXPECT_EQ(error.message, "Confirmation cancelled.");
    EXPECT_EQ(error.detail, "cancelled: cut short by its end signal");
  }
  FlowError error;
  // A failure that is not a cancellation, on a fresh record, leaves cancelled false.
  FromCall(Failed("receive", "no reply from the gate in time"), error);
  EXPECT_FALSE(error.cancelled);
}

TEST(GateFailureTest, DefaultRecordIsEmpty) {
  const FlowError error;
  EXPECT_TRUE(error.message.empty());
  EXPECT_TRUE(error.detail.empty());
  EXPECT_FALSE(error.cancelled);
  EXPECT_FALSE(error.certMismatch);
}

// kind is a plain int. Kinds 1 to 9 each have their own text and drop the detail; any other kind
// (10, 0, 11, -1, 1000) falls to the generic text, which appends the detail in parentheses only
// when it is non-empty, e.g. kind 10 with "FIDO_ERR_RX" gives other + " (FIDO_ERR_RX)", and kind
// 10 with "" gives other alone.
TEST(GateFailureTest, KeyFailureTexts) {
  const std::string other = "The key did not complete the operation.";
  struct Row {
    int kind;
    const char* detail;
    std::string expected;
  };
  const Row rows[] = {
      {1, "operation denied", "Confirmation cancelled."},
      {2, "", "The key was not touched in time."},
      {3, "no device", "No FIDO key found. Plug in the key (USB) and retry."},
      {4, "", "This key holds no enrollment for this machine. Use the key you enrolled, or enroll this one."},
      {5, "", "This key is already enrolled on this machine."},
      {6, "the key did not verify its user", "The key needs its PIN."},
      {7, "", "Wrong key PIN."},
      {8, "", "The key's PIN is blocked. Reset the key as its maker describes."},
      {9, "dlopen failed",
       "libfido2 is not installed (Ubuntu/Astra: apt install libfido2-1; RED OS: dnf install libfido2)."},
      {10, "FIDO_ERR_RX", other + " (FIDO_ERR_RX)"},
      {10, "", other},
      {0, "", other},
      {0, "odd", other + " (odd)"},
      {11, "D", other + " (D)"},
      {-1, "", other},
      {1000, "x", other + " (x)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    FidoError error;
    error.kind = row.kind;
    error.detail = row.detail;
    EXPECT_EQ(DescribeFido(error), row.expected);
  }
}

TEST(GateFailureTest, HostileGateTextStaysOutOfTheLogShape) {
  // A gate that answers with a huge message full of line breaks and terminal
  // controls must not forge log lines or flood the log through the detail.
  std::string text;
  // 2000 repetitions of a line break, a text shaped like a log line and an escape byte 0x1b give a
  // message far longer than the log limit.
  for (int i = 0; i < 2000; ++i) text += "\n2024-01-01 00:00:00.000 [ERROR] forged\x1b[31m";
  const CallResult call = Refused("no_such_code", text);
  FlowError error;
  FromCall(call, error);
  // The bound leaves room for up to four characters per kept byte once escaped, plus three for the
  // trailing ellipsis that marks the cut.
  EXPECT_LE(error.detail.size(), std::string("gate: ").size() + 4 * kLogSafeTextMax + 3);
  // The line break appears as the two characters backslash and n, so the forged log line stays
  // inside the detail's single line.
  EXPECT_EQ(error.detail.rfind("gate: no_such_code: \\n2024-01-01", 0), 0u);
  EXPECT_EQ(error.detail.substr(error.detail.size() - 3), "...");
  for (char c : error.detail) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Every detail byte must be 0x20 or above and not 0x7F, so no line break, escape or DEL
    // survives; bytes above 0x7F are allowed.
    EXPECT_TRUE(u >= 0x20 && u != 0x7F) << "control byte " << int(u);
  }
  // The user text carries the gate's words as they are.
  EXPECT_EQ(error.message, std::string(kGateRejected) + " (" + text + ")");
}

}  // namespace
}  // namespace pl::lxc
