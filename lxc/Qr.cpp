#include "lxc/Qr.h"

#include <qrcodegen.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "foundation/Common.h"

namespace pl::qr {

ModuleMatrix Matrix(const std::string& text, int border) {
  // A negative border would place modules outside the matrix.
  if (border < 0) throw std::invalid_argument("QR border must not be negative");
  // The encoder takes a C string; an embedded NUL would silently cut the text.
  if (text.find('\0') != std::string::npos) throw std::invalid_argument("QR text holds a NUL character");
  // The text is an enrolment link holding its secret. The library's own
  // choice of segments, except that a byte segment is built here from a
  // copy this function wipes (the library would free its copy unwiped).
  std::vector<qrcodegen::QrSegment> segments;
  if (text.empty() || qrcodegen::QrSegment::isNumeric(text.c_str()) ||
      qrcodegen::QrSegment::isAlphanumeric(text.c_str())) {
    segments = qrcodegen::QrSegment::makeSegments(text.c_str());
  } else {
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size());
    bytes.assign(text.begin(), text.end());
    segments.push_back(qrcodegen::QrSegment::makeBytes(bytes));
    SecureClear(bytes);
  }
  const qrcodegen::QrCode code = qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM);
  const int size = code.getSize();
  // In size_t, so that a huge border cannot overflow int; an impossible
  // size then fails in the vector's own allocation.
  const size_t n = static_cast<size_t>(size) + 2 * static_cast<size_t>(border);
  ModuleMatrix matrix(n, std::vector<bool>(n, false));
  const size_t b = static_cast<size_t>(border);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) matrix[y + b][x + b] = code.getModule(x, y);
  return matrix;
}

void Wipe(ModuleMatrix& matrix) {
  for (std::vector<bool>& row : matrix) std::fill(row.begin(), row.end(), false);
  matrix.clear();
}

std::vector<std::string> TerminalLines(const std::string& text) {
  ModuleMatrix m = Matrix(text, 2);
  const size_t n = m.size();
  std::vector<std::string> lines;
  lines.reserve((n + 1) / 2);
  for (size_t r = 0; r < n; r += 2) {
    std::string line;
    line.reserve(n * 3);
    for (size_t c = 0; c < n; ++c) {
      const bool upper = m[r][c];
      // The row below the last one counts as light.
      const bool lower = r + 1 < n && m[r + 1][c];
      if (!upper && !lower) line += "\u2588";  // full block
      else if (!upper && lower) line += "\u2580";  // upper half block
      else if (upper && !lower) line += "\u2584";  // lower half block
      else line += ' ';
    }
    lines.push_back(std::move(line));
  }
  Wipe(m);
  return lines;
}

std::vector<std::string> AuthenticatorLines(const std::string& secret, const std::string& uri) {
  std::vector<std::string> lines;
  lines.push_back("Scan with an authenticator app (Google Authenticator, Microsoft Authenticator,");
  lines.push_back("Aegis, 1Password...):");
  lines.push_back("");
  for (const std::string& line : TerminalLines(uri)) lines.push_back("  " + line);
  lines.push_back("");
  // Groups of four characters; a UTF-8 character is never split.
  std::string grouped;
  size_t count = 0;
  for (char ch : secret) {
    const bool continuation = (static_cast<unsigned char>(ch) & 0xC0) == 0x80;
    if (!continuation) {
      if (count > 0 && count % 4 == 0) grouped += ' ';
      ++count;
    }
    grouped += ch;
  }
  lines.push_back("  or type the key: " + grouped + "   (time-based, 6 digits)");
  lines.push_back("  link:            " + uri);
  return lines;
}

}  // namespace pl::qr
