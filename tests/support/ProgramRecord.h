// What the stand-in programs (FreeRDP, stream viewer, help viewer and
// console) note about how they were started, and how they hand that note to
// the test: their open descriptors, everything on standard input, and the
// record file written whole. Test-only; single-threaded stand-ins call it.
#pragma once

#include <string>

namespace pl::test {

// This process's open descriptors in ascending order, comma-separated
// ("0,1,2"), without the one used to list them; "?" when they cannot be
// listed.
std::string OpenFdList();

// The same descriptors with what each refers to, one "fd->target" line each
// ("3->pipe:[1234]"); "?" when they cannot be listed.
std::string OpenFdTargets();

// Everything readable from `fd` until its end (or a read error).
std::string ReadToEnd(int fd);

// Writes `text` to a temporary file beside `path` and renames it there, so a
// test that finds the record finds all of it.
void WriteRecord(const std::string& path, const std::string& text);

}  // namespace pl::test
