#!/usr/bin/env bash
# Captures a display with talvenor-screen-capture for a few seconds at 1280x720, 30 fps, reads the
# stream back, saves one frame as a PNG and prints what arrived. By default it starts a virtual
# display of its own (Xvfb, 1920x1080) showing a moving test picture; --real-display captures the
# display in $DISPLAY instead, as it is; --wayland a headless GNOME session of its own through
# the desktop portal and PipeWire.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/demo.sh BUILD_DIR [--real-display | --wayland] [--seconds S] [--out DIR]
  BUILD_DIR       where the project was built (with -DTALVENOR_TOOLS=ON or the benchmarks)
  --real-display  capture the display in $DISPLAY instead of a virtual one
  --wayland       capture a headless GNOME session through the desktop portal (see below)
  --seconds S     how long to capture (default 3)
  --out DIR       where the frame and its PNG go (default: BUILD_DIR/demo, BUILD_DIR/demo-wayland)

With --wayland it starts headless GNOME in a private bus session (dbus-run-session) and a fresh
runtime folder under $TMPDIR or /tmp: PipeWire, WirePlumber, mutter with one 1920x1080 virtual
monitor (Meta-0) and the desktop portal with its GNOME backend (tests/wayland/mutter_session.sh),
and the moving test picture on the monitor. The portal asks a person before it shares a screen;
here nobody is asked: talvenor-portal-grant writes the record a user's "Share" would leave for
Meta-0 into the portal's permission store and keeps its token where the tool looks for it, so
the portal restores that grant without a dialog. Nothing outside that folder is read or written
(the machine's own desktop, if any, is left alone), and it all ends with the demo.
EOF
}

die() {
  echo "demo.sh: $*" >&2
  exit 1
}

[ $# -ge 1 ] || { usage >&2; exit 2; }
case $1 in -h | --help) usage; exit 0 ;; esac
build=$(cd "$1" 2>/dev/null && pwd) || die "no build directory '$1'"
[ -f "$build/CMakeCache.txt" ] || die "'$1' is not a CMake build directory"
shift
real_display=false
wayland=false
seconds=3
out=
while [ $# -gt 0 ]; do
  case $1 in
    --real-display) real_display=true; shift ;;
    --wayland) wayland=true; shift ;;
    --seconds) seconds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "demo.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
! $real_display || ! $wayland || die "--real-display and --wayland exclude each other"
if [ -z "$out" ]; then
  out=$build/demo
  ! $wayland || out=$build/demo-wayland
fi

width=1280
height=720
fps=30

find_program() {
  local found
  found=$(find "$build" -name "$1" -type f -perm -u+x -print -quit)
  [ -n "$found" ] || die "$1 is not in $build; build the project (-DTALVENOR_TOOLS=ON) first"
  echo "$found"
}
capture=$(find_program talvenor-screen-capture)
list_displays=$(find_program talvenor-list-displays)
reader=$(find_program talvenor-frame-reader)
picture=
grant=
if $wayland; then
  picture=$(find_program talvenor-wayland-picture)
  grant=$(find_program talvenor-portal-grant)
  # shellcheck source=bench/gnome_session.sh
  source "$(dirname "$0")/../bench/gnome_session.sh"
  missing=$(gnome_missing_program)
  [ -z "$missing" ] || die "$missing is needed for the GNOME session (scripts/install-deps.sh --demo-wayland)"
elif ! $real_display; then
  picture=$(find_program talvenor-moving-picture)
fi
command -v ffmpeg >/dev/null || die "ffmpeg is needed to write the PNG"

work=$(mktemp -d "${TMPDIR:-/tmp}/talvenor-demo.XXXXXX")
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  ! $wayland || gnome_stop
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

# Where the tool and the lister run: the session's environment on Wayland, this one on X11.
session=()
where=
if $wayland; then
  monitor=Meta-0
  gnome_start 1920x1080 "$work/session.log"
  session=(env "${gnome_env[@]}")
  "$picture" --display "$gnome_socket" --output "$monitor" --log "$work/paint.log" \
    2>"$work/picture.stderr" &
  started+=($!)
  wait_for_line "$work/paint.log" 10 || die "the test picture did not start: $(cat "$work/picture.stderr")"
  # The grant a person would give in the portal's dialog, kept as the tool's own.
  "${session[@]}" "$grant" --keep "$monitor" >/dev/null 2>"$work/grant.stderr" ||
    die "the portal's permission could not be granted: $(cat "$work/grant.stderr")"
  where="of headless GNOME through the desktop portal"
