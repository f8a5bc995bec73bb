/*
 * Answers requests of the "pellora" scheme. SplitSchemeUrl takes the host and the still-encoded
 * path from a URL, DecodePath percent-decodes that path, and Serve sends the request by host
 * either to a file under the app directory or to the data handler. MimeFor picks the type from the
 * file name's extension. A SchemeReply starts as a 404, so every early return in Serve answers
 * "not found".
 */
#include "webui/Scheme.h"

#include <array>
#include <utility>

#include "foundation/Common.h"
#include "webui/Text.h"

namespace pl::webui {
namespace {

// -1 marks a non-hex character, which DecodePath treats as a broken escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "///a/b" becomes "a/b"; a path made only of slashes becomes empty.
std::string WithoutLeadingSlashes(const std::string& path) {
  const size_t first = path.find_first_not_of('/');
  return first == std::string::npos ? std::string() : path.substr(first);
}

}  // namespace

std::string MimeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {"html", "text/html"},        {"htm", "text/html"},       {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},        {"json", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},       {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},      {"woff", "font/woff"},      {"ttf", "font/ttf"},
      {"txt", "text/plain"},        {"wasm", "application/wasm"},
  }};
  // The extension comes only from the last segment: "v1.2/readme" has no extension and gets
  // octet-stream, while "a/b.PNG" gives "png", so image/png.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = AsciiLower(name.substr(dot + 1));
    for (const auto& [key, type] : kTypes) {
      if (ext == key) return std::string(type);
    }
  }
  return "application/octet-stream";
}

bool SplitSchemeUrl(std::string_view url, std::string& host, std::string& rawPath) {
  constexpr std::string_view kPrefix = "pellora://";
  if (url.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (AsciiLower(url[i]) != kPrefix[i]) return false;
  }
  std::string_view rest = url.substr(kPrefix.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  host = std::string(rest.substr(0, slash));
  rawPath = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  return true;
}

// `out` is assigned only on success; on failure it is left as it was.
bool DecodePath(std::string_view raw, std::string& out) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // A '%' needs two more characters: in "a%4" only two characters remain from the '%', so the
      // path is refused.
      if (raw.size() - i < 3) return false;
      const int hi = HexValue(raw[i + 1]);
      const int lo = HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" becomes a real '/', and "%2e%2e" becomes "..", which Serve then refuses. Decoding
      // runs once, so "%252e" ends as the literal "%2e".
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL is refused whether it was written literally or came from "%00".
    if (c == '\0') return false;
    decoded.push_back(c);
  }
  out = std::move(decoded);
  return true;
}

SchemeReply Serve(std::string_view host, std::string_view rawPath, const std::string& appDir,
                  const DataHandler& handler, bool dataAllowed) {
  SchemeReply reply;
  std::string path;
  if (!DecodePath(rawPath.empty() ? std::string_view("/") : rawPath, path)) return reply;

  if (host == "app") {
    path = WithoutLeadingSlashes(path);
    if (path.empty()) path = "index.html";
    // The check runs on the decoded path and refuses ".." anywhere, even in "a..b.js".
    if (path.find("..") != std::string::npos || appDir.empty()) return reply;
    const std::string file = appDir + "/" + path;
    // The MIME type is set before the read, so a 404 for a missing file still carries the file's
    // type.
    reply.hasMime = true;
    reply.mime = MimeFor(file);
    std::string body;
    if (ReadWholeFile(ToWide(file), body)) {
      reply.status = 200;
      reply.body = std::move(body);
    }
    return reply;
  }

  if (host == "data" && dataAllowed && handler) {
    std::string mime;
    std::string body;
    if (handler(WithoutLeadingSlashes(path), mime, body)) {
      reply.status = 200;
      reply.hasMime = true;
      // A handler MIME that is not UTF-8 becomes empty while hasMime stays true, so contentType
      // returns "" rather than "text/plain".
      reply.mime = Utf8OrEmpty(mime);
      reply.body = std::move(body);
    }
  }
  // An unknown host, a disallowed data request, a missing handler or a handler returning false all
  // give the default 404 with no MIME type.
  return reply;
}

}  // namespace pl::webui
