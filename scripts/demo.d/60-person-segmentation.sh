#!/usr/bin/env bash
# Streams person masks for a short clip made from a photo of two people, then shows
# the header, the record count and one mask drawn as text.
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -v error -y -loop 1 -i "$TOOLS_FIXTURES/faces/two-people.jpg" -t 2 -r 30 \
    -vf scale=360:480 -c:v libx264 -pix_fmt yuv420p "$work/two-people.mp4"

"$TOOLS_BIN/tessaloop-person-segmentation" "$work/two-people.mp4" --max-side 96 --max-fps 10 \
    >"$work/stream.bin" 2>"$work/progress.txt"
echo "exit status: $?"
header="$(head -n 1 "$work/stream.bin")"
echo "header: $header"
echo "progress lines: $(wc -l <"$work/progress.txt"), last: $(tail -n 1 "$work/progress.txt")"
width=$(echo "$header" | sed -E 's/.*"width":([0-9]+).*/\1/')
height=$(echo "$header" | sed -E 's/.*"height":([0-9]+).*/\1/')
bytes=$(stat -c %s "$work/stream.bin")
echo "records: $(((bytes - ${#header} - 1) / (8 + width * height))) of $((8 + width * height)) bytes"
# The first mask, every second row and column: '#' person, '+' unsure, '.' background.
dd if="$work/stream.bin" bs=1 skip=$((${#header} + 1 + 8)) count=$((width * height)) status=none |
    od -An -v -tu1 -w"$width" |
    awk 'NR % 4 == 1 { line = ""; for (i = 1; i <= NF; i += 2) line = line ($i > 170 ? "#" : ($i > 85 ? "+" : ".")); print line }'
