// QR codes for one-time-code enrolment: a text as a module matrix (the client
// application draws it), and as lines of block characters plus a complete
// enrolment text for terminal front ends.
//
// Free functions without state; any thread may call them.
#pragma once

#include <string>
#include <vector>

namespace pl::qr {

// Rows top to bottom, each row its modules left to right; true is dark.
using ModuleMatrix = std::vector<std::vector<bool>>;

// The QR code of `text` (byte/alphanumeric/numeric segments chosen by the
// library, error correction MEDIUM or better, smallest version) with
// `border` light modules on every side: n rows of n modules, n = size +
// 2 * border.
// Throws qrcodegen::data_too_long when the text does not fit a version-40
// code, std::invalid_argument for a negative border or a text holding a NUL
// character (the encoder would cut it there).
// The matrix spells the text out for anyone who reads the code: wipe it
// (Wipe) before dropping it when the text is a secret.
ModuleMatrix Matrix(const std::string& text, int border);

// Sets every module light, then empties the matrix.
void Wipe(ModuleMatrix& matrix);

// The code of `text` with a border of 2, two module rows per line: light
// modules are drawn ("█", "▀", "▄"), dark ones left blank, so the code reads
// on a dark terminal. (n + 1) / 2 lines of n characters. Throws as Matrix.
std::vector<std::string> TerminalLines(const std::string& text);

// The terminal enrolment text for an authenticator app: a heading, the QR
// code of `uri` indented by two spaces, the secret in groups of four
// characters, and the link. Throws as Matrix.
std::vector<std::string> AuthenticatorLines(const std::string& secret, const std::string& uri);

}  // namespace pl::qr
