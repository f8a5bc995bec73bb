// Base64, Base64url and hexadecimal encoders and their tolerant decoders.
#include "foundation/Base64.h"

#include <type_traits>

#include "foundation/Common.h"

namespace pl {

namespace {

// Decoded text is often key material: a refused text leaves none of the bytes
// already decoded behind in the caller's buffer, which keeps its capacity.
bool Refuse(std::vector<uint8_t>& out) {
  // clear() alone would leave the decoded bytes in the kept capacity, so they are zeroed first.
  SecureZero(out.data(), out.size());
  out.clear();
  return false;
}

// The two alphabets differ only in the characters for 62 and 63.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string EncodeWith(const char* alphabet, bool pad, const void* data, size_t size) {
  std::string out;
  if (size == 0) return out;
  const auto* p = static_cast<const uint8_t*>(data);
  // Four characters per started group of three bytes: 5 bytes reserve 8.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint8_t b0 = p[i], b1 = p[i + 1], b2 = p[i + 2];
    // Three bytes, 24 bits, become four 6-bit indices, high bits first.
    out.push_back(alphabet[b0 >> 2]);
    out.push_back(alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
    out.push_back(alphabet[((b1 & 15) << 2) | (b2 >> 6)]);
    out.push_back(alphabet[b2 & 63]);
  }
  const size_t left = size - i;
  // Two trailing bytes give three characters and one '=', one byte gives two characters and '==';
  // the url form leaves the padding off, so 4 bytes give 6 characters instead of 8.
  if (left == 2) {
    const uint8_t b0 = p[i], b1 = p[i + 1];
    out.push_back(alphabet[b0 >> 2]);
    out.push_back(alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
    out.push_back(alphabet[(b1 & 15) << 2]);
    if (pad) out.push_back('=');
  } else if (left == 1) {
    const uint8_t b0 = p[i];
    out.push_back(alphabet[b0 >> 2]);
    out.push_back(alphabet[(b0 & 3) << 4]);
    if (pad) out.append("==");
  }
  return out;
}

// Value of a Base64 character in either alphabet, -1 for anything else.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // Accepting both alphabets' characters for 62 and 63 lets one decoder serve Base64 and
  // Base64url, even mixed in one text.
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

bool DecodeAny(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  // Every four characters give at most three bytes; the + 3 covers a last group without padding.
  out.reserve(text.size() * 3 / 4 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    // '=' ends the text: whatever follows it is never looked at.
    if (c == '=') break;
    const int v = Base64Value(c);
    if (v < 0) return Refuse(out);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // After each byte out, acc is masked to the bits not yet used, so it never holds more than 12
    // bits.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Six bits left: one character more than a multiple of four, no byte.
  if (bits == 6) return Refuse(out);
  // Two or three characters past a multiple of four leave 4 or 2 unused bits, which are dropped:
  // two characters give 12 bits, one byte and 4 dropped bits.
  return true;
}

// Taking the character as uint32_t lets wide characters reach here unchanged, so anything past 'f'
// is refused rather than folded into range.
int HexNibble(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

template <typename View>
bool HexDecodeAny(View text, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(text.size() / 2);
  int high = -1;
  for (const auto ch : text) {
    // Going through the unsigned type of the same width keeps a negative char from sign-extending
    // before the widening.
    const auto c = static_cast<uint32_t>(static_cast<std::make_unsigned_t<decltype(ch)>>(ch));
    // Separators are skipped anywhere, even between the two digits of a byte: "a:b" decodes to
    // 0xAB.
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ':') continue;
    const int v = HexNibble(c);
    if (v < 0) return Refuse(out);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>((high << 4) | v));
      high = -1;
    }
  }
  // A high digit still waiting means an odd number of digits.
  if (high >= 0) return Refuse(out);
  return true;
}

template <typename Str>
Str HexEncodeAs(const void* data, size_t size, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  Str out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // Cast per character so the same digit table fills std::string and std::wstring.
    out.push_back(static_cast<typename Str::value_type>(digits[p[i] >> 4]));
    out.push_back(static_cast<typename Str::value_type>(digits[p[i] & 15]));
  }
  return out;
}

}  // namespace

std::string Base64Encode(const void* data, size_t size) { return EncodeWith(kStd, true, data, size); }
std::string Base64Encode(const std::vector<uint8_t>& data) { return EncodeWith(kStd, true, data.data(), data.size()); }
std::string Base64Encode(std::string_view data) { return EncodeWith(kStd, true, data.data(), data.size()); }
std::string Base64UrlEncode(const void* data, size_t size) { return EncodeWith(kUrl, false, data, size); }
std::string Base64UrlEncode(const std::vector<uint8_t>& data) {
  return EncodeWith(kUrl, false, data.data(), data.size());
}
std::string Base64UrlEncode(std::string_view data) { return EncodeWith(kUrl, false, data.data(), data.size()); }

// Both decoders are the same function, since DecodeAny takes either alphabet.
bool Base64Decode(std::string_view text, std::vector<uint8_t>& out) { return DecodeAny(text, out); }
bool Base64UrlDecode(std::string_view text, std::vector<uint8_t>& out) { return DecodeAny(text, out); }

std::string HexEncode(const void* data, size_t size, bool upper) {
  return HexEncodeAs<std::string>(data, size, upper);
}
std::string HexEncode(const std::vector<uint8_t>& data, bool upper) {
  return HexEncodeAs<std::string>(data.data(), data.size(), upper);
}
std::string HexEncode(std::string_view data, bool upper) {
  return HexEncodeAs<std::string>(data.data(), data.size(), upper);
}
std::wstring HexEncodeW(const void* data, size_t size, bool upper) {
  return HexEncodeAs<std::wstring>(data, size, upper);
}

bool HexDecode(std::string_view text, std::vector<uint8_t>& out) { return HexDecodeAny(text, out); }
bool HexDecode(std::wstring_view text, std::vector<uint8_t>& out) { return HexDecodeAny(text, out); }

}  // namespace pl
