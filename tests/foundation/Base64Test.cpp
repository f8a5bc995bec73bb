/*
 * Tests the pl Base64, Base64url and hex encoders and decoders. Known vectors check both
 * directions through the narrow, wide and view overloads, and random inputs are compared with
 * OpenSSL's EVP_EncodeBlock. Table tests fix what the tolerant decoders accept, skip or refuse.
 * One test requires a refused text to leave the output buffer empty with its storage zeroed.
 * Outputs are seeded with junk before each decode, so replacement rather than appending is what
 * gets checked.
 */
#include "foundation/Base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "tests/foundation/TestUtil.h"

namespace {

using pl::test::Text;

// RFC 4648, section 10.
struct Rfc4648 {
  const char* in;
  const char* base64;
  const char* base16;
};
constexpr Rfc4648 kRfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "66"},
    {"fo", "Zm8=", "666F"},
    {"foo", "Zm9v", "666F6F"},
    {"foob", "Zm9vYg==", "666F6F62"},
    {"fooba", "Zm9vYmE=", "666F6F6261"},
    {"foobar", "Zm9vYmFy", "666F6F626172"},
};

// Only trailing '=' characters are dropped, so "Zg==" becomes "Zg" and an empty string stays
// empty.
std::string StripPadding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Base64, Rfc4648Vectors) {
  for (const auto& v : kRfc4648) {
    SCOPED_TRACE(v.in);
    const std::string in = v.in;
    EXPECT_EQ(pl::Base64Encode(in.data(), in.size()), v.base64);
    EXPECT_EQ(pl::Base64Encode(Text(in)), v.base64);
    EXPECT_EQ(pl::Base64Encode(std::string_view(in)), v.base64);
    // The URL form of these texts differs only by the missing padding.
    EXPECT_EQ(pl::Base64UrlEncode(in.data(), in.size()), StripPadding(v.base64));
    EXPECT_EQ(pl::Base64UrlEncode(Text(in)), StripPadding(v.base64));
    // The seed byte 7 must be gone after decoding, so a decoder that appends instead of replacing
    // fails here.
    std::vector<uint8_t> out = {7};
    ASSERT_TRUE(pl::Base64Decode(v.base64, out));
    EXPECT_EQ(out, Text(in));
    ASSERT_TRUE(pl::Base64UrlDecode(StripPadding(v.base64), out));
    EXPECT_EQ(out, Text(in));
  }
}

TEST(Hex, Rfc4648Vectors) {
  for (const auto& v : kRfc4648) {
    SCOPED_TRACE(v.in);
    const std::string in = v.in;
    // Passing true asks for upper-case digits, matching the vectors. The overloads without that
    // argument give lower case, hence the comparison with Lower.
    EXPECT_EQ(pl::HexEncode(in.data(), in.size(), true), v.base16);
    EXPECT_EQ(pl::HexEncode(Text(in), true), v.base16);
    EXPECT_EQ(pl::HexEncode(Text(in)), Lower(v.base16));
    EXPECT_EQ(pl::HexEncode(std::string_view(in)), Lower(v.base16));
    const std::string b16 = v.base16;
    EXPECT_EQ(pl::HexEncodeW(in.data(), in.size(), true), std::wstring(b16.begin(), b16.end()));
    std::vector<uint8_t> out = {7};
    ASSERT_TRUE(pl::HexDecode(std::string_view(b16), out));
    EXPECT_EQ(out, Text(in));
    const std::wstring wide(b16.begin(), b16.end());
    ASSERT_TRUE(pl::HexDecode(std::wstring_view(wide), out));
    EXPECT_EQ(out, Text(in));
  }
}

TEST(Base64, AlphabetsDifferOnlyIn62And63) {
  // The first two 6-bit groups of these bytes are 62 and 63, the only positions where the two
  // alphabets differ. The padded form ends in '=' where the URL form has nothing.
  const uint8_t fb[] = {0xFB, 0xFF};
  EXPECT_EQ(pl::Base64Encode(fb, 2), "+/8=");
  EXPECT_EQ(pl::Base64UrlEncode(fb, 2), "-_8");
  const uint8_t zero[] = {0};
  EXPECT_EQ(pl::Base64Encode(zero, 1), "AA==");
  EXPECT_EQ(pl::Base64UrlEncode(zero, 1), "AA");
}

TEST(Base64, MatchesOpenSslOnRandomInput) {
  for (size_t len = 0; len < 200; ++len) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> data(len);
    if (len > 0) {
      ASSERT_EQ(RAND_bytes(data.data(), static_cast<int>(len)), 1);
    }
    // EVP_EncodeBlock writes 4 characters per started 3-byte block plus a terminating NUL, so len
    // 4 needs 4*2+1 = 9 bytes. The count it returns excludes the NUL and sets the final size.
    std::string ref(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ref.data()), data.data(), static_cast<int>(len));
    ref.resize(static_cast<size_t>(n));
    EXPECT_EQ(pl::Base64Encode(data), ref);
    std::string url = StripPadding(ref);
    // The URL reference is the standard text without padding, with '+' and '/' swapped for '-' and
    // '_'.
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(pl::Base64UrlEncode(data), url);
    std::vector<uint8_t> back;
    ASSERT_TRUE(pl::Base64UrlDecode(url, back));
    EXPECT_EQ(back, data);
    // The parity of len alternates between upper and lower case, so the hex decoder is tested with
    // both.
    ASSERT_TRUE(pl::HexDecode(pl::HexEncode(data, len % 2 == 0), back));
    EXPECT_EQ(back, data);
  }
}

