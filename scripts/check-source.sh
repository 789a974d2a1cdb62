#!/usr/bin/env bash
# Checks the sources as CI does: every tracked C and C++ file formatted as .clang-format says
# (clang-format --dry-run --Werror), and clang-tidy with .clang-tidy over what the build compiles
# under src/, tests/, bench/ and examples/, with our headers. Any finding fails.
#
#   scripts/check-source.sh [BUILD_DIR]   # BUILD_DIR (or $BUILD_DIR, else build/) holds
#                                         # compile_commands.json, as scripts/test.sh leaves it
#   scripts/check-source.sh --format      # the formatting alone, with no build
#
# clang-tidy sees only the files the build compiles: configure it with every backend ON (as
# scripts/test.sh does) so that none is left out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)

usage() { sed -n '2,11s/^# \{0,1\}//p' "$0"; }

format_only=
build=${BUILD_DIR:-build}
for option in "$@"; do
  case $option in
    --format) format_only=1 ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "check-source.sh: unknown option '$option'" >&2; usage >&2; exit 2 ;;
    *) build=$option ;;
  esac
done

scripts/install-deps.sh --check

started=$SECONDS
if ! git ls-files -z -- '*.h' '*.cpp' '*.c' | xargs -0 clang-format --dry-run --Werror; then
  echo "clang-format: the lines above are not formatted (clang-format -i FILE formats one)" >&2
  exit 1
fi
echo "clang-format: $(git ls-files -- '*.h' '*.cpp' '*.c' | wc -l) files formatted"
[ -z "$format_only" ] || exit 0

if [ ! -f "$build/compile_commands.json" ]; then
  echo "check-source.sh: no $build/compile_commands.json; build first (scripts/test.sh)" >&2
  exit 1
fi
log=$build/clang-tidy.log
status=0
started=$SECONDS
# Only our own translation units: not the generated protocol code the build compiles too.
run-clang-tidy -p "$build" -j "$(nproc)" -quiet "^$root/(src|tests|bench|examples)/" \
  >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  # Each finding once (a header's is reported by every file that includes it), without colours,
  # the commands run and the counts of suppressed warnings.
  sed 's/\x1b\[[0-9;]*m//g' "$log" |
    grep -vE '^(clang-tidy(-[0-9]+)? |[0-9]+ warnings? (generated|treated as errors)\.$|Suppressed [0-9]+ warnings|Use -header-filter)' |
    awk '/: (warning|error): / { seen = ($0 in found); found[$0] = 1 } !seen' || true
  echo "clang-tidy found the problems above (the whole log is $log)" >&2
  exit 1
fi
echo "clang-tidy: clean in $((SECONDS - started)) s"
