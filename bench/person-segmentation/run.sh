#!/usr/bin/env bash
# The person-segmentation tool on a 60 s 1080p30 video (defaults, --max-fps 60, and
# accurate) and a 60 s 720p30 one, beside the ffmpeg command line decoding the same
# video to nothing (`ffmpeg -threads 2 -i clip -f null -`) in the same run: the whole
# run's CPU time (user + system) and wall time as ratios to the decode-only ones, and
# masks per second. On all cores, then on two (BENCH_CORES=a,b: only on those two).
# Each figure is a median of BENCH_REPEAT rounds (default 3) of the peer then the tool,
# the ratios each round's own, so that a moment's load elsewhere hits both alike. Then
# each stage's own time and XNNPACK's options (stage_bench) on the two cores.
# BENCH_BASELINE=<an earlier build's tool>: that tool is timed in every round too, on the
# same clip and cores, so that a change is measured before and after in one run.
set -euo pipefail
tool="$1"
fixtures="$2"
work="$3"
stages="${4:-}"
repeat="${BENCH_REPEAT:-3}"
mkdir -p "$work"
# The clips are made on the benchmark's cores too, when they are given.
encode_pin=(env)
if [ -n "${BENCH_CORES:-}" ] && command -v taskset >/dev/null 2>&1; then
    encode_pin=(taskset -c "$BENCH_CORES")
fi

make_video() {  # <name> <width> <height>
    local video="$work/$1"
    if [ ! -s "$video" ]; then
        echo "making $video" >&2
        # A moving crop of a photo of two people: real picture content that changes.
        "${encode_pin[@]}" ffmpeg -nostdin -v error -y -loop 1 -i "$fixtures/faces/two-people.jpg" -t 60 -r 30 \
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

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

records() {
    local bytes header width height
    bytes=$(stat -c %s "$work/stream.bin")
    header=$(head -n 1 "$work/stream.bin")
    width=$(echo "$header" | sed -E 's/.*"width":([0-9]+).*/\1/')
    height=$(echo "$header" | sed -E 's/.*"height":([0-9]+).*/\1/')
    echo $(((bytes - ${#header} - 1) / (8 + width * height)))
}

# For each "label|options" line on stdin: $repeat rounds of the decode-only peer then
# the tool on <video>; the medians of the times and of each round's ratios.
run_video() {
    local video="$1"
    local tools=("$tool")
    if [ -n "${BENCH_BASELINE:-}" ]; then
        tools=("$BENCH_BASELINE" "$tool")
    fi
    while IFS='|' read -r label goal options; do
        local peer_walls=() peer_cpus=() n=0 i
        local -A walls=() cpus=() wall_ratios=() cpu_ratios=()
        for _ in $(seq "$repeat"); do
            timed ffmpeg -nostdin -v error -threads 2 -i "$video" -f null -
            peer_walls+=("$wall")
            peer_cpus+=("$cpu")
            for i in "${!tools[@]}"; do
                # shellcheck disable=SC2086 # the options are words
                timed "${tools[$i]}" "$video" $options
                walls[$i]+="$wall "
                cpus[$i]+="$cpu "
                wall_ratios[$i]+="$(calc "$wall / ${peer_walls[-1]}") "
                cpu_ratios[$i]+="$(calc "$cpu / ${peer_cpus[-1]}") "
                n=$(records)
            done
        done
        for i in "${!tools[@]}"; do
            local name="$label" w
            if [ "${#tools[@]}" -gt 1 ]; then
                name="$label, $([ "$i" -eq 0 ] && echo before || echo after)"
            fi
            # shellcheck disable=SC2086 # each list is words
            w=$(median ${walls[$i]})
            # shellcheck disable=SC2086
            printf '%-32s %6.2f s wall %6.2f s CPU (decode-only %6.2f s, %6.2f s) = %5.2f x wall, %5.2f x CPU; %5d masks, %6.1f masks/s (goal %s)\n' \
                "$name" "$w" "$(median ${cpus[$i]})" "$(median "${peer_walls[@]}")" \
                "$(median "${peer_cpus[@]}")" "$(median ${wall_ratios[$i]})" \
                "$(median ${cpu_ratios[$i]})" "$n" "$(calc "$n / $w")" "$goal"
        done
    done
    rm -f "$work/stream.bin"
}

run_all() {
    echo "-- 1080p30, 60 s"
    run_video "$video1080" <<'EOF'
defaults|<= 1.5 x wall and CPU|
--max-fps 60|<= 1.5 x wall and CPU|--max-fps 60
accurate, --max-fps 60|<= 2.5 x wall and CPU|--quality accurate --max-fps 60
EOF
    echo "-- 720p30, 60 s"
    run_video "$video720" <<'EOF'
defaults|>= 250 masks/s|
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