elif $real_display; then
  [ -n "${DISPLAY:-}" ] || die "--real-display needs DISPLAY to be set"
  where="on $DISPLAY"
else
  command -v Xvfb >/dev/null || die "Xvfb is needed for the virtual display (or use --real-display)"
  Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp -noreset 9>"$work/display" \
    2>"$work/xvfb.stderr" &
  started+=($!)
  wait_for_line "$work/display" 10 || die "Xvfb did not start: $(cat "$work/xvfb.stderr")"
  DISPLAY=:$(head -n 1 "$work/display")
  export DISPLAY
  "$picture" --display "$DISPLAY" --log "$work/paint.log" 2>"$work/picture.stderr" &
  started+=($!)
  wait_for_line "$work/paint.log" 10 || die "the test picture did not start: $(cat "$work/picture.stderr")"
  where="on $DISPLAY"
fi

# "<id> <w>x<h>+<x>+<y> <name>[ primary]": the granted monitor on Wayland; on X11 the primary
# display, or else the first one listed.
listing=$("${session[@]}" "$list_displays") || die "talvenor-list-displays failed"
if $wayland; then
  line=$(awk -v name="$monitor" '$3 == name { print; exit }' <<<"$listing")
else
  line=$(awk '/ primary$/ { print; exit }' <<<"$listing")
  [ -n "$line" ] || line=$(head -n 1 <<<"$listing")
fi
[ -n "$line" ] || die "no display found: $listing"
read -r display_id geometry name _ <<<"$line"
source_size=${geometry%%+*}

mkdir -p "$out"
out=$(cd "$out" && pwd)
mkfifo "$work/stream"
"${session[@]}" "$capture" "$display_id" "$fps" "$width" "$height" >"$work/stream" \
  2>"$work/capture.stderr" &
capture_pid=$!
started+=("$capture_pid")

# A frame from the middle of the run, away from the start.
frame_index=$(awk -v s="$seconds" -v f="$fps" 'BEGIN { printf "%d", s * f / 2 }')
log_option=()
$real_display || log_option=(--log "$work/paint.log")
rm -f "$out/frame.raw" "$out/frame.png"
summary=$("$reader" "$width" "$height" --source "$source_size" --duration "$seconds" \
  --first-frame-timeout 15 --watch "capture=$capture_pid" "${log_option[@]}" \
  --dump "$frame_index:$out/frame.raw" <"$work/stream") ||
  die "no frames arrived: $(cat "$work/capture.stderr")"
# The reader closed the pipe, which ends the capture.
wait "$capture_pid" 2>/dev/null || true

field() { awk -v key="$1" '{ for (i = 1; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == key) print kv[2] } }' <<<"$summary"; }

[ -s "$out/frame.raw" ] || die "fewer than $((frame_index + 1)) frames arrived ($summary)"
"$(dirname "$0")/nv12-to-png.sh" "$width" "$height" "$out/frame.raw" "$out/frame.png"

bytes=$(field bytes)
window=$(field window_s)
echo "Captured display $display_id ($geometry $name) $where at ${width}x${height}, $fps fps:"
echo "  $(field frames) frames, $bytes bytes in ${window} s" \
  "($(awk -v b="$bytes" -v s="$window" 'BEGIN { printf "%.1f", (s > 0 ? b / s / 1e6 : 0) }') MB/s)"
echo "  $(field fps) frames/s, $(field new_fps) of them with new content;" \
  "first frame after $(field first_frame_s) s"
if ! $real_display; then
  echo "  latency from paint to arrival: p50 $(field latency_p50_ms) ms, p99 $(field latency_p99_ms) ms;" \
    "frame counters read: $(field ok) ok, $(field torn) torn"
fi
echo "  capture process: $(field cpu_capture) CPU seconds per second, peak memory" \
  "$(awk -v k="$(field hwm_capture_kib)" 'BEGIN { printf "%.0f", k / 1024 }') MiB"
echo "  frame $frame_index: $out/frame.raw (raw NV12), $out/frame.png"
