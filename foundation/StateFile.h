// Reading, writing and setting aside the program's JSON state files
// (sessions, lock file, settings, help book and the like).
//
// A state file is one JSON object, written whole with two-space indentation
// through WriteFileAtomic. A file that exists but cannot be read or parsed is
// never saved over: its owner sets it aside first (SetAsideCorruptFile), so
// a hand-edited or damaged file is kept for the user.
// Stateless and reentrant; any thread may call. Writers of one file
// serialise themselves.
#pragma once

#include <sys/types.h>

#include <string>

#include "foundation/CorruptFile.h"
#include "foundation/Json.h"

namespace pl {

enum class StateRead {
  kOk,          // `root` holds the file's object
  kMissing,     // there is no file
  kUnreadable,  // it exists but cannot be read (permissions, size cap, not a regular file)
  kCorrupt,     // it was read but is no JSON object
};

// Reads the whole file, skips a leading UTF-8 byte-order mark and parses it;
// succeeds only for an object. `root` is untouched unless the result is kOk.
StateRead ReadStateFile(const std::wstring& path, json::Value& root);

// Writes dump(2) of `root` atomically, the temporary already created with
// `mode`. False with errno set on failure; the old file is then unchanged.
bool WriteStateFile(const std::wstring& path, const json::Value& root, mode_t mode);

}  // namespace pl
