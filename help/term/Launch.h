// The terminal hand-off document: everything the console program needs to
// join a remote-help terminal session (the service and pipe to reach, the
// agreed keys, connection id and check number, the contact's name and
// code), written by the help window into a private file whose path the
// console program gets on its command line.
//
// Plain functions; reentrant, any thread. The document carries session keys
// in the clear: callers wipe their copies of its text (pl::SecureClear).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stream/SessionKeys.h"

namespace pl::tessant::term {

struct Launch {
  std::string server;  // base URL of the help service; never empty
  std::string pipe;    // the terminal pipe named by the help page; never empty
  stream::SessionKeys keys;
  uint32_t connId = 0;
  std::string check;  // "ddd ddd"
  std::string name;
  std::string code;
};

// Compact JSON: "server", "pipe", "h2v", "v2h" ({"key","salt"} in Base64),
// "connId" (a number), "check", "name", "code".
std::string LaunchToJson(const Launch& launch);
// Strict reading: a JSON object with a non-empty "server" and "pipe" and both
// key objects with a 32-byte key and a 4-byte salt. On success the whole
// record replaces `out`; on failure `out` is untouched. Decoded key bytes and
// the parsed key texts are wiped before returning.
bool LaunchFromJson(std::string_view text, Launch& out);

// Writes LaunchToJson of the launch to a new file "tessant-<16 hex>.json" in
// the client data directory: created exclusively (never through an existing
// name or a symbolic link), close-on-exec, mode 0600, every byte written.
// On success `path` names it; on failure nothing is left behind and `error`
// says why. The text is wiped after writing.
bool WriteLaunchFile(const Launch& launch, std::wstring& path, std::string& error);

}  // namespace pl::tessant::term
