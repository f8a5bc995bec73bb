// Wiping a JSON value that carried secrets (keys, tokens, session values in
// its strings) before it is dropped, taking a secret out of one, and writing
// one out without leaving copies behind.
// Stateless; the caller owns the value.
#pragma once

#include <string>
#include <string_view>

#include "foundation/Json.h"
#include "foundation/Secret.h"

namespace pl::json {

// Overwrites every string and member name in the value, at any depth, with
// zeros (pl::SecureClear); the structure stays, the texts are empty.
void SecureClearTexts(Value& value);

// The member `key` of an object as secret text, read as asString("") reads
// it. A string member's text goes into the secret and is wiped in the
// value (left empty); members of other kinds stay as they are.
pl::SecretString TakeSecretText(Value& object, std::string_view key);

// value.dump(), written into a buffer reserved up front for its longest
// form, so that no outgrown copy of a secret in it is freed unwiped. The
// caller wipes the text (pl::SecureClear) once it is used.
std::string DumpSecret(const Value& value);

}  // namespace pl::json
