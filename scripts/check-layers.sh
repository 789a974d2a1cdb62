#!/usr/bin/env bash
# Checks that every source file under src/ (or the folder given) includes only its own layer and
# the layers below it, so the folders stay the architecture they read as:
#   base       base
#   platform   base, platform
#   frames     base, platform, frames
#   backends/<one>/...  base, platform, frames and that backend's own folder, never another
#   backends/  (its own files: the choice of backend) base, platform, any backend
#   output     base, output
#   capture    base, platform, output, capture
#   process    base, platform, output, capture, process
#   tools      base, platform, process, backends/default_service.h, tools
# Prints each include that breaks a rule and exits 1 if there is any.
set -euo pipefail
root=${1:-"$(dirname "$0")/../src"}
cd "$root"

allowed() {  # file -> allowed include prefixes, one per line
  local file=$1
  case $file in
    base/*) echo base/ ;;
    platform/*) printf '%s\n' base/ platform/ ;;
    frames/*) printf '%s\n' base/ platform/ frames/ ;;
    backends/*/*)
      local backend=${file#backends/}
      printf '%s\n' base/ platform/ frames/ "backends/${backend%%/*}/" ;;
    backends/*) printf '%s\n' base/ platform/ backends/ ;;
    output/*) printf '%s\n' base/ output/ ;;
    capture/*) printf '%s\n' base/ platform/ output/ capture/ ;;
    process/*) printf '%s\n' base/ platform/ output/ capture/ process/ ;;
    tools/*) printf '%s\n' base/ platform/ process/ backends/default_service.h tools/ ;;
    *) echo "?" ;;
  esac
}

broken=0
while IFS= read -r -d '' file; do
  mapfile -t prefixes < <(allowed "$file")
  if [ "${prefixes[0]}" = "?" ]; then
    echo "$file: in no known layer"
    broken=1
    continue
  fi
  while IFS= read -r included; do
    # Generated and third-party headers (protocol glue, hwy/) are named without a layer folder.
    [[ $included == */* ]] || continue
    [ -e "$included" ] || continue
    ok=0
    for prefix in "${prefixes[@]}"; do
      [[ $included == "$prefix"* ]] && ok=1 && break
    done
    if [ $ok -eq 0 ]; then
      echo "$file includes $included, outside its layers (${prefixes[*]})"
      broken=1
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/p' "$file")
done < <(find . -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -printf '%P\0' | sort -z)
exit $broken
