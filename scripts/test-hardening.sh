#!/usr/bin/env bash
# Hardening, after scripts/test.sh: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the queue, timer, frame-handler and writer tests under
# ThreadSanitizer, a short run of each fuzzer over the corpus kept in fuzz/corpus, and the
# stall and soak tests of the real binary on Xvfb. Any sanitizer report, fuzzer finding or
# failing test fails the script. What the tests measured is gathered in figures.txt.
#
#   scripts/test-hardening.sh                 # the CI form: 60 s of fuzzing, one-minute soaks
#   scripts/test-hardening.sh --long          # a ten-minute soak and ten minutes of fuzzing
#   scripts/test-hardening.sh --grow-corpus   # also merges what the fuzzers found into fuzz/corpus
#
# The build folders go under HARDENING_BUILD_ROOT, by default a folder of this checkout's own
# under the temporary directory (see checkout_scratch_root in scripts/lib.sh); each is deleted
# and built afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
source scripts/lib.sh

long=0
grow=0
for option in "$@"; do
  case "$option" in
    --long) long=1 ;;
    --grow-corpus) grow=1 ;;
    *) echo "unknown option: $option" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh --tests --fuzz

root=${HARDENING_BUILD_ROOT:-$(checkout_scratch_root)}
mkdir -p "$root"
asan=$root/build-asan
tsan=$root/build-tsan
fuzz=$root/build-fuzz
harden=$root/build-harden
jobs=$(nproc)
fuzz_seconds=30   # per fuzzer
soak_seconds=60
if [ "$long" = 1 ]; then
  fuzz_seconds=300
  soak_seconds=600
fi

# A report ends the process at once, and with a status no test expects of the tool (it uses 0
# and 1), so a report in a child the tests run cannot pass for an ordinary failure.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:exitcode=86
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66"


step() { printf '\n=== %s\n' "$*"; }

# Line tables (-g1) are all a sanitizer report needs for its file:line frames; full debug info
# of the vectorised converter would double its build time under AddressSanitizer.
configure() {  # build dir, then cmake options
  local dir=$1
  shift
  rm -rf "$dir"
  configure_quietly "$dir" -S "$source_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DBUILD_TESTING=ON -DTALVENOR_WERROR=ON "$@"
}

# The plain build for the soak comes first, so the figures file has a home from the start.
configure "$harden" -DTALVENOR_X11=ON -DTALVENOR_SOAK=ON
figures=$harden/figures.txt
: > "$figures"
export TALVENOR_HARDENING_FIGURES=$figures

step "AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite ($asan)"
configure "$asan" -DTALVENOR_X11=ON -DTALVENOR_SANITIZE=address,undefined
build_quietly "$asan"
ctest --test-dir "$asan" --output-on-failure -j "$jobs"

step "ThreadSanitizer: queues, timers, frame handling and the writer ($tsan)"
# Without any backend: the queues, timers and frame handling are the same whatever serves them.
configure "$tsan" -DTALVENOR_X11=OFF -DTALVENOR_WAYLAND=OFF -DTALVENOR_PORTAL=OFF -DTALVENOR_SANITIZE=thread
build_quietly "$tsan" --target platform_tests talvenor_tests
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" -R \
  '^(DispatchTimeFromNow|SerialQueue|GlobalQueue|TimerSource|DispatchMain|BoundedCall|FrameIntakeTest|PackRowsTest|WriteAllTest|WriteFrameTest|ScreenCapture[A-Za-z]*Test)\.'

step "libFuzzer: ${fuzz_seconds} s per target ($fuzz)"
rm -rf "$fuzz"
CC=clang CXX=clang++ configure_quietly "$fuzz" -S "$source_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVENOR_FUZZ=ON -DTALVENOR_WERROR=ON
build_quietly "$fuzz" --target command_line_fuzzer frame_intake_fuzzer
for name in command_line frame_intake; do
  fuzzer=$fuzz/fuzz/${name}_fuzzer
  found=$fuzz/corpus/$name
  log=$fuzz/$name.log
  mkdir -p "$found"
  # New inputs go to the first directory; the kept corpus is replayed first and left as it is.
  run_fuzzer() {
    "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$fuzz/$name-" \
      "$found" "fuzz/corpus/$name" >"$log" 2>&1
  }
  if ! with_progress "$name fuzzer" run_fuzzer; then
    tail -n 60 "$log"
    echo "the $name fuzzer found a fault; the input is in $fuzz/$name-*" >&2
    exit 1
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  kept=$(find "fuzz/corpus/$name" -type f | wc -l)
  echo "$name fuzzer: $executions executions in ${fuzz_seconds} s over $kept kept inputs;" \
    "$(grep -E '^(command-line vectors|frame samples):' "$log" | tail -n 1)" | tee -a "$figures"
  if [ "$grow" = 1 ]; then
    "$fuzzer" -merge=1 "fuzz/corpus/$name" "$found" >>"$log" 2>&1
    echo "fuzz/corpus/$name now holds $(find "fuzz/corpus/$name" -type f | wc -l) inputs"
  fi
done

step "Stall and soak of the real binary on Xvfb: ${soak_seconds} s each ($harden)"
build_quietly "$harden" --target hardening_soak_tests
TALVENOR_STALL_SECONDS=60 TALVENOR_SOAK_SECONDS=$soak_seconds \
  with_progress "stall and soak" ctest --test-dir "$harden" --output-on-failure -L soak

step "Figures"
cat "$figures"
