// Wiping a JSON value that carried secrets (keys, tokens, session values in
// its strings) before it is dropped.
// Stateless; the caller owns the value.
#pragma once

#include "foundation/Json.h"

namespace pl::json {

// Overwrites every string and member name in the value, at any depth, with
// zeros (pl::SecureClear); the structure stays, the texts are empty.
void SecureClearTexts(Value& value);

}  // namespace pl::json
