#!/usr/bin/env bash
# Writes one frame of the tool's stream (raw NV12, BT.709, video range) as a PNG.
#   scripts/nv12-to-png.sh WIDTH HEIGHT FRAME.nv12 FRAME.png
# Raw video carries no colour tags and ffmpeg would read it as BT.601 (pure red would come out
# as 231,0,1), so the input is tagged; the accurate scaler flags keep each colour within a level.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: scripts/nv12-to-png.sh WIDTH HEIGHT FRAME.nv12 FRAME.png" >&2; exit 2; }
exec ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt nv12 -s "$1x$2" \
  -colorspace bt709 -color_range tv -i "$3" \
  -vf scale=flags=accurate_rnd+full_chroma_int -frames:v 1 "$4"