TEST(Base64, TolerantDecoder) {
  // The text mixes LF, CRLF, a tab and a blank inside the padding, and the decoder must skip all
  // of them.
  const std::string wrapped = "Zm9v\nYmFy\r\nZm9v\tYg= =";
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::vector<uint8_t> out;
  } cases[] = {
      {"padded", "AA==", true, {0}},
      {"unpadded", "AA", true, {0}},
      {"half padded", "AA=", true, {0}},
      {"text after padding ignored", "AA==!!", true, {0}},
      {"valid data after padding ignored", "AA==AAAA", true, {0}},
      {"one character", "A", false, {}},
      {"five characters", "AAAAA", false, {}},
      {"standard alphabet", "+/8", true, {0xFB, 0xFF}},
      {"url alphabet", "-_8", true, {0xFB, 0xFF}},
      {"mixed alphabets", "+_8=", true, {0xFB, 0xFF}},
      {"line breaks and blanks", wrapped, true, Text("foobarfoob")},
      {"vertical tab", "Zm9v\vYmFy", false, {}},
      {"form feed", "Zm9v\fYmFy", false, {}},
      {"high byte", "Zm9v\xC3\xA9", false, {}},
      {"NUL byte", std::string("Zm\0v", 4), false, {}},
      {"dot", "Zm9.", false, {}},
      {"only padding", "====", true, {}},
      {"only white space", " \n\t\r", true, {}},
      {"empty", "", true, {}},
      {"leftover bits not checked", "AB", true, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both decoders run every case, so each must accept the other's alphabet and the same white
    // space, and refuse the same inputs.
    for (auto decode : {&pl::Base64Decode, &pl::Base64UrlDecode}) {
      // This two-byte seed must be replaced on success and cleared on failure.
      std::vector<uint8_t> out = {0x55, 0x66};
      EXPECT_EQ(decode(c.in, out), c.ok);
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(Hex, TolerantDecoder) {
  struct Case {
    const char* name;
    std::wstring in;  // also tried as narrow text when it is ASCII
    bool ok;
    std::vector<uint8_t> out;
  } cases[] = {
      {"colons and mixed case", L"AB:cd", true, {0xAB, 0xCD}},
      {"blank inside a byte", L"a b", true, {0xAB}},
      {"thumbprint form", L"0a:FF:\t10\r\n", true, {0x0A, 0xFF, 0x10}},
      {"0x prefix", L"0x1f", false, {}},
      {"odd digit count", L"abc", false, {}},
      {"empty", L"", true, {}},
      {"separators only", L": :", true, {}},
      {"letter g", L"0g", false, {}},
      {"vertical tab", L"00\v11", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out = {1};
    EXPECT_EQ(pl::HexDecode(std::wstring_view(c.in), out), c.ok);
    EXPECT_EQ(out, c.out);
    // Each wide character is cut to a char, which is valid here because every case is ASCII.
    const std::string narrow(c.in.begin(), c.in.end());
    out = {1};
    EXPECT_EQ(pl::HexDecode(std::string_view(narrow), out), c.ok);
    EXPECT_EQ(out, c.out);
  }
  // Wide characters that are digits elsewhere, or that truncate to one.
  std::vector<uint8_t> out = {1};
  EXPECT_FALSE(pl::HexDecode(std::wstring_view(L"\uFF10\uFF11"), out));  // full-width 0 and 1
  EXPECT_TRUE(out.empty());
  const wchar_t sneaky[] = {static_cast<wchar_t>(0x10030), L'0', 0};  // low byte is '0'
  EXPECT_FALSE(pl::HexDecode(std::wstring_view(sneaky), out));
  // A narrow byte above ASCII followed by a digit is refused as well.
  EXPECT_FALSE(pl::HexDecode(std::string_view("\xB0\x30"), out));
}

TEST(Decoders, RefusedTextLeavesNoDecodedBytesInTheBuffer) {
  // Keys arrive in these forms; a text refused late in the decoding must not
  // leave the bytes decoded so far in the caller's (kept) buffer.
  const std::vector<uint8_t> secret(48, 0xA5);
  struct Case {
    const char* name;
    std::string text;
    bool (*decode)(std::string_view, std::vector<uint8_t>&);
  } cases[] = {
      {"base64, bad character at the end", pl::Base64Encode(secret) + "!", &pl::Base64Decode},
      {"base64url, dangling character", pl::Base64UrlEncode(secret) + "A", &pl::Base64UrlDecode},
      {"hex, bad character at the end", pl::HexEncode(secret) + "g", &pl::HexDecode},
      {"hex, odd digit count", pl::HexEncode(secret) + "a", &pl::HexDecode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    EXPECT_FALSE(c.decode(c.text, out));
    EXPECT_TRUE(out.empty());
    // The buffer grew while decoding, so its capacity covers the secret. The scan reads that
    // storage past size to confirm it was zeroed and not just shrunk.
    ASSERT_GE(out.capacity(), secret.size());
    const uint8_t* kept = out.data();
    for (size_t i = 0; i < secret.size(); ++i) ASSERT_EQ(kept[i], 0) << i;
  }
}

TEST(Hex, EncodesHighNibbleFirst) {
  const uint8_t b[] = {0x0A, 0xFF};
  EXPECT_EQ(pl::HexEncode(b, 2, false), "0aff");
  EXPECT_EQ(pl::HexEncode(b, 2, true), "0AFF");
  EXPECT_EQ(pl::HexEncodeW(b, 2, false), L"0aff");
  // A null pointer with length 0 encodes to an empty string.
  EXPECT_EQ(pl::HexEncode(nullptr, 0, false), "");
}

}  // namespace
