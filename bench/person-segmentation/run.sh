#!/usr/bin/env bash
# Masks per second and whole-run time of the person-segmentation tool on a 60 s
# 1080p30 video, at the defaults and at --max-fps 60, beside the ffmpeg command line
# decoding the same video to nothing in the same run; on all cores, then on two.
set -euo pipefail
tool="$1"
fixtures="$2"
work="$3"
mkdir -p "$work"
video="$work/bench-1080p30-60s.mp4"
if [ ! -s "$video" ]; then
    echo "making $video" >&2
    # A moving crop of a photo of two people: real picture content that changes.
    ffmpeg -nostdin -v error -y -loop 1 -i "$fixtures/faces/two-people.jpg" -t 60 -r 30 \
        -vf "scale=2160:2880,crop=1920:1080:x='(iw-ow)/2+100*sin(t)':y='(ih-oh)/3+400*sin(t/3)'" \
        -c:v libx264 -preset veryfast -pix_fmt yuv420p "$video.part.mp4"
    mv "$video.part.mp4" "$video"
fi

now() { date +%s.%N; }
pin=(env)      # the command prefix that limits the cores
decode=1       # seconds of the decode-only run

decode_only() {
    local start
    start=$(now)
    "${pin[@]}" ffmpeg -nostdin -v error -i "$video" -f null -
    decode=$(echo "$(now) - $start" | bc -l)
    printf '%-24s %7.2f s\n' "ffmpeg decode-only" "$decode"
}

measure() {
    local label="$1"
    shift
    local start took bytes header width height records
    start=$(now)
    "${pin[@]}" "$tool" "$video" "$@" 2>/dev/null >"$work/stream.bin"
    took=$(echo "$(now) - $start" | bc -l)
    bytes=$(stat -c %s "$work/stream.bin")
    header=$(head -n 1 "$work/stream.bin")
    width=$(echo "$header" | sed -E 's/.*"width":([0-9]+).*/\1/')
    height=$(echo "$header" | sed -E 's/.*"height":([0-9]+).*/\1/')
    records=$(((bytes - ${#header} - 1) / (8 + width * height)))
    printf '%-24s %5d masks in %6.2f s = %6.1f masks/s; whole run / decode-only = %5.2f\n' \
        "$label" "$records" "$took" "$(echo "$records / $took" | bc -l)" "$(echo "$took / $decode" | bc -l)"
    rm -f "$work/stream.bin"
}

run_all() {
    decode_only
    measure "defaults"
    measure "--max-fps 60" --max-fps 60
    measure "accurate, --max-fps 60" --quality accurate --max-fps 60
}

echo "== all $(nproc) cores"
run_all
if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -ge 2 ]; then
    echo "== 2 cores (taskset -c 0,1)"
    pin=(taskset -c 0,1)
    run_all
fi
