#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the ordinary build
# (unit, integration and benchmark smoke tests), then the unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded tests under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
status=0

# Every build treats the warnings of the layers' own code as errors; the two
# clang builds below also check the lock annotations (-Wthread-safety, turned
# on by CMakeLists.txt for clang).
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPL_WERROR=ON
(cd build/release && ctest --output-on-failure -j "$jobs") || status=1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPL_SANITIZE=address,undefined -DPL_BUILD_FUZZ=ON -DPL_WERROR=ON
# Cases that still fail now and then under a sanitizer on a busy machine get
# one more attempt there, by name (an extended regular expression; none at
# present); every other case gets none.
retried=''
sanitizer_tests() {  # build directory, label
  if [ -n "$retried" ]; then
    (cd "$1" && ctest --output-on-failure -j "$jobs" -L "$2" -E "$retried") || status=1
    (cd "$1" && ctest --output-on-failure -j "$jobs" -L "$2" -R "$retried" --repeat until-pass:2) || status=1
  else
    (cd "$1" && ctest --output-on-failure -j "$jobs" -L "$2") || status=1
  fi
}
sanitizer_tests build/asan unit

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
bash scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPL_SANITIZE=thread -DPL_WERROR=ON
if (cd build/tsan && ctest -N -L tsan | grep -q 'Total Tests: [1-9]'); then
  sanitizer_tests build/tsan tsan
fi

if [ $status -ne 0 ]; then
  echo "some tests failed"
fi
exit $status
