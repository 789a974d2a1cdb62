#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tool once on this system's capture service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
"$build/talvenor-screen-capture" --version
# Without a capture backend for this system the tool says so and ends with status 1.
"$build/talvenor-screen-capture" 0 30 1280 720 >/dev/null || echo "exit status $?"
