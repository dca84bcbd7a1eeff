#!/usr/bin/env bash
# The network alone beside its peer runtime: per inference on the same prepared inputs
# (the first BENCH_INPUTS frames, default 100, of the 60 s 1080p clip that run.sh makes),
# our runner on its own kernels, our runner on XNNPACK, and LiteRT with its XNNPACK
# delegate, each on one thread, all on two cores (BENCH_CORES, default 0,1). BENCH_REPEAT
# rounds (default 5) of the three in turn; the medians of each one's milliseconds and of
# each round's own ratio to LiteRT.
# usage: peer.sh <network_bench> <models folder> <media folder> <fixtures>
set -euo pipefail
bench="$1"
models="$2"
work="$3"
fixtures="$4"
here="$(cd "$(dirname "$0")" && pwd)"
repeat="${BENCH_REPEAT:-5}"
frames="${BENCH_INPUTS:-100}"
cores="${BENCH_CORES:-0,1}"
pin=(taskset -c "$cores")
command -v taskset >/dev/null 2>&1 || pin=(env)
mkdir -p "$work"
python=$(bash "$here/litert_setup.sh")

video="$work/bench-1080p30-60s.mp4"
if [ ! -s "$video" ]; then
    echo "making $video" >&2
    "${pin[@]}" ffmpeg -nostdin -v error -y -loop 1 -i "$fixtures/faces/two-people.jpg" -t 60 -r 30 \
        -vf "scale=2160:2880,crop=1920:1080:x='(iw-ow)/2+100*sin(t)':y='(ih-oh)/3+400*sin(t/3)',scale=1920:1080" \
        -c:v libx264 -preset veryfast -pix_fmt yuv420p "$video.part.mp4"
    mv "$video.part.mp4" "$video"
fi

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
calc() { awk "BEGIN { print $1 }"; }

echo "== the network alone, per inference on $frames prepared 1080p inputs, one thread each (taskset -c $cores)"
for quality in balanced accurate; do
    model="$models/selfie_segmentation_landscape.tflite"
    label="landscape (balanced, default)"
    if [ "$quality" = accurate ]; then
        model="$models/selfie_segmentation.tflite"
        label="general (accurate)"
    fi
    inputs="$work/inputs-$quality.f32"
    theirs="$work/outputs-$quality-litert.f32"
    "$bench" prepare "$video" "$quality" "$frames" "$inputs" 2>/dev/null
    lite=() kernels=() xnnpack=() kernel_ratios=() xnnpack_ratios=() difference=0 xdifference=0
    for round in $(seq "$repeat"); do
        extra=()
        [ "$round" -eq 1 ] && extra=("$theirs")
        read -r _ _ l _ < <("${pin[@]}" "$python" "$here/litert_bench.py" "$model" "$inputs" "${extra[@]}" 2>/dev/null)
        read -r name _ k d < <("${pin[@]}" "$bench" time "$quality" kernels "$inputs" "$theirs")
        read -r _ _ x xd < <("${pin[@]}" "$bench" time "$quality" xnnpack "$inputs" "$theirs")
        lite+=("$l") xnnpack+=("$x") xnnpack_ratios+=("$(calc "$x / $l")")
        [ "$round" -eq 1 ] && xdifference="$xd"
        if [ "$name" = kernels ]; then
            kernels+=("$k") kernel_ratios+=("$(calc "$k / $l")")
            [ "$round" -eq 1 ] && difference="$d"
        fi
    done
    echo "-- $label, $repeat rounds, ms wall per inference (medians)"
    printf '  %-22s %6.3f ms\n' "LiteRT (XNNPACK)" "$(median "${lite[@]}")"
    if [ "${#kernels[@]}" -gt 0 ]; then
        printf '  %-22s %6.3f ms = %5.2f x LiteRT (goal <= 0.9); largest difference from LiteRT %s\n' \
            "ours, own kernels" "$(median "${kernels[@]}")" "$(median "${kernel_ratios[@]}")" "$difference"
    else
        echo "  ours, own kernels      not available on this processor"
    fi
    printf '  %-22s %6.3f ms = %5.2f x LiteRT; largest difference from LiteRT %s\n' \
        "ours, XNNPACK" "$(median "${xnnpack[@]}")" "$(median "${xnnpack_ratios[@]}")" "$xdifference"
done
