// QR helpers: placement of the code inside its border, the terminal drawing,
// the enrolment text, and the failures that must reach the caller.
#include "lxc/Qr.h"

#include <gtest/gtest.h>
#include <qrcodegen.hpp>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

namespace pl::qr {
namespace {

const std::string kUri =
    "otpauth://totp/Pellora:office-pc?secret=JBSWY3DPEHPK3PXP&issuer=Pellora&algorithm=SHA1&digits=6&period=30";

// The 7x7 finder pattern with its top-left module at (row, col): a dark ring,
// a light ring and a dark 3x3 centre.
void ExpectFinderAt(const ModuleMatrix& m, size_t row, size_t col) {
  for (size_t dy = 0; dy < 7; ++dy) {
    for (size_t dx = 0; dx < 7; ++dx) {
      const size_t ring = std::min(std::min(dy, dx), std::min(6 - dy, 6 - dx));
      const bool dark = ring != 1;
      EXPECT_EQ(m[row + dy][col + dx], dark) << "finder at " << row << "," << col << " +" << dy << "," << dx;
    }
  }
}

size_t CountCodePoints(const std::string& s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

TEST(QrTest, EmptyTextIsVersionOne) {
  for (int border : {0, 2, 4}) {
    SCOPED_TRACE(border);
    const ModuleMatrix m = Matrix("", border);
    ASSERT_EQ(m.size(), static_cast<size_t>(21 + 2 * border));
    for (const auto& row : m) EXPECT_EQ(row.size(), m.size());
  }
}

TEST(QrTest, FindersSitInsideTheBorder) {
  for (int border : {0, 1, 2, 5}) {
    SCOPED_TRACE(border);
    const ModuleMatrix m = Matrix(kUri, border);
    const size_t n = m.size();
    const size_t b = static_cast<size_t>(border);
    const size_t size = n - 2 * b;
    ASSERT_GT(size, 21u);
    EXPECT_TRUE(m[b][b]) << "dark corner of the top-left finder";
    ExpectFinderAt(m, b, b);
    ExpectFinderAt(m, b, b + size - 7);
    ExpectFinderAt(m, b + size - 7, b);
    // The border is light all round.
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < b; ++k) {
        EXPECT_FALSE(m[k][i]);
        EXPECT_FALSE(m[n - 1 - k][i]);
        EXPECT_FALSE(m[i][k]);
        EXPECT_FALSE(m[i][n - 1 - k]);
      }
    }
  }
}

TEST(QrTest, ModulesAreTheEncodersRowsAndColumns) {
  // The encoder addresses modules as (x, y); the matrix is rows of columns.
  // Data modules are not symmetric, so a transposed copy shows here.
  const qrcodegen::QrCode code = qrcodegen::QrCode::encodeText(kUri.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
  const ModuleMatrix m = Matrix(kUri, 3);
  ASSERT_EQ(m.size(), static_cast<size_t>(code.getSize() + 6));
  int asymmetric = 0;
  for (int y = 0; y < code.getSize(); ++y) {
    for (int x = 0; x < code.getSize(); ++x) {
      EXPECT_EQ(m[y + 3][x + 3], code.getModule(x, y)) << x << "," << y;
      if (code.getModule(x, y) != code.getModule(y, x)) ++asymmetric;
    }
  }
  EXPECT_GT(asymmetric, 0);
}

TEST(QrTest, NegativeBorderAndNulAreRefused) {
  // -3 would still give a positive n (15) for a version-1 code and place
  // modules outside the rows.
  for (int border : {-1, -3, -10, INT_MIN}) {
    SCOPED_TRACE(border);
    EXPECT_THROW(Matrix("", border), std::invalid_argument);
    EXPECT_THROW(Matrix(kUri, border), std::invalid_argument);
  }
  EXPECT_THROW(Matrix(std::string("abc\0def", 7), 2), std::invalid_argument);
  EXPECT_THROW(TerminalLines(std::string("\0", 1)), std::invalid_argument);
}

TEST(QrTest, TooLongTextReachesTheCaller) {
  // Version 40 at level M holds at most 2331 bytes in byte mode.
  const std::string fits(2331, 'a');
  EXPECT_EQ(Matrix(fits, 0).size(), 177u);
  const std::string tooLong(2332, 'a');
  EXPECT_THROW(Matrix(tooLong, 2), qrcodegen::data_too_long);
  EXPECT_THROW(Matrix(std::string(3000, 'a'), 0), qrcodegen::data_too_long);
  EXPECT_THROW(TerminalLines(tooLong), qrcodegen::data_too_long);
  EXPECT_THROW(AuthenticatorLines("JBSWY3DP", tooLong), qrcodegen::data_too_long);
  // data_too_long is a length_error, which generic handlers catch.
  EXPECT_THROW(Matrix(tooLong, 2), std::length_error);
}

TEST(QrTest, TerminalLinesDrawLightModules) {
  for (const std::string& text : {std::string(), std::string("hello"), kUri}) {
    SCOPED_TRACE(text);
    const ModuleMatrix m = Matrix(text, 2);
    const size_t n = m.size();
    const std::vector<std::string> lines = TerminalLines(text);
    ASSERT_EQ(lines.size(), (n + 1) / 2);
    std::string allFull;
    for (size_t i = 0; i < n; ++i) allFull += "\u2588";
    EXPECT_EQ(lines.front(), allFull);
    EXPECT_EQ(lines.back(), allFull);
    // Read the modules back from the characters.
    for (size_t l = 0; l < lines.size(); ++l) {
      ASSERT_EQ(CountCodePoints(lines[l]), n) << "line " << l;
      size_t pos = 0;
      for (size_t c = 0; c < n; ++c) {
        bool upperDark, lowerDark;
        if (lines[l].compare(pos, 3, "\u2588") == 0) { upperDark = false; lowerDark = false; pos += 3; }
        else if (lines[l].compare(pos, 3, "\u2580") == 0) { upperDark = false; lowerDark = true; pos += 3; }
        else if (lines[l].compare(pos, 3, "\u2584") == 0) { upperDark = true; lowerDark = false; pos += 3; }
        else { ASSERT_EQ(lines[l][pos], ' '); upperDark = true; lowerDark = true; pos += 1; }
        EXPECT_EQ(upperDark, m[2 * l][c]) << l << "," << c;
        const bool below = 2 * l + 1 < n && m[2 * l + 1][c];
        EXPECT_EQ(lowerDark, below) << l << "," << c;
      }
      EXPECT_EQ(pos, lines[l].size());
    }
  }
}

TEST(QrTest, AuthenticatorLinesLayout) {
  const std::vector<std::string> qr = TerminalLines(kUri);
  const std::vector<std::string> lines = AuthenticatorLines("JBSWY3DPEHPK3PXP", kUri);
  ASSERT_EQ(lines.size(), 3 + qr.size() + 3);
  EXPECT_EQ(lines[0], "Scan with an authenticator app (Google Authenticator, Microsoft Authenticator,");
  EXPECT_EQ(lines[1], "Aegis, 1Password...):");
  EXPECT_EQ(lines[2], "");
  for (size_t i = 0; i < qr.size(); ++i) EXPECT_EQ(lines[3 + i], "  " + qr[i]) << i;
  EXPECT_EQ(lines[3 + qr.size()], "");
  EXPECT_EQ(lines[4 + qr.size()], "  or type the key: JBSW Y3DP EHPK 3PXP   (time-based, 6 digits)");
  EXPECT_EQ(lines[5 + qr.size()], "  link:            " + kUri);
}

TEST(QrTest, SecretGroupsOfFour) {
  struct Row {
    const char* secret;
    const char* shown;
  };
  const Row rows[] = {
      {"", ""},
      {"A", "A"},
      {"ABCD", "ABCD"},
      {"ABCDE", "ABCD E"},
      {"ABCDEFGHI", "ABCD EFGH I"},
      {"ABCDEFGH", "ABCD EFGH"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.secret);
    const std::vector<std::string> lines = AuthenticatorLines(row.secret, "otpauth://totp/x");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], std::string("  or type the key: ") + row.shown + "   (time-based, 6 digits)");
  }
}

}  // namespace
}  // namespace pl::qr
