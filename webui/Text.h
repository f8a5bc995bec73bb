// Checks on text that crosses from the program into the platform: titles,
// URLs, paths and scripts must be valid UTF-8 there, and text that is not
// becomes empty (pl::IsUtf8 is the check). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "foundation/Utf8.h"

namespace pl::webui {

// The text itself when it is valid UTF-8, else empty text.
std::string Utf8OrEmpty(std::string_view text);

}  // namespace pl::webui
