#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the project's own sources (the tools,
# common/, platform/, engines/; not tests/ or bench/), using the release build's
# compilation database (configured first when it is missing). Fails on any finding.
# Usage: tidy.sh [file...]   (default: every source file)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
[ -f build/release/compile_commands.json ] || cmake --preset release >/dev/null
if [ "$#" -gt 0 ]; then
    files=("$@")
else
    # frame_input.cpp picks its vector path with GCC's target_clones on a template, which
    # clang does not compile.
    mapfile -t files < <(git ls-files -- '*.cpp' | grep -vE '^(tests|bench)/' |
        grep -vx 'engines/segmentation/image/frame_input.cpp')
fi
# GCC's warning options mean nothing to clang: not a finding.
printf '%s\0' "${files[@]}" |
    xargs -0 -n 4 -P "$(nproc)" clang-tidy -p build/release --quiet \
        --extra-arg=-Wno-unknown-warning-option
echo "tidy: ${#files[@]} files without findings"
