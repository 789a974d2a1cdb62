#!/usr/bin/env bash
# Installs what is missing, builds what the demo runs (the tool, the display lister, the test
# picture and the stream reader) in build-demo/, and captures a virtual display of its own for a
# few seconds (or, with --real-display, the display in $DISPLAY). Arguments go to scripts/demo.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
scripts/install-deps.sh --demo
build=${BUILD_DIR:-build-demo}
configure_quietly "$build" -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVENOR_TOOLS=ON
build_quietly "$build" --target talvenor-screen-capture talvenor-list-displays \
  talvenor-moving-picture talvenor-frame-reader
"$build/talvenor-screen-capture" --version
exec scripts/demo.sh "$build" "$@"
