#!/usr/bin/env bash
# Installs what is missing, builds, and starts the desktop client.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -x build/release/pellora ]; then
  exec build/release/pellora "$@"
fi
echo "built the libraries, tests and benchmarks in build/release;"
echo "the desktop client program is not part of the tree yet, so nothing was started"
