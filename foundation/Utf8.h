// The UTF-8 sequence rules in one place: encoding one code point,
// measuring one well-formed sequence and checking a whole text. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pl {

// The Unicode replacement character, written for what cannot be encoded.
inline constexpr uint32_t kReplacementChar = 0xFFFD;

// Appends the UTF-8 form of `cp`; surrogates (U+D800..U+DFFF) and values
// past U+10FFFF become U+FFFD.
void AppendUtf8(std::string& out, uint32_t cp);

// Bytes AppendUtf8 writes for `cp` (U+FFFD, three bytes, for the values it
// refuses).
size_t Utf8Length(uint32_t cp);

// Length of the well-formed UTF-8 sequence at the start of `s` (1 for an
// ASCII byte, 2 to 4 otherwise), or 0 when it is not one: empty input, a
// stray continuation byte, a cut sequence, overlong forms, surrogates and
// values past U+10FFFF.
size_t Utf8SequenceLength(std::string_view s);

// True when the whole text is well-formed UTF-8 by the rules above (empty
// text is).
bool IsUtf8(std::string_view text);

}  // namespace pl
