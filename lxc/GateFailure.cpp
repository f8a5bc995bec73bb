#include "lxc/GateFailure.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "foundation/Common.h"
#include "lxc/FidoError.h"
#include "lxc/GateTransport.h"
#include "lxc/Strings.h"

namespace pl::lxc {

namespace {

struct GateCodeText {
  const char* code;
  std::string Strings::*text;
};

// Gate error codes with a text of their own, compared exactly and in order.
constexpr GateCodeText g_gate_codes[] = {
    {"bad_enrollment_code", &Strings::enrollmentCodeRejected},
    {"no_credentials_enrolled", &Strings::noKeyEnrolled},
    {"unknown_credential", &Strings::keyNotEnrolled},
    {"challenge_expired", &Strings::confirmationTimedOut},
    {"bad_signature", &Strings::signatureInvalid},
    {"counter_replay", &Strings::counterNotAdvanced},
    {"user_presence_required", &Strings::userVerificationRequired},
    {"rate_limited", &Strings::rateLimited},
    {"totp_required", &Strings::gateUsesOneTimeCode},
    {"totp_invalid", &Strings::oneTimeCodeRejected},
    {"totp_no_stream", &Strings::oneTimeCodeNoStream},
    {"country_not_allowed", &Strings::countryNotAllowed},
    {"client_too_old", &Strings::cloudUnsupported},
    {"cloud_unavailable", &Strings::cloudLinkDown},
};

}  // namespace

std::string DescribeGateError(const CallResult& call) {
  const Strings& s = Tr();
  // Nothing went wrong with the gate: the client stopped waiting for it.
  if (call.cancelled) return s.fidoCancelled;
  if (call.pinMismatch) return s.certificateMismatch;
  // No well-formed envelope arrived: an HTML page or a broken reply is no
  // answer from the gate.
  if (!call.transportOk) return call.stage == "resolve" ? s.addressUnresolved : s.gateUnreachable;
  for (const GateCodeText& row : g_gate_codes)
    if (call.reply.error == row.code) return s.*row.text;
  std::string message = s.gateRejected;
  if (!call.reply.message.empty()) {
    message += " (";
    message += call.reply.message;
    message += ")";
  }
  return message;
}

void FromCall(const CallResult& call, FlowError& error) {
  if (call.cancelled) error.cancelled = true;
  error.certMismatch = call.pinMismatch;
  error.message = DescribeGateError(call);
  // The detail goes into log lines; the call's text carries what the gate
  // wrote, so it is cut and escaped here.
  error.detail = call.stage + ": " + LogSafeText(call.message);
}

std::string DescribeFido(const FidoError& error) {
  const Strings& s = Tr();
  switch (error.kind) {
    case FidoError::Cancelled: return s.fidoCancelled;
    case FidoError::Timeout: return s.fidoTimeout;
    case FidoError::NoDevice: return s.fidoNoDevice;
    case FidoError::NoCredential: return s.fidoNoCredential;
    case FidoError::AlreadyEnrolled: return s.fidoAlreadyEnrolled;
    case FidoError::PinRequired: return s.fidoPinRequired;
    case FidoError::PinInvalid: return s.fidoPinInvalid;
    case FidoError::PinBlocked: return s.fidoPinBlocked;
    case FidoError::LibraryMissing: return s.fidoLibraryMissing;
    default: break;
  }
  // Other, and any kind this code does not know.
  std::string message = s.fidoOther;
  if (!error.detail.empty()) {
    message += " (";
    message += error.detail;
    message += ")";
  }
  return message;
}

}  // namespace pl::lxc
