#!/usr/bin/env bash
# The person-segmentation tool on a 60 s 1080p30 video (defaults, --max-fps 60, and
# accurate) and a 60 s 720p30 one, beside the ffmpeg command line decoding the same
# video to nothing (`ffmpeg -threads 2 -i clip -f null -`) in the same run: the whole
# run's CPU time (user + system) and wall time as ratios to the decode-only ones, and
# masks per second. On all cores, then on two (BENCH_CORES=a,b: only on those two);
# each figure is the best of BENCH_REPEAT runs (default 2), the peer's too. Then each
# stage's own time and XNNPACK's options (stage_bench) on the two cores.
set -euo pipefail
tool="$1"
fixtures="$2"
work="$3"
stages="${4:-}"
repeat="${BENCH_REPEAT:-2}"
mkdir -p "$work"

make_video() {  # <name> <width> <height>
    local video="$work/$1"
    if [ ! -s "$video" ]; then
        echo "making $video" >&2
        # A moving crop of a photo of two people: real picture content that changes.
        ffmpeg -nostdin -v error -y -loop 1 -i "$fixtures/faces/two-people.jpg" -t 60 -r 30 \
            -vf "scale=2160:2880,crop=1920:1080:x='(iw-ow)/2+100*sin(t)':y='(ih-oh)/3+400*sin(t/3)',scale=$2:$3" \
            -c:v libx264 -preset veryfast -pix_fmt yuv420p "$video.part.mp4"
        mv "$video.part.mp4" "$video"
    fi
    echo "$video"
}
video1080=$(make_video bench-1080p30-60s.mp4 1920 1080)
video720=$(make_video bench-720p30-60s.mp4 1280 720)

pin=(env)  # the command prefix that limits the cores
wall=0     # of the last timed run
cpu=0

# Times "$@" (output to $work/stream.bin): sets wall and cpu (user + system seconds).
timed() {
    local report
    report=$( { TIMEFORMAT='%R %U %S'; time "${pin[@]}" "$@" >"$work/stream.bin" 2>/dev/null; } 2>&1 )
    read -r wall user system <<<"$report"
    cpu=$(calc "$user + $system")
}

calc() { awk "BEGIN { print $1 }"; }
smaller() { awk "BEGIN { exit !($1 < $2) }"; }

best_of() {  # the best wall and cpu of $repeat runs of "$@"
    local best_wall=1e9 best_cpu=1e9
    for _ in $(seq "$repeat"); do
        timed "$@"
        if smaller "$wall" "$best_wall"; then best_wall=$wall; fi
        if smaller "$cpu" "$best_cpu"; then best_cpu=$cpu; fi
    done
    wall=$best_wall
    cpu=$best_cpu
}

records() {
    local bytes header width height
    bytes=$(stat -c %s "$work/stream.bin")
    header=$(head -n 1 "$work/stream.bin")
    width=$(echo "$header" | sed -E 's/.*"width":([0-9]+).*/\1/')
    height=$(echo "$header" | sed -E 's/.*"height":([0-9]+).*/\1/')
    echo $(((bytes - ${#header} - 1) / (8 + width * height)))
}

run_video() {  # <video> <label> <tool options>... ; one "label|options" per line on stdin
    local video="$1" decode_wall decode_cpu
    best_of ffmpeg -nostdin -v error -threads 2 -i "$video" -f null -
    decode_wall=$wall
    decode_cpu=$cpu
    printf '%-26s %6.2f s wall %6.2f s CPU\n' "ffmpeg decode-only" "$decode_wall" "$decode_cpu"
    while IFS='|' read -r label options; do
        # shellcheck disable=SC2086 # the options are words
        best_of "$tool" "$video" $options
        local n
        n=$(records)
        printf '%-26s %6.2f s wall %6.2f s CPU = %5.2f x wall, %5.2f x CPU of decode-only; %5d masks, %6.1f masks/s\n' \
            "$label" "$wall" "$cpu" "$(calc "$wall / $decode_wall")" \
            "$(calc "$cpu / $decode_cpu")" "$n" "$(calc "$n / $wall")"
    done
    rm -f "$work/stream.bin"
}

run_all() {
    echo "-- 1080p30, 60 s"
    run_video "$video1080" <<'EOF'
defaults|
--max-fps 60|--max-fps 60
accurate, --max-fps 60|--quality accurate --max-fps 60
EOF
    echo "-- 720p30, 60 s"
    run_video "$video720" <<'EOF'
defaults|
EOF
}

if [ -z "${BENCH_CORES:-}" ]; then
    echo "== all $(nproc) cores"
    run_all
fi
if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -ge 2 ]; then
    cores="${BENCH_CORES:-0,1}"
    echo "== 2 cores (taskset -c $cores)"
    pin=(taskset -c "$cores")
    run_all
    if [ -n "$stages" ]; then
        for quality in balanced accurate; do
            echo "-- stages one at a time on one thread, $quality, 1080p (2 cores)"
            "${pin[@]}" "$stages" "$video1080" "$quality" 900
        done
        echo "-- stages one at a time on one thread, balanced, 720p (2 cores)"
        "${pin[@]}" "$stages" "$video720" balanced 900
    fi
fi
