// The answer of the page request "update.check": the program's version, the
// version the account server offers and the download page.
// Pure; any thread.
#pragma once

#include <string>

#include "foundation/Json.h"

namespace pl::clientui {

// Where the pages send the user for a newer version.
inline constexpr const char* kDownloadUrl = "https://pellora.example/download";

// {"current", "latest", "url", "error"}: "latest" only when the check
// succeeded, "error" only when it failed.
pl::json::Value UpdateReply(bool ok, const std::string& latest, const std::string& error);

}  // namespace pl::clientui
