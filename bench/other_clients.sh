#!/usr/bin/env bash
# What a capture costs the other clients of its X server: GetInputFocus round trips of another
# client (talvenor-round-trips: median, 99th percentile, maximum) on an Xvfb screen that
# talvenor-moving-picture keeps changing everywhere, first with no capture, then with each build's
# talvenor-screen-capture capturing it at half its size, 60 fps. For the captures also the tool's
# CPU (seconds a second) and the frames delivered a second, new ones among them
# (talvenor-frame-reader). Prints a markdown table.
#
# A capture that holds the server (a server grab) while it reads shows as a long tail here; one
# that is stopped while holding it stops every other client until it goes on.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/other_clients.sh [options] [NAME=BUILD_DIR ...]
  NAME=BUILD_DIR       a build to measure, named in the table (default: new=build)
  -b, --bench DIR      build with the bench's own programs (default: build)
  -s, --sizes LIST     comma-separated screen sizes (default 1920x1080,3840x2160,7680x4320)
  -n, --count N        round trips per run (default 2000)
      --spacing US     microseconds between two round trips (default 1000)
  -w, --warmup S       seconds of capture before the round trips start (default 2)
      --starve CPU     run everything on that one CPU next to a busy loop, the capture at
                       nice 19: a tool that gets little CPU while the server waits on it
  -o, --out DIR        where logs go (default: bench/out/other-clients)
  -h, --help
USAGE
}

repo=$(cd "$(dirname "$0")/.." && pwd)
sizes=1920x1080,3840x2160,7680x4320
count=2000
spacing=1000
warmup=2
out=$repo/bench/out/other-clients
builds=()
starve=
bench_build=$repo/build
while [ $# -gt 0 ]; do
  case $1 in
    -b | --bench) bench_build=$2; shift 2 ;;
    -s | --sizes) sizes=$2; shift 2 ;;
    -n | --count) count=$2; shift 2 ;;
    --spacing) spacing=$2; shift 2 ;;
    --starve) starve=$2; shift 2 ;;
    -w | --warmup) warmup=$2; shift 2 ;;
    -o | --out) out=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *=*) builds+=("$1"); shift ;;
    *) echo "other_clients.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
[ ${#builds[@]} -gt 0 ] || builds=("new=$repo/build")

note() { echo "other_clients.sh: $*" >&2; }
die() { note "$*"; exit 1; }
find_program() { find "$1" -name "$2" -type f -perm -u+x -print -quit; }

round_trips=$(find_program "$bench_build" talvenor-round-trips)
moving_picture=$(find_program "$bench_build" talvenor-moving-picture)
reader=$(find_program "$bench_build" talvenor-frame-reader)
[ -n "$round_trips" ] && [ -n "$moving_picture" ] && [ -n "$reader" ] ||
  die "talvenor-round-trips, talvenor-moving-picture or talvenor-frame-reader missing in $bench_build"
mkdir -p "$out"
pin=()
tool_nice=()
[ -z "$starve" ] || { pin=(taskset -c "$starve"); tool_nice=(nice -n 19); }

# shellcheck source=bench/processes.sh
source "$repo/bench/processes.sh"

field() {  # KEY FILE
  awk -v key="$1" '{ for (i = 1; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == key) print kv[2] } }' "$2"
}

rows=()
for size in ${sizes//,/ }; do
  sw=${size%x*}
  sh=${size#*x}
  dir=$out/$size
  mkdir -p "$dir"
  rm -f "$dir/display" "$dir/paint.log"
  "${pin[@]}" Xvfb -displayfd 9 -screen 0 "${size}x24" -nolisten tcp -noreset 9>"$dir/display" \
    2>"$dir/xvfb.stderr" &
  xvfb_pid=$!
  started+=("$xvfb_pid")
  wait_for_line "$dir/display" 10 || die "Xvfb did not start at $size; see $dir/xvfb.stderr"
  display=:$(head -n 1 "$dir/display")
  "${pin[@]}" "$moving_picture" --display "$display" --rate 59.9 --log "$dir/paint.log" \
    2>"$dir/moving-picture.stderr" &
  client_pid=$!
  started+=("$client_pid")
  wait_for_line "$dir/paint.log" 10 || die "talvenor-moving-picture did not paint at $size"
  if [ -n "$starve" ]; then
    "${pin[@]}" bash -c 'while :; do :; done' &
    started+=("$!")
  fi

  trips=$dir/none.trips
  "${pin[@]}" "$round_trips" "$count" "$spacing" "$display" >"$trips"
  rows+=("| $size | no capture | $(field p50_ms "$trips") | $(field p99_ms "$trips") | \
$(field max_ms "$trips") | - | - | - |")

  w=$((sw / 2))
  h=$((sh / 2))
  for build in "${builds[@]}"; do
    name=${build%%=*}
    tool=$(find_program "${build#*=}" talvenor-screen-capture)
    list=$(find_program "${build#*=}" talvenor-list-displays)
    [ -n "$tool" ] && [ -n "$list" ] || die "no talvenor-screen-capture in ${build#*=}"
    id=$(DISPLAY=$display "$list" | awk 'NR == 1 { print $1 }')
    fifo=$dir/$name.fifo
    rm -f "$fifo"
    mkfifo "$fifo"
    DISPLAY=$display "${pin[@]}" "${tool_nice[@]}" "$tool" "$id" 60 "$w" "$h" >"$fifo" 2>"$dir/$name.stderr" &
    tool_pid=$!
    started+=("$tool_pid")
    # The reader's window: the warm-up, then as long as the round trips take and a little more.
    window=$(awk -v n="$count" -v s="$spacing" 'BEGIN { printf "%.1f", n * s / 1e6 * 1.5 + 1 }')
    "$reader" "$w" "$h" --source "${sw}x${sh}" --warmup "$warmup" --duration "$window" \
      --watch "tool=$tool_pid" <"$fifo" >"$dir/$name.summary" &
    reader_pid=$!
    started+=("$reader_pid")
    note "$size: $name (pid $tool_pid)"
    sleep "$warmup"
    sleep 0.5  # the reader's warm-up starts at its first frame
    trips=$dir/$name.trips
    "${pin[@]}" "$round_trips" "$count" "$spacing" "$display" >"$trips"
    wait "$reader_pid" || true
    stop "$reader_pid"
    stop "$tool_pid"
    rm -f "$fifo"
    summary=$dir/$name.summary
    rows+=("| $size | $name | $(field p50_ms "$trips") | $(field p99_ms "$trips") | \
$(field max_ms "$trips") | $(field cpu_tool "$summary") | $(field fps "$summary") | \
$(field new_fps "$summary") |")
  done
  cleanup
done

echo "Other clients' GetInputFocus round trips ($count, one every $spacing us) on Xvfb with"
echo "talvenor-moving-picture painting at 59.9 Hz; captures at half the screen's size, 60 fps."
[ -z "$starve" ] || echo "Everything on CPU $starve next to a busy loop, the capture at nice 19."
echo
echo "| screen | capture | round trip p50 (ms) | p99 (ms) | max (ms) | tool CPU (s/s) | fps | new fps |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
