#include "lxc/GateFailure.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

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

void AppendByteEscape(std::string& out, unsigned char byte) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02X", byte);
  out += buf;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (2 to 4), or
// 0 when it is not one (overlong forms, surrogates and values past U+10FFFF
// included).
size_t Utf8SequenceLength(std::string_view s) {
  const unsigned char c = static_cast<unsigned char>(s[0]);
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const unsigned char cc = static_cast<unsigned char>(s[i]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

}  // namespace

std::string LogSafeText(std::string_view text, size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + 8);
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (c >= 0x80) {
      len = Utf8SequenceLength(text.substr(i));
      if (len == 0) len = 1;
    }
    if (i + len > maxBytes) break;
    if (c >= 0x80) {
      // C1 controls (U+0080..U+009F) act on terminals like ESC sequences.
      const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
      if (len == 1 || c1) {
        for (size_t k = 0; k < len; ++k) AppendByteEscape(out, static_cast<unsigned char>(text[i + k]));
      } else {
        out.append(text.substr(i, len));
      }
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      AppendByteEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
    i += len;
  }
  if (i < text.size()) out += "...";
  return out;
}

std::string DescribeGateError(const CallResult& call) {
  const Strings& s = Tr();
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
