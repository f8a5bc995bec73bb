/*
 * Converts one credential's access conditions to and from JSON and checks only their form. toJson
 * writes every field in one fixed order. fromJson merges the keys that are present into the
 * existing fields and stores days sorted without duplicates and countries upper-cased without
 * duplicates. It then validates the time window, zone, end time and access flags, stopping at the
 * first failure. The helpers in the anonymous namespace check single values and keep no state.
 */
#include "cloud/AccessConditions.h"

#include <algorithm>

#include "foundation/Json.h"

namespace pl::cloud {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts exactly HH:MM with two-digit fields from 00:00 to 23:59; "9:30" fails the size check and
// "24:00" fails the range check.
bool IsHourMinute(const std::string& s) {
  if (s.size() != 5 || s[2] != ':') return false;
  if (!IsDigit(s[0]) || !IsDigit(s[1]) || !IsDigit(s[3]) || !IsDigit(s[4])) return false;
  const int hours = (s[0] - '0') * 10 + (s[1] - '0');
  const int minutes = (s[3] - '0') * 10 + (s[4] - '0');
  return hours <= 23 && minutes <= 59;
}

// Only the form of an IANA name: 1..64 of [A-Za-z0-9+-_/], no empty path
// segment. The zone is not looked up.
bool IsZoneName(const std::string& tz) {
  if (tz.empty() || tz.size() > 64) return false;
  if (tz.front() == '/' || tz.back() == '/') return false;
  // Starts as 0 so the first character never counts as a repeated slash.
  char previous = 0;
  for (char c : tz) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !IsDigit(c) && c != '+' && c != '-' && c != '_' && c != '/') return false;
    if (c == '/' && previous == '/') return false;
    previous = c;
  }
  return true;
}

// A flag that is neither a boolean nor a number is refused: reading "no" as
// true would grant the access it was meant to deny.
bool ReadFlag(const pl::json::Value& object, const char* key, bool& flag, std::string& error) {
  // An absent key keeps the field's current value, which the record defaults to true.
  if (!object.has(key)) return true;
  const pl::json::Value& v = object.get(key);
  if (!v.isBool() && !v.isNumber()) {
    error = std::string(key) + " must be true or false";
    return false;
  }
  // Reached only for booleans and numbers; asBool converts either kind.
  flag = v.asBool(true);
  return true;
}

}  // namespace

pl::json::Value AccessConditions::toJson() const {
  pl::json::Value o = pl::json::Value::Object();
  pl::json::Value dayList = pl::json::Value::Array();
  for (int d : days) dayList.push(d);
  o.set("days", std::move(dayList));
  o.set("from", from);
  o.set("to", to);
  o.set("tz", tz);
  pl::json::Value countryList = pl::json::Value::Array();
  for (const std::string& c : countries) countryList.push(c);
  o.set("countries", std::move(countryList));
  o.set("until", until);
  o.set("rdp", rdp);
  o.set("stream", stream);
  o.set("files", files);
  return o;
}

bool AccessConditions::fromJson(const pl::json::Value& value, int64_t now, std::string& error) {
  // Null leaves every field unchanged, so a credential without conditions keeps its defaults.
  if (value.isNull()) return true;
  if (!value.isObject()) {
    error = "conditions must be an object";
    return false;
  }

  if (value.has("days")) {
    const pl::json::Value& list = value.get("days");
    if (!list.isArray()) {
      error = "days must be an array of 1..7";
      return false;
    }
    // A present days array replaces the old list instead of merging with it.
    days.clear();
    for (const pl::json::Value& item : list.items) {
      // The fallback -1 lies outside 1..7, so an item read that way is refused; [3, 1, 3] ends as
      // [1, 3] after the duplicate check and the sort.
      const int64_t day = item.asInt64(-1);
      if (day < 1 || day > 7) {
        error = "days must be 1 (Monday) .. 7 (Sunday)";
        return false;
      }
      if (std::find(days.begin(), days.end(), static_cast<int>(day)) == days.end()) {
        days.push_back(static_cast<int>(day));
      }
    }
    std::sort(days.begin(), days.end());
  }

  if (value.has("from")) from = value.get("from").asString();
  if (value.has("to")) to = value.get("to").asString();
  if (value.has("tz")) tz = value.get("tz").asString();

  // Checked after the merge, so from and to are judged together: both empty passes, while one
  // empty or either malformed fails, e.g. from "08:00" with an empty to.
  if (!(from.empty() && to.empty()) && !(IsHourMinute(from) && IsHourMinute(to))) {
    error = "from/to must both be HH:MM";
    return false;
  }
  // A window without a zone gets UTC before the zone check runs.
  if (!from.empty() && tz.empty()) tz = "UTC";
  if (!tz.empty() && !IsZoneName(tz)) {
    error = "tz must be an IANA zone name such as Europe/Moscow";
    return false;
  }

  if (value.has("countries")) {
    const pl::json::Value& list = value.get("countries");
    if (!list.isArray()) {
      error = "countries must be an array of ISO codes";
      return false;
    }
    countries.clear();
    for (const pl::json::Value& item : list.items) {
      // Lower case is folded first, so "de" is stored as "DE"; "DEU" or an empty code fails the
      // size check.
      std::string code = item.asString();
      for (char& c : code) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      if (code.size() != 2 || code[0] < 'A' || code[0] > 'Z' || code[1] < 'A' || code[1] > 'Z') {
        error = "countries must be two-letter ISO 3166-1 codes";
        return false;
      }
      // Compared after folding, so "de" and "DE" count as one entry.
      if (std::find(countries.begin(), countries.end(), code) == countries.end()) {
        countries.push_back(std::move(code));
      }
    }
  }

  if (value.has("until")) {
    until = value.get("until").asInt64(0);
    // With now = 1000, until 2000 passes and 1000 or -5 fail; with now 0 any positive until
    // passes.
    const bool ok = until == 0 || (until > 0 && (now <= 0 || until > now));
    if (!ok) {
      error = "until must be 0 or a unix time in the future";
      return false;
    }
  }

  // Flags are read last, so a bad flag is reported only after every earlier check has passed.
  if (!ReadFlag(value, "rdp", rdp, error)) return false;
  if (!ReadFlag(value, "stream", stream, error)) return false;
  if (!ReadFlag(value, "files", files, error)) return false;
  return true;
}

bool IsValidRole(std::string_view role) { return role == "lead" || role == "watch"; }

bool IsValidLeaderLeft(std::string_view value) { return value == "host" || value == "next"; }

}  // namespace pl::cloud
