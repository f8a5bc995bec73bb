#include "lxc/Qr.h"

#include <qrcodegen.hpp>

#include <cstddef>
#include <stdexcept>

namespace pl::qr {

ModuleMatrix Matrix(const std::string& text, int border) {
  // A negative border would place modules outside the matrix.
  if (border < 0) throw std::invalid_argument("QR border must not be negative");
  // The encoder takes a C string; an embedded NUL would silently cut the text.
  if (text.find('\0') != std::string::npos) throw std::invalid_argument("QR text holds a NUL character");
  const qrcodegen::QrCode code = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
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

std::vector<std::string> TerminalLines(const std::string& text) {
  const ModuleMatrix m = Matrix(text, 2);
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
