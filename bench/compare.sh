#!/usr/bin/env bash
# Compares talvenor-screen-capture with FFmpeg's x11grab and GStreamer's ximagesrc on a virtual X
# display that talvenor-moving-picture keeps busy, its Wayland service on a headless sway (the
# sway- cases) and, through the desktop portal, on a headless GNOME (mutter; the gnome- case,
# against GStreamer's pipewiresrc on a screen cast of the same portal), which
# talvenor-wayland-picture keeps busy with the same picture. Every tool delivers the same stream
# (raw NV12, BT.709, video range) into talvenor-frame-reader, which measures frame rate, new
# frames, frame intervals and paint-to-arrival latency, and the CPU use and peak memory of the
# tool, the display server (Xvfb, sway or mutter) and the picture client over the same window.
#
# Prints a markdown table and writes per-frame CSV files and one PNG plot per case to OUT_DIR.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/compare.sh [options]
  -b, --build DIR      build directory with talvenor-screen-capture, talvenor-list-displays and
                       bench/ (default: $BUILD_DIR or build/)
  -d, --duration S     seconds measured per tool and case (default 10)
  -w, --warmup S       seconds after the first frame before measuring (default 2)
  -o, --out DIR        where CSV files, plots and the table go (default: bench/out)
  -c, --cases LIST     comma-separated, from: 1080p60,1080p60-static,1080p60-small,
                       1080p60-square,2160p60-to-1080p,2160p60-square-to-1080p,1080p-to-720p30,
                       8192x5460p30, sway-1080p60, sway-1080p60-small, sway-1080p60-square,
                       sway-1080p60-portrait, sway-1080p60-turned (a 1080x1920 picture: an
                       output of that mode, and a 1920x1080 one turned a quarter),
                       sway-fullscreen-1080p60, sway-fullscreen-1080p60-still,
                       sway-fullscreen-1080p60-to-900p, sway-fullscreen-1080p60-to-900p-still,
                       gnome-720p60, gnome-1080p60, gnome-2160p60 (default: all but
                       8192x5460p30, the largest frame the tool takes, where the pipe is the
                       limit, and the sway- and gnome- cases);
                       -static paints once, -small changes only the counter and a small moving
                       square after that, -square only the square (the counter stays, so it has
                       no latency: it shows the cost of small changes), -still paints the same
                       picture again on every repaint. The sway- cases capture through the
                       tool's Wayland service on a headless sway (packages sway; as root sway
                       runs as the user talvenor-test, made when missing) painted by
                       talvenor-wayland-picture (built with the Wayland pieces); only ours and
                       reference run there; the sway-fullscreen- cases let sway show the
                       fullscreen window directly (scan-out), as a user's sway does, where it
                       reports every copy as changed everywhere. The gnome- cases start headless
                       mutter with PipeWire, WirePlumber and the desktop portal as the tests do
                       (tests/wayland/mutter_session.sh, in a private dbus-run-session and
                       runtime folder; packages mutter, pipewire, wireplumber,
                       xdg-desktop-portal, xdg-desktop-portal-gnome), grants its monitor Meta-0
                       in the portal's permission store (talvenor-portal-grant: no dialog,
                       nobody needed) and runs ours through the portal and gstreamer as
                       pipewiresrc on a portal screen cast of its own (talvenor-portal-gst);
                       ffmpeg does not run there
  -t, --tools LIST     comma-separated, from: ours,ffmpeg,ffmpeg-passthrough,gstreamer,
                       wf-recorder,reference (default: ours,ffmpeg,gstreamer,reference);
                       wf-recorder (package wf-recorder) runs in the sway- cases only, as raw
                       NV12 on a pipe; reference writes ready-made
                       frames on an exact clock and captures nothing: the interval floor of the
                       pipe, the reader and the machine. It runs in every case even when not
                       listed, last, so each case's ratios have their floor
      --cpus LIST      run everything (X server, client, tools, reader) under taskset -c LIST,
                       e.g. 0,1
      --paint-rate HZ  repaints per second of the test picture (default 59.9: a little off the
                       capture rates, so that the phase between paints and captures sweeps a
                       whole period every 10 s instead of staying wherever the run began)
  -h, --help
