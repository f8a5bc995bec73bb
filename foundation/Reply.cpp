/*
 * Reads and writes the gate's JSON reply envelope and turns its error codes into text for people.
 * ParseReply keeps the whole parsed object in Reply::body and copies ok, error and message out of
 * it. The field methods then read further members from body, and the secret ones wipe any
 * converted copy they had to make. MakeOk and MakeError build the envelope on the gate side, and
 * DescribeError maps a code plus the gate's detail to a message.
 */
#include "foundation/Reply.h"

#include "foundation/Base64.h"
#include "foundation/Common.h"

namespace pl::proto {

namespace {

// The text of `value` as asString("") gives it: in place for a string (the
// usual case, no copy), else converted into `converted`, which the caller
// wipes.
std::string_view TextOf(const pl::json::Value& value, std::string& converted) {
  // The view points into the member's own text, so it stays valid only while body keeps that
  // member.
  if (value.isString()) return value.text;
  converted = value.asString({});
  return converted;
}

}  // namespace

bool Reply::bytesField(std::string_view name, std::vector<uint8_t>& out) const {
  // A missing member reads as empty text, which decodes to true with no bytes.
  return pl::Base64UrlDecode(body.get(name).asString({}), out);
}

bool Reply::secretBytesField(std::string_view name, pl::SecretBytes& out) const {
  std::string converted;
  const std::string_view text = TextOf(body.get(name), converted);
  std::vector<uint8_t> bytes;  // the decoder reserves its whole size up front
  const bool ok = pl::Base64UrlDecode(text, bytes);
  // out is replaced whether or not decoding succeeded, and TakeFrom wipes the local vector.
  out = pl::SecretBytes::TakeFrom(bytes);
  // converted is filled only when the member was not a string.
  pl::SecureClear(converted);
  return ok;
}

void Reply::secretTextField(std::string_view name, pl::SecretString& out) const {
  std::string converted;
  // The text is copied into the secret before converted is wiped.
  out.assign(TextOf(body.get(name), converted));
  pl::SecureClear(converted);
}

bool ParseReply(std::string_view text, Reply& out) {
  // Every field is reset first, so a false return leaves an empty Reply.
  out.ok = false;
  out.error.clear();
  out.message.clear();
  out.body = pl::json::Value();
  pl::json::Value parsed;
  if (!pl::json::Value::tryParse(text, parsed) || !parsed.isObject()) return false;
  out.body = std::move(parsed);
  out.ok = out.body.get("ok").asBool(false);
  out.error = out.body.get("error").asString({});
  out.message = out.body.get("message").asString({});
  return true;
}

pl::json::Value MakeOk() {
  pl::json::Value v = pl::json::Value::Object();
  v.set("ok", true);
  v.set("version", 1);
  return v;
}

pl::json::Value MakeError(std::string_view code, std::string_view message) {
  pl::json::Value v = pl::json::Value::Object();
  v.set("ok", false);
  v.set("version", 1);
  v.set("error", code);
  v.set("message", message);
  return v;
}

std::wstring DescribeError(std::string_view code, std::string_view detail) {
  struct Fixed {
    std::string_view code;
    const wchar_t* text;
  };
  static const Fixed kFixed[] = {
      {"rate_limited", L"Too many attempts. Wait and try again."},
      {"bad_signature", L"The key's signature failed verification."},
      {"counter_replay",
       L"The key's counter did not increase \u2014 possible replay attempt. Connection rejected."},
      {"challenge_expired", L"Confirmation timed out. Try again."},
      {"unknown_credential", L"This key is not enrolled on the target machine."},
      {"user_presence_required", L"Physical confirmation on the key is required."},
      {"no_credentials_enrolled", L"No FIDO key has been enrolled on this machine yet.\nEnroll a key for this host."},
  };
  for (const Fixed& f : kFixed) {
    // Fixed codes ignore detail entirely.
    if (code == f.code) return f.text;
  }
  // The two hints with a command: the gate's detail, when any, sits on a
  // line of its own between the headline and the hint.
  auto withDetail = [&](const wchar_t* head, const wchar_t* hint) {
    std::wstring text = head;
    if (!detail.empty()) {
      text += pl::ToWide(detail);
      text += L'\n';
    }
    text += hint;
    return text;
  };
  if (code == "bad_enrollment_code") {
    // With detail "expired" the text is the headline, "expired" on its own line, a blank line and
    // then the hint; without detail only the blank line separates headline and hint.
    return withDetail(L"Enrollment code not accepted.\n",
                      L"\nCheck on the target machine:\n    PelloraGate.exe check-code <CODE>");
  }
  if (code == "country_not_allowed") {
    return withDetail(L"Access from your country is blocked by the target machine's settings.\n",
                      L"\nIf this is your address, add the country to the list on the target machine:\n"
                      L"    PelloraGate.exe geo allow <CODE>");
  }
  // For an unknown code the detail wins, then the code itself, then the generic text when both are
  // empty.
  if (!detail.empty()) return pl::ToWide(detail);
  if (!code.empty()) return pl::ToWide(code);
  return L"Unknown gate error.";
}

}  // namespace pl::proto
