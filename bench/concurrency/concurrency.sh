#!/usr/bin/env bash
# How many runs of the heavy one-shot tools a machine holds at once: each tool runs once
# alone, then N copies start together; the figure is the wall time of the N copies beside
# the single run's (a ratio of N means the runs simply share the cores). Pin it to show a
# smaller machine: taskset -c 0,1 bench/concurrency/concurrency.sh build/release/bin
# Usage: concurrency.sh <bin dir> [fixtures dir] [counts, default "2 4 8"]
set -euo pipefail
bin="$(cd "$1" && pwd)"
fixtures="${2:-$(dirname "${BASH_SOURCE[0]}")/../../../shared/fixtures}"
counts="${3:-2 4 8}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A 10 s 1280x720 30 fps camera clip of the portrait, and a 60 s speech chunk.
ffmpeg -nostdin -v error -loop 1 -i "$fixtures/faces/portrait.jpg" -t 10 -r 30 \
    -vf "scale=-2:720,pad=1280:720:(ow-iw)/2:0" -c:v libx264 -pix_fmt yuv420p "$work/clip.mp4"
parts=()
for f in "$fixtures"/speech/librivox-*.wav; do parts+=("$f"); done
sox "${parts[@]}" "${parts[@]}" "${parts[@]}" "$work/long.wav"
sox "$work/long.wav" "$work/chunk.wav" trim 0 59.5

now() { date +%s.%N; }
# Runs "$@" N times at once; prints the wall seconds and the worst exit status.
together() {
    local n="$1"; shift
    local start pids=() worst=0
    start="$(now)"
    for ((i = 0; i < n; i++)); do
        "$@" >/dev/null 2>&1 &
        pids+=("$!")
    done
    for p in "${pids[@]}"; do
        wait "$p" || { s=$?; [ "$s" -gt "$worst" ] && worst="$s"; }
    done
    echo "$(echo "$(now) - $start" | bc) $worst"
}

measure() {
    local label="$1"; shift
    read -r single status < <(together 1 "$@")
    printf '%-36s 1 run: %6.1f s (status %s)\n' "$label" "$single" "$status"
    for n in $counts; do
        read -r wall status < <(together "$n" "$@")
        printf '%-36s %d runs: %6.1f s, %.2f x the single run (worst status %s)\n' \
            "$label" "$n" "$wall" "$(echo "$wall / $single" | bc -l)" "$status"
    done
}

echo "cores: $(nproc)"
measure "camera-analysis 10 s 720p" "$bin/tessaloop-camera-analysis" "$work/clip.mp4"
measure "person-segmentation 10 s 720p" "$bin/tessaloop-person-segmentation" "$work/clip.mp4"
measure "system-speech 59.5 s chunk" "$bin/tessaloop-system-speech" transcribe "$work/chunk.wav" en-US
