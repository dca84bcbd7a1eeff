#!/usr/bin/env bash
# Records three seconds of the bundled virtual iPhone, pausing for one of them, and shows
# what ffprobe sees in the file.
set -euo pipefail
export TESSALOOP_VIRTUAL_DEVICES="$TOOLS_ROOT/docs/examples/virtual-devices.json"
out="$(mktemp -d)/iphone.mp4"
config="{\"deviceId\":\"00008110-000A1C2E3E41801E\",\"outputPath\":\"$out\"}"
echo "\$ tessaloop-ios-capture record '$config'   (pause after 1 s, resume after 2 s, stop after 3 s)"
{ sleep 1; echo pause; sleep 1; echo resume; sleep 1; echo stop; } |
    "$TOOLS_BIN/tessaloop-ios-capture" record "$config"
echo "exit status $?"
ffprobe -v error -count_frames \
    -show_entries stream=codec_name,profile,width,height,sample_rate,channels,nb_read_frames \
    -show_entries format=duration -of compact "$out"
rm -rf "$(dirname "$out")"