EOF
}

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
duration=10
warmup=2
out=$repo/bench/out
cases=1080p60,1080p60-static,1080p60-small,1080p60-square,2160p60-to-1080p,2160p60-square-to-1080p,1080p-to-720p30
tools=ours,ffmpeg,gstreamer,reference
cpus=
paint_rate=59.9
args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    -b | --build) build=$2; shift 2 ;;
    -d | --duration) duration=$2; shift 2 ;;
    -w | --warmup) warmup=$2; shift 2 ;;
    -o | --out) out=$2; shift 2 ;;
    -c | --cases) cases=$2; shift 2 ;;
    -t | --tools) tools=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --paint-rate) paint_rate=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "compare.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done

# Every case's CPU is read against the bare writer of the same run.
case ,$tools, in *,reference,*) ;; *) tools=$tools,reference ;; esac

# Pinning is inherited by every process started below.
if [ -n "$cpus" ] && [ -z "${TALVENOR_COMPARE_PINNED:-}" ]; then
  TALVENOR_COMPARE_PINNED=1 exec taskset -c "$cpus" bash "$0" "${args[@]}"
fi

note() { echo "compare.sh: $*" >&2; }
die() { note "$*"; exit 1; }

command -v Xvfb >/dev/null || die "Xvfb is needed (Debian package xvfb)"
case ,$cases, in
  *,sway-*) command -v sway >/dev/null || die "the sway- cases need sway (Debian package sway)" ;;
esac
for program in ffmpeg gst-launch-1.0; do
  command -v "$program" >/dev/null || note "$program not found; its runs are skipped"
done
build=$(cd "$build" 2>/dev/null && pwd) || die "no build directory '$build'"
[ -f "$build/CMakeCache.txt" ] || die "'$build' is not a CMake build directory"
find_program() { find "$build" -name "$1" -type f -perm -u+x -print -quit; }
moving_picture=$(find_program talvenor-moving-picture)
reader=$(find_program talvenor-frame-reader)
if [ -z "$moving_picture" ] || [ -z "$reader" ]; then
  die "talvenor-moving-picture or talvenor-frame-reader missing in $build; build it first"
fi
ours=$(find_program talvenor-screen-capture)
list_displays=$(find_program talvenor-list-displays)
paced_reference=$(find_program talvenor-paced-reference)
wayland_picture=$(find_program talvenor-wayland-picture)
portal_grant=$(find_program talvenor-portal-grant)
portal_gst=$(find_program talvenor-portal-gst)
case ,$cases, in
  *,sway-* | *,gnome-*)
    [ -n "$wayland_picture" ] || die "talvenor-wayland-picture missing in $build (it is built with the Wayland pieces)"
    ;;
esac
case ,$cases, in
  *,gnome-*)
    if [ -z "$portal_grant" ] || [ -z "$portal_gst" ]; then
      die "talvenor-portal-grant or talvenor-portal-gst missing in $build (built with the portal backend)"
    fi
    ;;
esac
mkdir -p "$out"
out=$(cd "$out" && pwd)

# shellcheck source=bench/processes.sh
source "$repo/bench/processes.sh"
# shellcheck source=bench/gnome_session.sh
source "$repo/bench/gnome_session.sh"
case ,$cases, in
  *,gnome-*)
    missing=$(gnome_missing_program)
    [ -z "$missing" ] || die "the gnome- cases need $missing (packages mutter, pipewire, \
pipewire-bin, wireplumber, dbus, xdg-desktop-portal, xdg-desktop-portal-gnome)"
    ;;
esac

