#!/usr/bin/env bash
# The layer check on a small tree that breaks three rules (a backend including another backend
# and the process layer, a tool reaching into a backend) and keeps the rest.
set -uo pipefail
here=$(dirname "$0")
out=$(bash "$here/../../scripts/check-layers.sh" "$here/fixture")
status=$?
expected="backends/x11/a.h includes backends/wayland/b.h, outside its layers (base/ platform/ frames/ backends/x11/)
backends/x11/a.h includes process/c.h, outside its layers (base/ platform/ frames/ backends/x11/)
tools/main.cpp includes backends/x11/own.h, outside its layers (base/ platform/ process/ backends/default_service.h tools/)"
if [ "$status" -ne 1 ] || [ "$out" != "$expected" ]; then
  echo "status $status, output:"
  echo "$out"
  exit 1
fi
