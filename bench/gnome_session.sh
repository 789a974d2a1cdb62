# shellcheck shell=bash disable=SC2034 # sourced: the variables are for the caller
# Headless GNOME as the Wayland tests run it, for bench/compare.sh and scripts/demo.sh --wayland,
# sourced by them: tests/wayland/mutter_session.sh (PipeWire, WirePlumber, headless mutter with
# one virtual monitor, Meta-0, and the desktop portal with its GNOME backend) in a private bus
# session (dbus-run-session) and a fresh runtime folder, as a process group of its own so that it
# goes as a whole. The caller defines die.

gnome_session_script=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/wayland/mutter_session.sh

gnome_session=       # the process group (dbus-run-session's id) while it runs
gnome_runtime=       # its XDG_RUNTIME_DIR, which holds its other folders too
gnome_socket=        # mutter's Wayland socket, a path
gnome_bus=           # the private bus, for DBUS_SESSION_BUS_ADDRESS
gnome_mutter_pid=
gnome_pipewire_pid=
gnome_env=()         # for env: the session as the desktop sets it up for an application

# The first program the stack needs that is not installed, if any.
gnome_missing_program() {
  local program
  for program in mutter pipewire wireplumber dbus-run-session dbus-send \
    dbus-update-activation-environment setsid pgrep /usr/libexec/xdg-desktop-portal \
    /usr/libexec/xdg-desktop-portal-gnome /usr/libexec/xdg-permission-store; do
    command -v "$program" >/dev/null || { echo "$program"; return; }
  done
}

gnome_start() {  # MONITOR_SIZE LOG: e.g. 1920x1080 and where the session's output goes
  gnome_runtime=$(mktemp -d "${TMPDIR:-/tmp}/talvenor-gnome.XXXXXX")
  local folder=$gnome_runtime sub
  for sub in data config state cache app-state; do mkdir -p "$folder/$sub"; done
  # Fresh homes for everything the stack keeps, so nothing of the machine's user is read or
  # written. In a script (no job control) the child is no group leader, so setsid does not fork
  # and $! is dbus-run-session, the leader of the new group.
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$folder" XDG_RUNTIME_DIR="$folder" \
    XDG_DATA_HOME="$folder/data" XDG_CONFIG_HOME="$folder/config" XDG_STATE_HOME="$folder/state" \
    XDG_CACHE_HOME="$folder/cache" XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland \
    GSETTINGS_BACKEND=memory setsid dbus-run-session -- /bin/sh "$gnome_session_script" \
    --portals "$1" >"$2" 2>&1 &
  gnome_session=$!
  local group
  group=$(ps -o pgid= -p "$gnome_session" | tr -d ' ')
  [ "$group" = "$gnome_session" ] || die "the GNOME session got no process group of its own"
  local deadline=$((SECONDS + 20))
  until [ -s "$folder/ready" ]; do
    kill -0 "$gnome_session" 2>/dev/null || die "the GNOME session ended at start; see $2"
    [ $SECONDS -lt $deadline ] || die "headless mutter did not come up; see $2"
    sleep 0.05
  done
  gnome_socket=$(sed -n 1p "$folder/ready")
  gnome_bus=$(sed -n 2p "$folder/ready")
  gnome_mutter_pid=$(pgrep -g "$gnome_session" -x mutter | head -n 1)
  gnome_pipewire_pid=$(pgrep -g "$gnome_session" -x pipewire | head -n 1)
  if [ -z "$gnome_mutter_pid" ] || [ -z "$gnome_pipewire_pid" ]; then
    die "mutter or pipewire is missing in the GNOME session; see $2"
  fi
  # What an application in the session sees; its own state (the portal grant the tool keeps)
  # in a folder of its own.
  gnome_env=(-u DISPLAY WAYLAND_DISPLAY="$gnome_socket" XDG_SESSION_TYPE=wayland
    DBUS_SESSION_BUS_ADDRESS="$gnome_bus" XDG_RUNTIME_DIR="$folder"
    XDG_STATE_HOME="$folder/app-state")
}

# Ends the whole session (politely, then for good) and removes its folder; nothing when none runs.
gnome_stop() {
  if [ -n "$gnome_session" ]; then
    kill -TERM -- "-$gnome_session" 2>/dev/null || true
    local deadline=$((SECONDS + 5))
    while kill -0 -- "-$gnome_session" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
      sleep 0.1
    done
    kill -KILL -- "-$gnome_session" 2>/dev/null || true
    wait "$gnome_session" 2>/dev/null || true
  fi
  [ -z "$gnome_runtime" ] || rm -rf "$gnome_runtime"
  gnome_session=
  gnome_runtime=
  gnome_socket=
  gnome_bus=
  gnome_mutter_pid=
  gnome_pipewire_pid=
  gnome_env=()
}