# The display server of the current case (Xvfb or sway), and how the tool reaches it.
server_pid=
display=
tool_env=()
start_xvfb() {  # WIDTH HEIGHT DIR
  local number_file=$3/display
  rm -f "$number_file"
  Xvfb -displayfd 9 -screen 0 "${1}x${2}x24" -nolisten tcp -noreset 9>"$number_file" \
    2>"$3/xvfb.stderr" &
  server_pid=$!
  started+=("$server_pid")
  wait_for_line "$number_file" 10 || die "Xvfb did not start; see $3/xvfb.stderr"
  display=:$(head -n 1 "$number_file")
  tool_env=(DISPLAY="$display")
}

# Headless sway as the test harness runs it: its own runtime folder and config, the pixman
# renderer, and no direct scan-out (sway 1.7 commits a scanned-out fullscreen frame without
# damage, which screencopy takes as the whole output changed) unless SCANOUT is "scanout", as a
# user's sway shows a fullscreen window. sway refuses to run as root.
sway_user=talvenor-test
sway_runtime=
wayland_socket=
remove_sway_runtime() {
  [ -z "$sway_runtime" ] || rm -rf "$sway_runtime"
  sway_runtime=
}
trap 'cleanup; remove_sway_runtime; gnome_stop' EXIT
start_sway() {  # WIDTH HEIGHT DIR [TRANSFORM [SCANOUT]]
  local runas=() debug=(-D noscanout)
  [ "${5:-}" != scanout ] || debug=()
  sway_runtime=$(mktemp -d /tmp/talvenor-bench-sway.XXXXXX)
  if [ "$(id -u)" = 0 ]; then
    id "$sway_user" >/dev/null 2>&1 || useradd --system --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$sway_user" >/dev/null 2>&1 || true
    id "$sway_user" >/dev/null 2>&1 || die "cannot make the user $sway_user for sway"
    chown "$sway_user": "$sway_runtime"
    runas=(setpriv --reuid "$sway_user" --regid "$sway_user" --init-groups --)
  fi
  printf 'xwayland disable\noutput HEADLESS-1 mode %sx%s transform %s\n' "$1" "$2" "${4:-normal}" \
    >"$sway_runtime/config"
  chmod a+r "$sway_runtime/config"
  # env and setpriv exec, so $! is sway itself.
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$sway_runtime" XDG_RUNTIME_DIR="$sway_runtime" \
    WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=1 WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    "${runas[@]}" sway "${debug[@]}" -c "$sway_runtime/config" >"$3/sway.log" 2>&1 &
  server_pid=$!
  started+=("$server_pid")
  local deadline=$((SECONDS + 10)) found
  wayland_socket=
  until [ -n "$wayland_socket" ]; do
    found=$(find "$sway_runtime" -maxdepth 1 -type s -name 'wayland-*' -print -quit)
    [ -z "$found" ] || wayland_socket=$found
    kill -0 "$server_pid" 2>/dev/null || die "sway ended at start; see $3/sway.log"
    [ $SECONDS -lt $deadline ] || die "sway's Wayland socket did not appear; see $3/sway.log"
    [ -n "$wayland_socket" ] || sleep 0.05
  done
  # The tool picks its Wayland service where WAYLAND_DISPLAY names a compositor with
  # screencopy; a path reaches it without the tool's own runtime folder.
  display=$wayland_socket
  tool_env=(-u DISPLAY WAYLAND_DISPLAY="$wayland_socket")
}

# Headless GNOME (bench/gnome_session.sh); the tools capture its one monitor.
gnome_output=Meta-0
pipewire_pid=
start_gnome() {  # WIDTH HEIGHT DIR
  gnome_start "${1}x${2}" "$3/session.log"
  wayland_socket=$gnome_socket
  display=$gnome_socket
  server_pid=$gnome_mutter_pid
  pipewire_pid=$gnome_pipewire_pid
  tool_env=("${gnome_env[@]}")
}
stop_gnome() {
  gnome_stop
  pipewire_pid=
}

