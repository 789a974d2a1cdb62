#!/usr/bin/env bash
# Installs the Debian packages the Wayland pieces and their tests need, where they are missing:
# the client library and protocol descriptions for the build, and the compositors the tests
# start themselves (headless sway, and headless mutter with its PipeWire and portal stack).
set -euo pipefail

packages=(
  libwayland-dev libwayland-bin wayland-protocols
  sway
  mutter dbus dbus-daemon pipewire pipewire-bin wireplumber
  xdg-desktop-portal xdg-desktop-portal-gnome
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
