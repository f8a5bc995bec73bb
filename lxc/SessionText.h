// Small text helpers of saved sessions: the extra SSH arguments as one
// shell-like line (SplitArgs, JoinArgs) and a user-typed target split into
// host and port (ParseTarget).
// Stateless and reentrant; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pl::lxc {

// Blanks, tabs and line feeds separate arguments; single quotes group
// literally; double quotes group with backslash escapes; a backslash outside
// quotes takes the next character literally; "" or '' is one empty
// argument; an unclosed quote runs to the end of the line.
std::vector<std::string> SplitArgs(std::string_view line);
// The arguments separated by single blanks; an argument that is empty or
// holds a blank, tab, line feed or one of " $ ' ` \ is single-quoted, a '
// inside written as '\''. SplitArgs(JoinArgs(list)) == list for every list.
std::string JoinArgs(const std::vector<std::string>& args);

// "host", "host:port", "[v6]", "[v6]:port", an unbracketed IPv6 address
// (the whole text is the host), with an optional "rdp://" or "\\" in front
// and blanks or '/' at the end. The port, when given, must be 1..65535 and
// is stored; otherwise `port` is untouched. `host` may change on failure.
// False for an empty host, a host beginning with '-', or one holding a
// blank, tab or '/'.
bool ParseTarget(std::string_view text, std::string& host, uint16_t& port);

}  // namespace pl::lxc