client_pid=
client_name=
start_client() {  # DIR MODE
  local log=$1/paint.log
  rm -f "$log"
  local flags=()
  case $2 in
    static) flags=(--static) ;;
    small) flags=(--small) ;;
    square) flags=(--square) ;;
  esac
  client_name=moving-picture
  "$moving_picture" --display "$display" --rate "$paint_rate" --log "$log" "${flags[@]}" \
    2>"$1/moving-picture.stderr" &
  client_pid=$!
  started+=("$client_pid")
  wait_for_line "$log" 10 || die "talvenor-moving-picture did not paint; see $1/moving-picture.stderr"
}

start_wayland_client() {  # DIR MODE OUTPUT
  local log=$1/paint.log
  rm -f "$log"
  local flags=()
  case $2 in
    moving) ;;
    small) flags=(--small) ;;
    square) flags=(--square) ;;
    still) flags=(--still) ;;
    *) die "no $2 picture on Wayland" ;;
  esac
  client_name=wayland-picture
  "$wayland_picture" --display "$wayland_socket" --output "$3" --rate "$paint_rate" \
    --log "$log" "${flags[@]}" 2>"$1/wayland-picture.stderr" &
  client_pid=$!
  started+=("$client_pid")
  wait_for_line "$log" 10 || die "talvenor-wayland-picture did not paint; see $1/wayland-picture.stderr"
}

# Whether ours can run on the current display: sets ours_id, or ours_problem to the reason.
ours_id=
ours_problem=
check_ours() {
  ours_id=
  ours_problem=
  if [ -z "$ours" ] || [ -z "$list_displays" ]; then
    ours_problem="talvenor-screen-capture or talvenor-list-displays not built in $build (X11 backend)"
    return
  fi
  local listing
  if ! listing=$(env "${tool_env[@]}" "$list_displays" 2>&1); then
    ours_problem="talvenor-list-displays failed: $listing"
    return
  fi
  ours_id=$(awk 'NR == 1 { print $1 }' <<<"$listing")
  [ -n "$ours_id" ] || ours_problem="talvenor-list-displays listed no display"
}

# Starts one tool with its stream on standard output. Each is a plain command so that $! is the
# tool itself (the shell execs it), which is what the reader watches.
start_tool() {  # TOOL SCREEN_W SCREEN_H OUT_W OUT_H FPS FIFO STDERR
  local tool=$1 sw=$2 sh=$3 w=$4 h=$5 fps=$6 fifo=$7 err=$8
  case $server_kind,$tool in
    gnome,ours)
      # A fresh grant in the portal, kept where the tool looks for it: no dialog.
      env "${tool_env[@]}" "$portal_grant" --keep "$gnome_output" >/dev/null 2>"$err" ||
        die "talvenor-portal-grant failed: $(cat "$err")"
      env "${tool_env[@]}" "$ours" "$ours_id" "$fps" "$w" "$h" >"$fifo" 2>"$err" &
      ;;
    gnome,gstreamer)
      # pipewiresrc on a portal session of its own, granted the same way; the helper becomes
      # gst-launch-1.0, so $! is GStreamer itself.
      local token
      token=$(env "${tool_env[@]}" "$portal_grant" "$gnome_output" 2>"$err") ||
        die "talvenor-portal-grant failed: $(cat "$err")"
      env "${tool_env[@]}" "$portal_gst" "$token" ! videoconvert \
        ! "video/x-raw,format=NV12,colorimetry=bt709" ! fdsink fd=1 sync=false >"$fifo" 2>"$err" &
      ;;
    *,ours)
      env "${tool_env[@]}" "$ours" "$ours_id" "$fps" "$w" "$h" >"$fifo" 2>"$err" &
      ;;
    *,ffmpeg | *,ffmpeg-passthrough)
      # Raw video output makes ffmpeg default to a constant rate (-fps_mode cfr), which holds
      # back a varying number of frames; passthrough hands on each grabbed frame as it comes.
      local fps_mode=()
      [ "$tool" = ffmpeg ] || fps_mode=(-fps_mode passthrough)
      ffmpeg -hide_banner -loglevel error -nostdin -f x11grab -draw_mouse 0 -framerate "$fps" \
        -video_size "${sw}x${sh}" -i "$display" \
        -vf "scale=$w:$h:flags=area:out_color_matrix=bt709:out_range=tv,format=nv12" \
        "${fps_mode[@]}" -f rawvideo - >"$fifo" 2>"$err" &
      ;;
    sway,wf-recorder)
      # wlroots' own recorder, through screencopy with damage like ours; it hands on each copy
      # as it comes. Its messages go to standard output, so the stream goes to fd 3 (FFmpeg's
      # pipe:3), and the scaler is told BT.709 video range.
      env "${tool_env[@]}" wf-recorder -o HEADLESS-1 -c rawvideo -m rawvideo -x nv12 \
        -F "scale=out_color_matrix=bt709:out_range=tv,format=nv12" -f pipe:3 \
        3>"$fifo" >>"$err" 2>&1 </dev/null &
      ;;
    *,reference)
      "$paced_reference" "$w" "$h" "$fps" >"$fifo" 2>"$err" &
      ;;
    *,gstreamer)
      gst-launch-1.0 -q ximagesrc display-name="$display" use-damage=false show-pointer=false \
        ! "video/x-raw,framerate=$fps/1" ! videoscale ! videoconvert \
        ! "video/x-raw,format=NV12,width=$w,height=$h,colorimetry=bt709" \
        ! fdsink fd=1 sync=false >"$fifo" 2>"$err" &
      ;;
  esac
  tool_pid=$!
  started+=("$tool_pid")
}

