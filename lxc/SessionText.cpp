/*
 * Converts ssh argument lists to and from a single shell-style line and parses a connection target
 * into a host and an optional port. SplitArgs splits a line while honouring single quotes, double
 * quotes and backslash escapes. JoinArgs wraps each argument that needs it in single quotes, so
 * SplitArgs gives JoinArgs' input back unchanged. ParseTarget strips decoration and accepts
 * "host", "host:port" and "[host]:port" forms.
 */
#include "lxc/SessionText.h"

#include "foundation/Port.h"

namespace pl::lxc {
namespace {

bool NeedsQuotes(const std::string& arg) {
  // An empty argument is written as '' so that it survives splitting instead of vanishing.
  if (arg.empty()) return true;
  return arg.find_first_of(" \t\n\"$'`\\") != std::string::npos;
}

// A host as the callers hand it on (to an RDP client, ssh): never empty,
// never an option, never holding a blank, a tab or a path separator.
bool AcceptableHost(std::string_view host) {
  return !host.empty() && host.front() != '-' && host.find_first_of(" \t/") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> SplitArgs(std::string_view line) {
  enum class State { kOutside, kSingle, kDouble };
  std::vector<std::string> out;
  std::string current;
  bool started = false;
  State state = State::kOutside;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    switch (state) {
      case State::kOutside:
        if (c == ' ' || c == '\t' || c == '\n') {
          // A run of blanks yields nothing, while a quoted '' has already set `started` and so
          // yields an empty argument.
          if (started) out.push_back(std::move(current));
          current.clear();
          started = false;
        } else if (c == '\'' || c == '"') {
          state = c == '\'' ? State::kSingle : State::kDouble;
          started = true;
        } else if (c == '\\') {
          // A backslash takes the next character literally; a backslash that ends the line is kept
          // as itself.
          if (i + 1 < line.size()) ++i;
          current += line[i];
          started = true;
        } else {
          current += c;
          started = true;
        }
        break;
      // Inside single quotes every character is literal, with no escapes.
      case State::kSingle:
        if (c == '\'') {
          state = State::kOutside;
        } else {
          current += c;
        }
        break;
      case State::kDouble:
        if (c == '"') {
          state = State::kOutside;
        } else if (c == '\\') {
          // Inside double quotes a backslash escapes any following character.
          if (i + 1 < line.size()) ++i;
          current += line[i];
        } else {
          current += c;
        }
        break;
    }
  }
  // An unclosed quote still yields its text up to the end as the last argument.
  if (started) out.push_back(std::move(current));
  return out;
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    const std::string& arg = args[i];
    if (!NeedsQuotes(arg)) {
      line += arg;
      continue;
    }
    line += '\'';
    for (char c : arg) {
      if (c == '\'') {
        // Closes the quote, adds an escaped quote, and reopens, so it's becomes 'it'\''s'.
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

bool ParseTarget(std::string_view text, std::string& host, uint16_t& port) {
  std::string_view t = text;
  while (!t.empty() && (t.back() == ' ' || t.back() == '/')) t.remove_suffix(1);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  if (t.size() >= 6 && t.substr(0, 6) == "rdp://") t.remove_prefix(6);
  if (t.size() >= 2 && t.substr(0, 2) == "\\\\") t.remove_prefix(2);
  if (t.empty()) return false;

  if (t.front() == '[') {
    const size_t close = t.find(']');
    if (close == std::string_view::npos) return false;
    host.assign(t.substr(1, close - 1));
    if (!AcceptableHost(host)) return false;
    const std::string_view rest = t.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    return ParsePort(rest.substr(1), port);
  }

  const size_t colon = t.find(':');
  // Only a single colon splits off a port; text with more colons, such as an unbracketed IPv6
  // address, is taken whole as the host.
  if (colon != std::string_view::npos && t.find(':', colon + 1) == std::string_view::npos) {
    host.assign(t.substr(0, colon));
    if (!AcceptableHost(host)) return false;
    return ParsePort(t.substr(colon + 1), port);
  }
  host.assign(t);
  return AcceptableHost(host);
}

}  // namespace pl::lxc
