#!/bin/sh
# Run by the test harness inside a private session bus (dbus-run-session): PipeWire, then
# WirePlumber, then headless mutter with one virtual monitor per argument (WxH), and with
# --portals first, the desktop portal with its GNOME backend. Once all are on the bus, writes
# mutter's Wayland socket and the bus address, one a line, to $XDG_RUNTIME_DIR/ready.
set -eu

portals=false
if [ "${1:-}" = --portals ]; then
  portals=true
  shift
fi

wait_until() {  # tries the command every 50 ms for up to 10 s
  tries=200
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || { echo "timed out waiting for: $*" >&2; exit 1; }
    sleep 0.05
  done
}

bus_name_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

pipewire &
wait_until test -S "$XDG_RUNTIME_DIR/pipewire-0"
wireplumber &

monitors=""
for size in "$@"; do monitors="$monitors --virtual-monitor $size"; done
# shellcheck disable=SC2086 # one word per option
mutter --headless --wayland --no-x11 $monitors &
wait_until bus_name_owned org.gnome.Mutter.ScreenCast

for socket in "$XDG_RUNTIME_DIR"/wayland-*; do
  [ -S "$socket" ] && break
done
[ -S "$socket" ] || { echo "mutter made no Wayland socket" >&2; exit 1; }

if $portals; then
  WAYLAND_DISPLAY=$(basename "$socket")
  export WAYLAND_DISPLAY
  # Services the bus starts on demand see the same session.
  dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_RUNTIME_DIR \
    XDG_DATA_HOME XDG_CONFIG_HOME XDG_SESSION_TYPE GSETTINGS_BACKEND
  /usr/libexec/xdg-desktop-portal-gnome &
  wait_until bus_name_owned org.freedesktop.impl.portal.desktop.gnome
  /usr/libexec/xdg-desktop-portal &
  wait_until bus_name_owned org.freedesktop.portal.Desktop
fi

printf '%s\n%s\n' "$socket" "$DBUS_SESSION_BUS_ADDRESS" > "$XDG_RUNTIME_DIR/ready.tmp"
mv "$XDG_RUNTIME_DIR/ready.tmp" "$XDG_RUNTIME_DIR/ready"
wait
