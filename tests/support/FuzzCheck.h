// The property check every fuzz target uses: a broken property is named on
// standard error and the process aborts, so libFuzzer keeps the input and
// the corpus replay fails. Header only; no state.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace pl::fuzz {

// `target` names the fuzz target, `what` the property.
inline void Check(bool condition, const char* target, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s: property violated: %s\n", target, what);
  std::abort();
}

}  // namespace pl::fuzz
