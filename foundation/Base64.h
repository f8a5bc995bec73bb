// Text forms of bytes: standard Base64 (padded), Base64url (unpadded) and
// hexadecimal. Encoding is strict; decoding is tolerant: white space, either
// Base64 alphabet, missing padding, and for hexadecimal ':' separators and
// either case. Decoders answer false with `out` empty for anything else.
// Stateless and reentrant; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pl {

std::string Base64Encode(const void* data, size_t size);
std::string Base64Encode(const std::vector<uint8_t>& data);
std::string Base64Encode(std::string_view data);
std::string Base64UrlEncode(const void* data, size_t size);
std::string Base64UrlEncode(const std::vector<uint8_t>& data);
std::string Base64UrlEncode(std::string_view data);

// Both accept either alphabet; reading stops at the first '='.
bool Base64Decode(std::string_view text, std::vector<uint8_t>& out);
bool Base64UrlDecode(std::string_view text, std::vector<uint8_t>& out);

std::string HexEncode(const void* data, size_t size, bool upper = false);
std::string HexEncode(const std::vector<uint8_t>& data, bool upper = false);
std::string HexEncode(std::string_view data, bool upper = false);
std::wstring HexEncodeW(const void* data, size_t size, bool upper = false);

bool HexDecode(std::string_view text, std::vector<uint8_t>& out);
bool HexDecode(std::wstring_view text, std::vector<uint8_t>& out);

}  // namespace pl
