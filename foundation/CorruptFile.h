// Keeping a state file that cannot be read or parsed: it is renamed to
// "<name>.corrupt-<unix time>" beside itself, so that the next save cannot
// overwrite what may still be recovered by hand.
// Stateless; any thread may call.
#pragma once

#include <string>

namespace pl {

// Renames `path` to "<path>.corrupt-<unix time>" (then "-2", "-3", ... when
// that name is taken; an existing file is never replaced) and writes one
// ERROR line naming both, prefixed by `logPrefix` ("help book: "). True when
// nothing is left at `path`, also when there was nothing to begin with;
// false, with errno set, when the rename failed.
bool SetAsideCorruptFile(const std::wstring& path, const char* logPrefix);

}  // namespace pl
