// The texts that pass between the pages and the program: a request
// {"id", "m", "p"} (also accepted as a JSON string holding that object), the
// answer {"id", "r"}, the failure {"id", "e"} and the event {"ev", "d"}.
//
// Free functions without state; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Json.h"

namespace pl::clientui {

struct PageRequest {
  // 0 when the message carries none: such a request is handled, never answered.
  int64_t id = 0;
  std::string method;
  // Null when the message has no "p".
  pl::json::Value params;
};

// False, with `out` untouched, for text that is not JSON, a string whose
// content is not JSON, or a value that is not an object.
bool ParsePageRequest(std::string_view text, PageRequest& out);

// Compact JSON, members in the order shown above. An answer may carry a
// secret: AnswerText leaves no copy of it behind, and the caller wipes the
// text once it is used.
std::string AnswerText(int64_t id, const pl::json::Value& result);
std::string FailureText(int64_t id, std::string_view text);
std::string EventText(std::string_view name, const pl::json::Value& data);

}  // namespace pl::clientui
