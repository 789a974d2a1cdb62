#!/usr/bin/env bash
# Installs the Debian packages that the chosen parts of the project need, where they are missing.
#
#   scripts/install-deps.sh              # the tool alone: compiler, CMake, Ninja, XCB, Wayland,
#                                        # PipeWire, sd-bus, swscale, Highway
#   scripts/install-deps.sh --tests      # and the tests (GoogleTest, Xvfb, xrandr, ffmpeg, jq, the
#                                        # headless compositors with PipeWire and the portal, and
#                                        # for docs/recipes.md GStreamer, numpy and Node.js)
#   scripts/install-deps.sh --demo       # and scripts/demo.sh (Xvfb, ffmpeg)
#   scripts/install-deps.sh --demo-wayland  # and scripts/demo.sh --wayland (ffmpeg, headless
#                                        # mutter with PipeWire and the desktop portal)
#   scripts/install-deps.sh --bench      # and the benchmarks (Google Benchmark)
#   scripts/install-deps.sh --compare    # and bench/compare.sh (GStreamer, gnuplot, Xvfb, ffmpeg,
#                                        # wf-recorder)
#   scripts/install-deps.sh --fuzz       # and the fuzzers (clang with libFuzzer)
#   scripts/install-deps.sh --package    # and cpack -G DEB with its check (dpkg-dev, lintian, mandoc)
#   scripts/install-deps.sh --check      # and scripts/check-source.sh (clang-format, clang-tidy)
#   scripts/install-deps.sh --all        # all of the above
# TALVENOR_BENCH_PACKAGES=1 adds --bench --compare, as it used to.
set -euo pipefail

usage() { sed -n '2,18s/^# \{0,1\}//p' "$0"; }

# The tool carries both services: X11, and Wayland (screencopy, and the desktop portal through
# sd-bus with PipeWire).
tool=(g++ cmake ninja-build pkg-config
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-damage0-dev libxcb-xfixes0-dev
  libswscale-dev libavutil-dev libhwy-dev
  libwayland-dev libwayland-bin wayland-protocols libpipewire-0.3-dev libspa-0.2-dev libsystemd-dev)
tests=(googletest libgtest-dev libgmock-dev xvfb x11-xserver-utils ffmpeg jq)
# What the recipes of docs/recipes.md run, each as its test runs it.
recipes=(ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  python3 python3-numpy nodejs)
# The compositors the Wayland tests start: headless sway, and headless mutter with its PipeWire
# and portal stack (which the Wayland demo starts too), with gdbus to change its monitors.
gnome=(mutter dbus dbus-daemon pipewire pipewire-bin wireplumber libglib2.0-bin
  xdg-desktop-portal xdg-desktop-portal-gnome)
wayland=(sway "${gnome[@]}")
demo=(xvfb ffmpeg)
bench=(libbenchmark-dev)
compare=(gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-pipewire gnuplot-nox xvfb ffmpeg
  wf-recorder)
fuzz=(clang libclang-rt-14-dev)
# The package's check: lintian, hardening-check (devscripts), both manual-page linters, and
# python3-debian to parse the machine-readable copyright file.
package=(dpkg-dev file binutils xvfb lintian devscripts mandoc man-db python3-debian)
check=(clang-format clang-tidy)

packages=("${tool[@]}")
[ -z "${TALVENOR_BENCH_PACKAGES:-}" ] || packages+=("${bench[@]}" "${compare[@]}")
for option in "$@"; do
  case $option in
    --tests) packages+=("${tests[@]}" "${recipes[@]}" "${wayland[@]}") ;;
    --demo) packages+=("${demo[@]}") ;;
    --demo-wayland) packages+=(ffmpeg "${gnome[@]}") ;;
    --bench) packages+=("${bench[@]}") ;;
    --compare) packages+=("${compare[@]}") ;;
    --fuzz) packages+=("${fuzz[@]}") ;;
    --package) packages+=("${package[@]}") ;;
    --check) packages+=("${check[@]}") ;;
    --all) packages+=("${tests[@]}" "${recipes[@]}" "${wayland[@]}" "${bench[@]}" "${compare[@]}" "${fuzz[@]}" "${package[@]}" "${check[@]}") ;;
    -h | --help) usage; exit 0 ;;
    *) echo "install-deps.sh: unknown option '$option'" >&2; usage >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
