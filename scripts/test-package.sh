#!/usr/bin/env bash
# Lints both manual pages, builds a plain release build, makes the Debian package and its
# -dbgsym package (cpack -G DEB), and checks them as Debian would: lintian at every level down to
# pedantic prints nothing, the programs carry Debian's hardening (hardening-check, and the
# stack-clash probes it cannot see), the copyright file parses as machine-readable. Then it
# installs the package with apt-get, without its recommends, checks the installed tool (its
# version line, the installed manual pages, and a short capture of an Xvfb screen from /usr/bin),
# and removes the package and whatever apt-get brought with it, leaving the machine as it was.
# Needs root, or sudo. The build goes to PACKAGE_BUILD_DIR, by default a folder of this
# checkout's own under the temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
scripts/install-deps.sh --package

die() {
  echo "test-package.sh: $*" >&2
  exit 1
}

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
apt_get() {
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@"
}
installed_packages() { dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' | awk '$1 == "installed" { print $2 }' | sort; }

name=talvenor-screen-capture
pages=("docs/man/$name.1" docs/man/talvenor-list-displays.1)

# The manual pages first, as mandoc and man-db's groff see them (lintian runs the second on
# the installed pages too). Anything either says fails, down to mandoc's warnings.
for page in "${pages[@]}"; do
  mandoc -T lint -W warning "$page" || die "mandoc finds fault with $page"
  said=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$said" ] || die "man --warnings on $page: $said"
done
echo "manual pages: ${pages[*]} lint clean"
# The capture tool's page quotes every line the tool can end with, as the tests spell them.
while IFS= read -r message; do
  grep -qF -- "$message" "docs/man/$name.1" || die "docs/man/$name.1 does not quote '$message'"
done < <(grep -oE '"[A-Z][^"]*"' tests/support/tool_contract.h | sed -E 's/^"//; s/(\\n)?"$//; s/ $//')

build=${PACKAGE_BUILD_DIR:-$(checkout_scratch_root)/build-package}
rm -rf "$build"
configure_quietly "$build" -S . -G Ninja -DCMAKE_BUILD_TYPE=Release
# A plain build looks for nothing the tool does not link.
! grep -Eq '^(GTest|benchmark)_DIR:' "$build/CMakeCache.txt" ||
  die "the plain build looked for GoogleTest or Google Benchmark"
build_quietly "$build"
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; die "cpack failed"; }
# CPack reports a failing post-build script but still succeeds.
! grep -q "CMake Error" "$build/cpack.log" || { cat "$build/cpack.log"; die "a cpack script failed"; }
deb=$(find "$build" -maxdepth 1 -name "${name}_*.deb" -print -quit)
[ -n "$deb" ] || die "cpack made no .deb in $build"
ddeb=$(find "$build" -maxdepth 1 -name "${name}-dbgsym_*.ddeb" -print -quit)
[ -n "$ddeb" ] || die "cpack made no -dbgsym .ddeb in $build"
echo "package: $deb, with $(basename "$ddeb")"

# Both packages in one run, so that lintian sees the -dbgsym package's documentation link reach
# the package it depends on. Every tag fails, whatever its level; lintian as root says so on
# standard error, which is not a tag.
lintian_report=$(lintian -I --pedantic --fail-on error,warning,info,pedantic "$deb" "$ddeb" 2>"$build/lintian.stderr") ||
  die "lintian failed: $lintian_report $(grep -v 'running with root privileges' "$build/lintian.stderr")"
[ -z "$lintian_report" ] || die "lintian -I --pedantic: $lintian_report"
echo "  lintian -I --pedantic: nothing to say"

unpacked=$build/unpacked
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
for program in "$unpacked/usr/bin/"*; do
  # Control-flow protection needs a C library built for it, which Debian 12's start files are
  # not: the compiler's flag cannot show in the program there.
  hardening-check --nocfprotection --quiet "$program" || {
    hardening-check --nocfprotection "$program"
    die "$(basename "$program") lacks some of Debian's hardening"
  }
  # hardening-check finds stack-clash protection only in the loop that probes a stack of
  # variable size; a fixed frame larger than a page is probed by one or-to-the-stack instead.
  # (grep -c reads to the end: grep -q would end objdump with SIGPIPE, which pipefail reports.)
  probes=$(objdump -d --no-show-raw-insn "$program" | grep -cE 'orq? +\$0x0,\(%rsp\)' || true)
  [ "$probes" -gt 0 ] || die "$(basename "$program") has no stack-clash probes"
  file -b "$program" | grep -q ', stripped' || die "$(basename "$program") is not stripped"
done
echo "  hardening-check: PIE, stack protector, fortify, RELRO, BIND_NOW; stack-clash probes; stripped"
# The debug symbols of each program, found by its build ID as gdb looks for them.
debug_files=$(dpkg-deb -c "$ddeb")
for program in "$unpacked/usr/bin/"*; do
  build_id=$(readelf -n "$program" | sed -n 's/^ *Build ID: *//p')
  grep -q " \./usr/lib/debug/\.build-id/${build_id:0:2}/${build_id:2}\.debug\$" <<<"$debug_files" ||
    die "the -dbgsym package holds no debug symbols for $(basename "$program") ($build_id)"
