#!/usr/bin/env bash
# Installs what is missing, builds from scratch in build/ (tests, benchmarks, the example parent,
# warnings as errors) and runs every test. Arguments go on to ctest after its defaults, so they
# can narrow or override them:
#   scripts/test.sh                 # every test, on every CPU
#   scripts/test.sh -R lister       # only the tests whose names match "lister"
#   scripts/test.sh -j 1 -L recipes # one at a time, only those labelled "recipes"
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
scripts/install-deps.sh --tests --bench
build=${BUILD_DIR:-build}
rm -rf "$build"
configure_quietly "$build" -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=ON -DTALVENOR_BENCH=ON -DTALVENOR_WERROR=ON \
  -DTALVENOR_X11=ON -DTALVENOR_WAYLAND=ON -DTALVENOR_PORTAL=ON
build_quietly "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
