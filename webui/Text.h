// Checks on text that crosses from the program into the platform: titles,
// URLs, paths and scripts must be valid UTF-8 there, and text that is not
// becomes empty. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace pl::webui {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view text);
// The text itself when it is valid UTF-8, else empty text.
std::string Utf8OrEmpty(std::string_view text);

}  // namespace pl::webui
