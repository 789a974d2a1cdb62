#!/usr/bin/env bash
# Installs what is missing, builds, and captures a virtual display of its own for a few seconds
# (or, with --real-display, the display in $DISPLAY). Arguments go to scripts/demo.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
"$build/talvenor-screen-capture" --version
exec scripts/demo.sh "$build" "$@"
