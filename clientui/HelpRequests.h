// The rules the help-book requests apply before a help window opens: which
// service origin a help session uses and the name a client is shown under.
// Pure functions; any thread.
#pragma once

#include <string>

namespace pl::clientui {

// The remote-help service used unless the setting "tessantUrl" names another.
inline constexpr const char* kHelpServiceOrigin = "https://tessant.pellora.example";

// The origin of the setting "tessantUrl" when it is an https address, or an
// http address whose host is exactly 127.0.0.1, localhost or [::1] (a local
// test service), with no user information, blanks or control characters;
// kHelpServiceOrigin for anything else.
std::string HelpServiceBase(const std::string& tessantUrl);

// The client's name, or when it is empty its code (a nine-character code in
// three groups of three).
std::string HelpDisplayName(const std::string& name, const std::string& code);

}  // namespace pl::clientui
