#!/usr/bin/env bash
# Records a virtual 60 fps 1178 × 2556 device for SECONDS (default 30) and prints the
# frames delivered, the frames appended, and the process's CPU seconds, beside the ffmpeg
# command line encoding as many frames of that size with the same H.264 settings from raw
# input, in the same run.
set -euo pipefail
tool="$1"
seconds="${2:-30}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat > "$work/devices.json" <<JSON
{"devices":[{"id":"BENCH","name":"Bench iPhone","model":"iPhone15,3","mediaTypes":["muxx"],
  "sound":false,"video":{"frameRate":60,"segments":[{"width":1178,"height":2556}]}}]}
JSON

# The tool: record, stop after the given time.
{ sleep "$seconds"; echo stop; } |
    TESSALOOP_VIRTUAL_DEVICES="$work/devices.json" /usr/bin/time -f "%U %S" -o "$work/tool.time" \
        "$tool" record "{\"deviceId\":\"BENCH\",\"outputPath\":\"$work/tool.mp4\"}" >/dev/null
appended="$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames \
    -of csv=p=0 "$work/tool.mp4")"
# Every frame carries its number: the span of numbers is what the device delivered.
delivered="$(python3 "$(dirname "$0")/frame_numbers.py" "$work/tool.mp4" 1178 2556)"
tool_cpu="$(awk '{printf "%.2f", $1 + $2}' "$work/tool.time")"

# The peer: the same number of frames, same size and settings, from raw BGRA frames.
ffmpeg -v error -f lavfi -i "testsrc2=size=1178x2556:rate=60" -frames:v 30 -pix_fmt bgra \
    -f rawvideo "$work/frames.bgra"
/usr/bin/time -f "%U %S" -o "$work/cli.time" \
    ffmpeg -v error -stream_loop -1 -f rawvideo -pix_fmt bgra -s 1178x2556 -r 60 \
    -i "$work/frames.bgra" -frames:v "$appended" -pix_fmt yuv420p -c:v libx264 \
    -preset ultrafast -profile:v high -x264-params 8x8dct=1 -b:v 24087744 -g 120 \
    -f mp4 -y "$work/cli.mp4"
cli_cpu="$(awk '{printf "%.2f", $1 + $2}' "$work/cli.time")"

echo "recording ${seconds} s of a virtual 1178x2556 60 fps device on $(nproc) cores"
echo "frames delivered: $delivered  appended: $appended  dropped: $((delivered - appended))"
echo "CPU seconds: tessaloop-ios-capture $tool_cpu  ffmpeg CLI $cli_cpu  ratio $(awk -v a="$tool_cpu" -v b="$cli_cpu" 'BEGIN{printf "%.2f", a / b}')"
