#!/usr/bin/env bash
# The camera analysis on a short clip made from the shared portrait: the document, and
# the progress lines it wrote on standard error.
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
clip="$work/portrait.mp4"
ffmpeg -v error -nostdin -y -loop 1 -i "$TOOLS_FIXTURES/faces/portrait.jpg" -t 2 -r 30 \
    -vf "scale=-2:720,pad=1280:720:(ow-iw)/2:0,rotate=10*PI/180" \
    -c:v libx264 -pix_fmt yuv420p "$clip"
echo "\$ tessaloop-camera-analysis portrait.mp4   (2 s, 1280x720, turned 10 degrees)"
"$TOOLS_BIN/tessaloop-camera-analysis" "$clip" 2>"$work/progress.txt"
status=$?
echo
echo "exit status $status; standard error had $(wc -l <"$work/progress.txt") progress lines, the last: $(tail -1 "$work/progress.txt")"
echo
echo "\$ tessaloop-camera-analysis portrait.mp4 --no-expressions"
"$TOOLS_BIN/tessaloop-camera-analysis" "$clip" --no-expressions 2>/dev/null
echo
