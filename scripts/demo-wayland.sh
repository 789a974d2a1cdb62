#!/usr/bin/env bash
# The Wayland demo: captures a monitor of a GNOME session through the desktop portal and PipeWire
# with talvenor-screen-capture for a few seconds at 1280x720, 30 fps, reads the stream back, saves
# one frame as a PNG and prints what arrived. It starts that session itself, headless, as the
# tests do, and grants the portal's permission for its monitor without the portal's dialog.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/demo-wayland.sh BUILD_DIR [--seconds S] [--out DIR]
  BUILD_DIR    where the project was built (with -DTALVENOR_TOOLS=ON or the benchmarks, and the
               Wayland pieces)
  --seconds S  how long to capture (default 3)
  --out DIR    where the frame and its PNG go (default: BUILD_DIR/demo-wayland)

Starts headless GNOME in a private bus session (dbus-run-session) and a fresh runtime folder
under $TMPDIR or /tmp: PipeWire, WirePlumber, mutter with one 1920x1080 virtual monitor (Meta-0)
and the desktop portal with its GNOME backend (tests/wayland/mutter_session.sh), and a moving
test picture on the monitor. The portal asks a person before it shares a screen; here nobody
is asked: talvenor-portal-grant writes the record a user's "Share" would leave for Meta-0 into
the portal's permission store and keeps its token where the tool looks for it, so the portal
restores that grant without a dialog. Nothing outside that folder is read or written (the
machine's own desktop, if any, is left alone), and it all ends with the demo.
EOF
}

die() {
  echo "demo-wayland.sh: $*" >&2
  exit 1
}

[ $# -ge 1 ] || { usage >&2; exit 2; }
case $1 in -h | --help) usage; exit 0 ;; esac
build=$(cd "$1" 2>/dev/null && pwd) || die "no build directory '$1'"
[ -f "$build/CMakeCache.txt" ] || die "'$1' is not a CMake build directory"
shift
seconds=3
out=$build/demo-wayland
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "demo-wayland.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done

width=1280
height=720
fps=30
monitor=Meta-0

find_program() {
  local found
  found=$(find "$build" -name "$1" -type f -perm -u+x -print -quit)
  [ -n "$found" ] || die "$1 is not in $build; build the project (-DTALVENOR_TOOLS=ON, with the Wayland pieces) first"
  echo "$found"
}
capture=$(find_program talvenor-screen-capture)
list_displays=$(find_program talvenor-list-displays)
reader=$(find_program talvenor-frame-reader)
picture=$(find_program talvenor-wayland-picture)
grant=$(find_program talvenor-portal-grant)
command -v ffmpeg >/dev/null || die "ffmpeg is needed to write the PNG"

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/gnome_session.sh
source "$repo/bench/gnome_session.sh"
missing=$(gnome_missing_program)
[ -z "$missing" ] || die "$missing is needed for the GNOME session (scripts/install-deps.sh --tests)"

work=$(mktemp -d "${TMPDIR:-/tmp}/talvenor-demo.XXXXXX")
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  gnome_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for_line() {  # FILE SECONDS
  local deadline=$((SECONDS + $2))
  until [ -s "$1" ]; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

gnome_start 1920x1080 "$work/session.log"
"$picture" --display "$gnome_socket" --output "$monitor" --log "$work/paint.log" \
  2>"$work/picture.stderr" &
started+=($!)
wait_for_line "$work/paint.log" 10 || die "the test picture did not start: $(cat "$work/picture.stderr")"

# The grant a person would give in the portal's dialog, kept as the tool's own.
env "${gnome_env[@]}" "$grant" --keep "$monitor" >/dev/null 2>"$work/grant.stderr" ||
  die "the portal's permission could not be granted: $(cat "$work/grant.stderr")"

# "<id> <w>x<h>+<x>+<y> <name>": the line of the granted monitor.
listing=$(env "${gnome_env[@]}" "$list_displays") || die "talvenor-list-displays failed"
line=$(awk -v name="$monitor" '$3 == name { print; exit }' <<<"$listing")
[ -n "$line" ] || die "no display $monitor listed: $listing"
read -r display_id geometry name _ <<<"$line"
source_size=${geometry%%+*}

mkdir -p "$out"
out=$(cd "$out" && pwd)
mkfifo "$work/stream"
env "${gnome_env[@]}" "$capture" "$display_id" "$fps" "$width" "$height" >"$work/stream" \
  2>"$work/capture.stderr" &
capture_pid=$!
started+=("$capture_pid")

# A frame from the middle of the run, away from the start.
frame_index=$(awk -v s="$seconds" -v f="$fps" 'BEGIN { printf "%d", s * f / 2 }')
rm -f "$out/frame.raw" "$out/frame.png"
summary=$("$reader" "$width" "$height" --source "$source_size" --duration "$seconds" \
  --first-frame-timeout 15 --watch "capture=$capture_pid" --log "$work/paint.log" \
  --dump "$frame_index:$out/frame.raw" <"$work/stream") ||
  die "no frames arrived: $(cat "$work/capture.stderr")"
# The reader closed the pipe, which ends the capture.
wait "$capture_pid" 2>/dev/null || true

field() { awk -v key="$1" '{ for (i = 1; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == key) print kv[2] } }' <<<"$summary"; }

[ -s "$out/frame.raw" ] || die "fewer than $((frame_index + 1)) frames arrived ($summary)"
"$repo/scripts/nv12-to-png.sh" "$width" "$height" "$out/frame.raw" "$out/frame.png"

bytes=$(field bytes)
window=$(field window_s)
echo "Captured display $display_id ($geometry $name) of headless GNOME through the desktop portal" \
  "at ${width}x${height}, $fps fps:"
echo "  $(field frames) frames, $bytes bytes in ${window} s" \
  "($(awk -v b="$bytes" -v s="$window" 'BEGIN { printf "%.1f", (s > 0 ? b / s / 1e6 : 0) }') MB/s)"
echo "  $(field fps) frames/s, $(field new_fps) of them with new content;" \
  "first frame after $(field first_frame_s) s"
echo "  latency from paint to arrival: p50 $(field latency_p50_ms) ms, p99 $(field latency_p99_ms) ms;" \
  "frame counters read: $(field ok) ok, $(field torn) torn"
echo "  capture process: $(field cpu_capture) CPU seconds per second, peak memory" \
  "$(awk -v k="$(field hwm_capture_kib)" 'BEGIN { printf "%.0f", k / 1024 }') MiB"
echo "  frame $frame_index: $out/frame.raw (raw NV12), $out/frame.png"
