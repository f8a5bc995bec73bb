// The gate reply envelope: {"ok", "version", "error", "message", ...}, read by
// the client (ParseReply) and written by the gate (MakeOk, MakeError), plus
// the gate side's texts for its error codes (DescribeError).
//
// A Reply is a plain value that belongs to the call that filled it. All
// functions are reentrant and never throw for their input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Json.h"
#include "foundation/Secret.h"

namespace pl::proto {

struct Reply {
  // "ok" through asBool (so 1 counts as true and the string "true" as false).
  bool ok = false;
  std::string error;
  std::string message;
  // The whole reply object; the operation's own members are read from here.
  pl::json::Value body;

  // Decodes the named member's text as Base64url (standard Base64 accepted
  // too). A missing or non-text member gives true with no bytes, so callers
  // that need the member check that out is not empty.
  bool bytesField(std::string_view name, std::vector<uint8_t>& out) const;
  // The same for a secret, decoded without a copy left behind.
  bool secretBytesField(std::string_view name, pl::SecretBytes& out) const;
  // The text of member `name` as asString("") reads it, into a secret.
  void secretTextField(std::string_view name, pl::SecretString& out) const;
};

// false (and out reset) unless text is a JSON object. A reply whose "ok" is
// false still parses; judging it is the caller's business. "version" is not
// examined.
bool ParseReply(std::string_view text, Reply& out);

// {"ok":true,"version":1}; the gate adds its result members with set.
pl::json::Value MakeOk();
// {"ok":false,"version":1,"error":code,"message":message}.
pl::json::Value MakeError(std::string_view code, std::string_view message);

// English text for a person. detail comes from the gate: a page that shows it
// must escape it.
std::wstring DescribeError(std::string_view code, std::string_view detail);

}  // namespace pl::proto