done
copyright=$unpacked/usr/share/doc/$name/copyright
/usr/bin/python3 - "$copyright" <<'PYTHON' || die "$copyright is not machine-readable (DEP-5)"
import sys
import debian.copyright

with open(sys.argv[1], encoding="utf-8") as text:
    parsed = debian.copyright.Copyright(text, strict=True)
texts = {p.license.synopsis: p.license.text for p in parsed.all_license_paragraphs()}
files = list(parsed.all_files_paragraphs())
assert files and files[0].files == ("*",), "no Files: * paragraph"
for paragraph in files:
    assert paragraph.copyright, f"{paragraph.files} has no copyright notice"
    name = paragraph.license.synopsis
    assert paragraph.license.text or texts.get(name), f"no text for the licence {name}"
PYTHON
echo "  copyright: machine-readable"
depends=$(dpkg-deb -f "$deb" Depends)
echo "  Depends: $depends"
for library in libxcb1 libxcb-shm0 libxcb-randr0 libxcb-damage0 libxcb-xfixes0 libswscale libhwy libc6; do
  grep -q "$library" <<<"$depends" || die "the computed dependencies name no $library"
done
listing=$(dpkg-deb -c "$deb")
for file in /usr/bin/$name /usr/bin/talvenor-list-displays \
    /usr/share/man/man1/$name.1.gz /usr/share/man/man1/talvenor-list-displays.1.gz \
    /usr/share/doc/$name/copyright /usr/share/doc/$name/changelog.gz; do
  grep -q " \.$file\$" <<<"$listing" || die "the package holds no $file"
done

# One package system for the whole machine, so one check at a time, whatever the checkout.
exec 9>"${TMPDIR:-/tmp}/talvenor-package-check.lock"
flock -w 900 9 || die "another package check holds the lock"
if dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null | grep -q installed; then
  die "$name is installed already; this check installs and removes it, so remove it first"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/talvenor-package.XXXXXX")
before=$work/before
installed_packages >"$before"
xvfb_pid=
cleanup() {
  local status=$?
  [ -z "$xvfb_pid" ] || { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; } || true
  # The package and exactly what came with it; nothing that was there before.
  local added
  added=$(installed_packages | comm -13 "$before" - | tr '\n' ' ')
  if [ -n "$added" ]; then
    echo "removing: $added"
    # shellcheck disable=SC2086
    apt_get purge $added >/dev/null || { echo "test-package.sh: could not remove $added" >&2; status=1; }
  fi
  [ ! -e "/usr/bin/$name" ] || { echo "test-package.sh: /usr/bin/$name is still there" >&2; status=1; }
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# apt-get reads a local package as the _apt user, who may not see into the build folder.
cp "$deb" "$work/" && chmod 755 "$work" && chmod 644 "$work/$(basename "$deb")"
apt_get install --no-install-recommends "$work/$(basename "$deb")" >/dev/null
echo "installed: $(installed_packages | comm -13 "$before" - | tr '\n' ' ')"

version=$("/usr/bin/$name" --version)
[ "$version" = "$name 1" ] || die "--version printed '$version'"
echo "  /usr/bin/$name --version: $version"
# man finds the installed pages by name.
for page in $name talvenor-list-displays; do
  [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] || die "man does not find $page"
done

Xvfb -displayfd 8 -screen 0 640x480x24 -nolisten tcp 8>"$work/display" 2>"$work/xvfb.stderr" &
xvfb_pid=$!
deadline=$((SECONDS + 10))
until [ -s "$work/display" ]; do
  [ $SECONDS -lt $deadline ] || die "Xvfb did not start: $(cat "$work/xvfb.stderr")"
  sleep 0.05
done
export DISPLAY=:$(head -n 1 "$work/display")
display_line=$(/usr/bin/talvenor-list-displays) || die "talvenor-list-displays failed"
read -r display_id _ <<<"$display_line"
echo "  /usr/bin/talvenor-list-displays: $display_line"

width=320
height=240
frames=10
frame_bytes=$((width * height * 3 / 2))
set +e
timeout 30 "/usr/bin/$name" "$display_id" 30 "$width" "$height" 2>"$work/capture.stderr" |
  head -c $((frames * frame_bytes)) >"$work/stream"
statuses=("${PIPESTATUS[@]}")
set -e
bytes=$(stat -c %s "$work/stream")
[ "$bytes" -eq $((frames * frame_bytes)) ] ||
  die "the capture gave $bytes bytes, not $frames frames of $frame_bytes: $(cat "$work/capture.stderr")"
# The reader closing the pipe ends the tool quietly with status 0.
[ "${statuses[0]}" -eq 0 ] && [ ! -s "$work/capture.stderr" ] ||
  die "the capture ended with status ${statuses[0]}: $(cat "$work/capture.stderr")"
echo "  /usr/bin/$name $display_id 30 $width $height: $frames frames of $frame_bytes bytes, status 0"
echo "package check passed"
