#!/usr/bin/env bash
# Builds each libFuzzer target in tests/fuzz/ with clang and runs it for a fixed
# number of executions (FUZZ_RUNS, default 200000; the model reader, whose inputs are
# whole model files, a tenth of that).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build/fuzz"
mkdir -p "$out"
runs="${FUZZ_RUNS:-200000}"
models="$root/build/release/share/tessaloop/models"
for target in "$root"/tests/fuzz/*_fuzz.cpp; do
    name="$(basename "$target" .cpp)"
    target_runs="$runs"
    options=(-max_len=4096)
    case "$name" in
        model_reader_fuzz)
            sources=("$root"/engines/segmentation/model/flatbuffer_view.cpp
                     "$root"/engines/segmentation/model/model_graph.cpp)
            target_runs=$((runs / 10))
            # Whole models as seeds; a run that takes more than 1 GB is a failure.
            options=(-max_len=262144 -rss_limit_mb=1024)
            ;;
        *)
            sources=("$root"/common/json_*.cpp "$root"/common/utf8.cpp)
            ;;
    esac
    clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I"$root" "$target" "${sources[@]}" -o "$out/$name"
    mkdir -p "$out/$name.corpus"
    if [ "$name" = model_reader_fuzz ] && [ -d "$models" ]; then
        cp -n "$models"/*.tflite "$out/$name.corpus/" 2>/dev/null || true
    fi
    "$out/$name" -runs="$target_runs" "${options[@]}" -seed=1 -artifact_prefix="$out/" \
        "$out/$name.corpus" 2>"$out/$name.log" \
        || { tail -50 "$out/$name.log"; exit 1; }
    echo "$name: $(grep -E '^Done' "$out/$name.log" || tail -1 "$out/$name.log")"
done