tool_available() {
  case $1 in
    ffmpeg | ffmpeg-passthrough) command -v ffmpeg >/dev/null ;;
    gstreamer) command -v gst-launch-1.0 >/dev/null ;;
    reference) [ -n "$paced_reference" ] ;;
    wf-recorder) command -v wf-recorder >/dev/null ;;
  esac
}

field() {  # KEY SUMMARY_FILE
  awk -v key="$1" '{ for (i = 1; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == key) print kv[2] } }' "$2"
}

mib() {
  if [ "$1" = na ]; then echo na; else awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; fi
}

rows=()
notes=()
add_row() {  # CASE TOOL SUMMARY
  local s=$3
  f() { field "$1" "$s"; }
  local marks
  marks="$(f ok)/$(f torn)/$(($(f blended) + $(f unreadable)))"
  [ "$(f status)" = ok ] || marks="$marks ($(f status))"
  local latency="$(f latency_p50_ms) / $(f latency_p99_ms)"
  # Ready-made frames carry no marks and show no paint.
  if [ "$2" = reference ]; then marks=-; latency=-; fi
  local paints
  paints=$(f paint_fps)
  [ "$2" != reference ] || paints=-
  rows+=("| $1 | $2 | $(f fps) | $(f new_fps) | $paints | $(f interval_p50_ms) / $(f interval_p99_ms) | \
$latency | $(f cpu_tool) | $(f cpu_server) | \
$(mib "$(f hwm_tool_kib)") | $(f first_frame_s) | $marks | $(f y_black)/$(f y_white) $(f k_red)/$(f k_green)/$(f k_blue) |")
}

run_tool() {  # TOOL CASE DIR SCREEN_W SCREEN_H OUT_W OUT_H FPS
  local tool=$1 name=$2 dir=$3 sw=$4 sh=$5 w=$6 h=$7 fps=$8
  local fifo=$dir/$tool.fifo summary=$dir/$tool.summary
  rm -f "$fifo" "$summary" "$dir/$tool.csv"
  mkfifo "$fifo"
  start_tool "$tool" "$sw" "$sh" "$w" "$h" "$fps" "$fifo" "$dir/$tool.stderr"
  note "$name: $tool (pid $tool_pid) for ${duration}s after ${warmup}s"
  local dumps=(--dump-bad "$dir/$tool-bad-")
  [ "$tool" != reference ] || dumps=()  # its frames have no marks to read
  # On GNOME the frames also pass through the PipeWire daemon.
  local more=()
  [ -z "$pipewire_pid" ] || more=(--watch "pipewire=$pipewire_pid")
  "$reader" "$w" "$h" --source "${sw}x${sh}" --log "$dir/paint.log" --warmup "$warmup" \
    --duration "$duration" --first-frame-timeout 20 --watch "tool=$tool_pid" \
    --watch "server=$server_pid" --watch "client=$client_pid" "${more[@]}" \
    --csv "$dir/$tool.csv" "${dumps[@]}" <"$fifo" >"$summary" || true
  # The reader has closed the pipe; each tool ends on that by itself.
  stop "$tool_pid"
  rm -f "$fifo"
  if [ ! -s "$summary" ]; then
    notes+=("$name / $tool: the reader gave no summary; see $dir/$tool.stderr")
    return
  fi
  add_row "$name" "$tool" "$summary"
  if [ "$(field status "$summary")" != ok ]; then
    notes+=("$name / $tool: stream status $(field status "$summary"); the tool said: \
$(head -c 300 "$dir/$tool.stderr" | tr '\n' ' ')")
  fi
}

