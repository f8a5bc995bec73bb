// A port number as people and peers write it: 1 to 5 decimal digits with a
// value from 1 to 65535, nothing else (no sign, no blank). Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace pl {

// True and `port` set when `text` is such a port; `port` untouched otherwise.
bool ParsePort(std::string_view text, uint16_t& port);

}  // namespace pl
