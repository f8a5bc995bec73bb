// The client's preferences file ("settings.json" in the data directory) and
// the two languages derived from its "language" member: the pages' language
// and the message table's.
//
// One process-wide mutex serialises every read and rewrite of the file; it
// is never held while calling out of this file. Any thread may call these
// functions; the program calls them on the main thread.
#pragma once

#include <string>
#include <string_view>

#include "foundation/Json.h"

namespace pl::clientui {

// The settings object; an empty object when the file is missing, unreadable
// or not a JSON object. A file that exists but does not read as an object is
// first set aside (pl::SetAsideCorruptFile), so the next write cannot destroy it.
pl::json::Value ReadSettings();

// Whether pages may write this member: "language", "lastTab", "autoUpdate"
// or "tessantUrl".
bool IsSettingKey(std::string_view key);

// Sets one member (kept in place when present, appended otherwise) and
// rewrites the whole file atomically as two-space-indented JSON. Members the
// program does not know survive. False when the file could not be written
// (the old file then stays) or a damaged file could not be set aside.
bool WriteSetting(const std::string& key, const pl::json::Value& value);

// The "language" member as text, "auto" when absent, null or not a scalar.
std::string LanguageSetting(const pl::json::Value& settings);

// The pages' two-letter language: "auto" and "" follow the system language;
// the first two characters when they are one of ru, en, de, fr, es, zh
// (case-sensitive), else "en".
std::string PageLanguage(std::string_view setting, std::string_view systemLanguage);

// The message table's language: only "auto" follows the system language;
// "ru" when the text begins with "ru", else "en".
std::string MessageLanguage(std::string_view setting, std::string_view systemLanguage);

// Sets PELLORA_LANG to MessageLanguage(...) unless it is already set. Call it
// before any other thread exists: setenv races with readers on other threads.
void SetMessageLanguage(std::string_view setting, std::string_view systemLanguage);

}  // namespace pl::clientui
