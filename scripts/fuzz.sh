#!/usr/bin/env bash
# Builds each libFuzzer target in tests/fuzz/ with clang and runs it for a fixed
# number of executions (FUZZ_RUNS, default 200000).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build/fuzz"
mkdir -p "$out"
runs="${FUZZ_RUNS:-200000}"
for target in "$root"/tests/fuzz/*_fuzz.cpp; do
    name="$(basename "$target" .cpp)"
    clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I"$root" "$target" "$root"/common/json_*.cpp "$root"/common/utf8.cpp -o "$out/$name"
    mkdir -p "$out/$name.corpus"
    "$out/$name" -runs="$runs" -max_len=4096 -seed=1 -artifact_prefix="$out/" "$out/$name.corpus" 2>"$out/$name.log" \
        || { tail -50 "$out/$name.log"; exit 1; }
    echo "$name: $(grep -E '^Done' "$out/$name.log" || tail -1 "$out/$name.log")"
done