plot_case() {  # CASE DIR TOOLS...
  local name=$1 dir=$2
  shift 2
  command -v gnuplot >/dev/null || { notes+=("gnuplot missing: no plot for $name"); return; }
  local intervals=() latencies=() tool csv
  for tool in "$@"; do
    csv=$dir/$tool.csv
    [ -s "$csv" ] || continue
    intervals+=("'$csv' using (\$2 >= 0 ? \$2 : NaN):3 with points pt 7 ps 0.4 title '$tool'")
    # A static picture gives no latency after its first frame.
    if awk -F, 'NR > 1 && $2 >= 0 && $7 != "" { found = 1; exit } END { exit !found }' "$csv"; then
      latencies+=("'$csv' using (\$2 >= 0 ? \$2 : NaN):7 with points pt 7 ps 0.4 title '$tool'")
    fi
  done
  [ ${#intervals[@]} -gt 0 ] || return 0
  local panels=1
  [ ${#latencies[@]} -eq 0 ] || panels=2
  local IFS=,
  {
    cat <<EOF
set terminal pngcairo size 1200,$((450 * panels)) font ",10"
set output '$dir/$name.png'
set datafile separator ","
set key outside right top
set grid
set xrange [0:$duration]
set xlabel "time in the measured window (s)"
set multiplot layout $panels,1 title "$name: every frame"
set ylabel "interval to the previous frame (ms)"
plot ${intervals[*]}
EOF
    if [ "$panels" -eq 2 ]; then
      echo 'set ylabel "latency, paint to arrival (ms)"'
      echo "plot ${latencies[*]}"
    fi
    echo "unset multiplot"
  } | gnuplot 2>"$dir/gnuplot.stderr" || notes+=("$name: plot failed, see $dir/gnuplot.stderr")
}

# The kind of display server of the current case: xvfb, sway or gnome.
server_kind=
run_case() {  # CASE
  local name=$1 sw sh w h fps mode=moving server=xvfb transform=normal scanout=
  case $name in
    1080p60) sw=1920 sh=1080 w=1920 h=1080 fps=60 ;;
    1080p60-static) sw=1920 sh=1080 w=1920 h=1080 fps=60 mode=static ;;
    1080p60-small) sw=1920 sh=1080 w=1920 h=1080 fps=60 mode=small ;;
    1080p60-square) sw=1920 sh=1080 w=1920 h=1080 fps=60 mode=square ;;
    2160p60-square-to-1080p) sw=3840 sh=2160 w=1920 h=1080 fps=60 mode=square ;;
    2160p60-to-1080p) sw=3840 sh=2160 w=1920 h=1080 fps=60 ;;
    1080p-to-720p30) sw=1920 sh=1080 w=1280 h=720 fps=30 ;;
    8192x5460p30) sw=8192 sh=5460 w=8192 h=5460 fps=30 ;;
    sway-1080p60) sw=1920 sh=1080 w=1920 h=1080 fps=60 server=sway ;;
    sway-1080p60-small) sw=1920 sh=1080 w=1920 h=1080 fps=60 mode=small server=sway ;;
    sway-1080p60-square) sw=1920 sh=1080 w=1920 h=1080 fps=60 mode=square server=sway ;;
    sway-1080p60-portrait) sw=1080 sh=1920 w=1920 h=1080 fps=60 server=sway ;;
    # sw x sh is the upright picture, as the reader finds it in the frames.
    sway-1080p60-turned) sw=1080 sh=1920 w=1920 h=1080 fps=60 server=sway transform=90 ;;
    sway-fullscreen-1080p60) sw=1920 sh=1080 w=1920 h=1080 fps=60 server=sway scanout=scanout ;;
    sway-fullscreen-1080p60-still)
      sw=1920 sh=1080 w=1920 h=1080 fps=60 mode=still server=sway scanout=scanout ;;
    sway-fullscreen-1080p60-to-900p)
      sw=1920 sh=1080 w=1600 h=900 fps=60 server=sway scanout=scanout ;;
    sway-fullscreen-1080p60-to-900p-still)
      sw=1920 sh=1080 w=1600 h=900 fps=60 mode=still server=sway scanout=scanout ;;
    gnome-720p60) sw=1280 sh=720 w=1280 h=720 fps=60 server=gnome ;;
    gnome-1080p60) sw=1920 sh=1080 w=1920 h=1080 fps=60 server=gnome ;;
    gnome-2160p60) sw=3840 sh=2160 w=3840 h=2160 fps=60 server=gnome ;;
    *) die "unknown case '$name'" ;;
  esac
  server_kind=$server
  local dir=$out/$name
  mkdir -p "$dir"
  if [ "$server" = sway ]; then
    # A quarter turn: the output's mode is the upright picture on its side.
    if [ "$transform" = 90 ]; then
      start_sway "$sh" "$sw" "$dir" 90 "$scanout"
    else
      start_sway "$sw" "$sh" "$dir" normal "$scanout"
    fi
    start_wayland_client "$dir" "$mode" HEADLESS-1
  elif [ "$server" = gnome ]; then
    start_gnome "$sw" "$sh" "$dir"
    start_wayland_client "$dir" "$mode" "$gnome_output"
  else
    start_xvfb "$sw" "$sh" "$dir"
    start_client "$dir" "$mode"
  fi
  local tool ran=()
  IFS=, read -r -a wanted <<<"$tools"
  for tool in "${wanted[@]}"; do
    case $tool in ours | ffmpeg | ffmpeg-passthrough | gstreamer | wf-recorder | reference) ;; *) die "unknown tool '$tool'" ;; esac
    if [ "$tool" = ours ]; then
      check_ours
      if [ -n "$ours_problem" ]; then
        notes+=("$name / ours: skipped, $ours_problem")
        note "$name: ours skipped: $ours_problem"
        continue
      fi
    elif [ "$server" = sway ] && [ "$tool" != reference ] && [ "$tool" != wf-recorder ]; then
      notes+=("$name / $tool: skipped, it captures X11 only")
      continue
    elif [ "$server" != sway ] && [ "$tool" = wf-recorder ]; then
      notes+=("$name / $tool: skipped, it captures wlroots compositors only")
      continue
    elif [ "$server" = gnome ] && [ "${tool%-passthrough}" = ffmpeg ]; then
      notes+=("$name / $tool: skipped, it captures X11 only")
      continue
    elif ! tool_available "$tool"; then
      notes+=("$name / $tool: skipped, not installed")
      continue
    fi
    run_tool "$tool" "$name" "$dir" "$sw" "$sh" "$w" "$h" "$fps"
    ran+=("$tool")
    sleep 1  # let the display server settle between tools
  done
  stop "$client_pid"
  notes+=("$name: $client_name client $(sed -n "s/^talvenor-$client_name: //p" "$dir/$client_name.stderr")")
  ratio_notes "$name" "$dir" "${ran[@]}"
  if [ "$server" = gnome ]; then
    gnome_notes "$name" "$dir"
    stop_gnome
  else
    stop "$server_pid"
  fi
  remove_sway_runtime
  plot_case "$name" "$dir" "${ran[@]}"
}

