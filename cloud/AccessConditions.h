// The access conditions of one manifest credential: weekdays, a daily time
// window in a named zone, countries, an end time and the kinds of access
// (RDP, screen stream, file transfer), with their JSON form and validation.
// Only the form is checked here; the gate evaluates them.
//
// A plain copyable record, used by one thread at a time. The free validators
// are stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pl::json {
class Value;
}

namespace pl::cloud {

struct AccessConditions {
  std::vector<int> days;               // 1 (Monday) .. 7 (Sunday), ascending, no duplicates
  std::string from;                    // "HH:MM" or empty
  std::string to;                      // "HH:MM" or empty; set together with `from`
  std::string tz;                      // IANA zone name; "UTC" when a window has none
  std::vector<std::string> countries;  // ISO 3166-1 alpha-2, upper case, no duplicates
  int64_t until = 0;                   // Unix seconds; 0 = no end
  bool rdp = true;
  bool stream = true;
  bool files = true;

  // Every key, always, in the field order above: this text is part of a
  // signed manifest, so the order must never change.
  pl::json::Value toJson() const;

  // Merges `value` into the record (absent keys keep their field) and
  // validates the result. `now` (Unix seconds) is the reference for "until";
  // 0 or less switches that check off. A JSON null changes nothing. False
  // with the first failing check's text in `error`; the record may then be
  // partly changed and is to be discarded.
  bool fromJson(const pl::json::Value& value, int64_t now, std::string& error);
};

// "lead" or "watch".
bool IsValidRole(std::string_view role);
// "host" or "next".
bool IsValidLeaderLeft(std::string_view value);

}  // namespace pl::cloud
