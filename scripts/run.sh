#!/usr/bin/env bash
# Installs what is missing, builds, and starts the desktop client (pellora).
# Without a display the program says so and ends with exit code 1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ ! -x build/release/pellora ]; then
  echo "run.sh: build/release/pellora was not built" >&2
  exit 1
fi
exec build/release/pellora "$@"