# What the table leaves out on GNOME: the PipeWire daemon's CPU during each run, and ours
# against GStreamer's pipewiresrc as ratios of the same run.
gnome_notes() {  # CASE DIR
  local name=$1 dir=$2 tool summary parts=()
  for tool in ours gstreamer reference; do
    summary=$dir/$tool.summary
    [ -s "$summary" ] || continue
    parts+=("$tool $(field cpu_pipewire "$summary")")
  done
  if [ ${#parts[@]} -gt 0 ]; then
    local joined
    joined=$(printf '%s, ' "${parts[@]}")
    notes+=("$name: CPU of the PipeWire daemon (s/s) while each ran: ${joined%, }")
  fi
  local a=$dir/ours.summary b=$dir/gstreamer.summary
  [ -s "$a" ] && [ -s "$b" ] || return 0
  notes+=("$name: ours / gstreamer: CPU $(ratio "$(field cpu_tool "$a")" "$(field cpu_tool "$b")"),\
 latency p50 $(ratio "$(field latency_p50_ms "$a")" "$(field latency_p50_ms "$b")"),\
 new fps $(ratio "$(field new_fps "$a")" "$(field new_fps "$b")"),\
 peak RSS $(ratio "$(field hwm_tool_kib "$a")" "$(field hwm_tool_kib "$b")")")
}

# Ours against the bare writer and against each peer of the same case and run, as ratios: what
# the goals are written in.
ratio_notes() {  # CASE DIR TOOL...
  local name=$1 dir=$2 tool a b=$2/reference.summary
  shift 2
  a=$dir/ours.summary
  [ -s "$a" ] || return 0
  local line="$name: ours new / painted fps $(ratio "$(field new_fps "$a")" "$(field paint_fps "$a")" plain)"
  [ -s "$b" ] && line="$line; ours / reference: CPU $(ratio "$(field cpu_tool "$a")" "$(field cpu_tool "$b")"),\
 peak RSS $(ratio "$(field hwm_tool_kib "$a")" "$(field hwm_tool_kib "$b")")"
  for tool in "$@"; do
    case $tool in ours | reference) continue ;; esac
    b=$dir/$tool.summary
    [ -s "$b" ] || continue
    line="$line; ours / $tool: CPU $(ratio "$(field cpu_tool "$a")" "$(field cpu_tool "$b")"),\
 latency p50 $(ratio "$(field latency_p50_ms "$a")" "$(field latency_p50_ms "$b")"),\
 p99 $(ratio "$(field latency_p99_ms "$a")" "$(field latency_p99_ms "$b")"),\
 peak RSS $(ratio "$(field hwm_tool_kib "$a")" "$(field hwm_tool_kib "$b")")"
  done
  notes+=("$line")
}

ratio() {  # A B [plain]: A / B to two places (three, without the x, when plain), or na
  awk -v a="$1" -v b="$2" -v plain="${3:-}" 'BEGIN {
    if (a + 0 != a || b + 0 != b || b <= 0) printf "na"
    else if (plain != "") printf "%.3f", a / b
    else printf "%.2fx", a / b
  }'
}

IFS=, read -r -a case_list <<<"$cases"
for name in "${case_list[@]}"; do run_case "$name"; done

{
  echo "Peer comparison: ${duration}s measured per run after ${warmup}s warm-up; picture painted" \
    "at $paint_rate Hz; $(nproc --all) CPUs" \
    "($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1))${cpus:+, pinned to CPUs $cpus}."
  echo
  echo "| case | tool | fps | new fps | painted fps | interval p50 / p99 (ms) | latency p50 / p99 (ms) |" \
    "CPU tool (s/s) | CPU server (s/s) | peak RSS tool (MiB) | first frame (s) |" \
    "marks ok/torn/bad | Y black/white, kR/kG/kB |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  for n in "${notes[@]}"; do echo "- $n"; done
} | tee "$out/results.md"
note "plots and per-frame CSV files are in $out"
