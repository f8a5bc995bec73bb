// The property check every fuzz target uses: a broken property is named on
// standard error with the place of the check, and the process aborts, so
// libFuzzer keeps the input and the corpus replay fails. Header only; no
// state.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace pl::fuzz {

// `what` names the property; the place defaults to the caller's file and
// line (compiler built-ins: <source_location> needs a newer clang).
inline void Check(bool condition, const char* what, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::abort();
}

}  // namespace pl::fuzz
