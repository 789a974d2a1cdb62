#!/usr/bin/env bash
# Installs what is missing, builds what the demo runs (the tool, the display lister, the test
# picture and the stream reader) in build-demo/, and captures a virtual display of its own for a
# few seconds (or, with --real-display, the display in $DISPLAY). Arguments go to scripts/demo.sh.
#
# With --wayland first: the Wayland demo instead (scripts/demo.sh --wayland). It starts a headless GNOME session of its own (mutter, PipeWire, the desktop
# portal, in a private bus session and runtime folder), grants the portal's permission for its
# monitor Meta-0 without the portal's dialog, as a user's "Share" would, so nobody is asked, and
# captures that monitor through the portal. It builds the Wayland test picture and the grant
# helper in place of the X11 test picture.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
wayland=false
if [ "${1:-}" = --wayland ]; then
  wayland=true
  shift
fi
build=${BUILD_DIR:-build-demo}
if $wayland; then
  scripts/install-deps.sh --demo-wayland
  configure_quietly "$build" -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVENOR_TOOLS=ON
  build_quietly "$build" --target talvenor-screen-capture talvenor-list-displays \
    talvenor-wayland-picture talvenor-portal-grant talvenor-frame-reader
  "$build/talvenor-screen-capture" --version
  exec scripts/demo.sh "$build" --wayland "$@"
fi
scripts/install-deps.sh --demo
configure_quietly "$build" -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVENOR_TOOLS=ON
build_quietly "$build" --target talvenor-screen-capture talvenor-list-displays \
  talvenor-moving-picture talvenor-frame-reader
"$build/talvenor-screen-capture" --version
exec scripts/demo.sh "$build" "$@"
