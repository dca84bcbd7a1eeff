#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the project's own sources (the tools,
# common/, platform/, engines/; not tests/ or bench/), each file compiled on its own (so a
# file that compiles only beside another in a unity build fails here), with the compilation
# database of a release tree configured, not built, in build/tidy without the unity build.
# Fails on any finding.
# Usage: tidy.sh [file...]   (default: every source file)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Configured on every run (a second configure takes a moment), so that files added since
# are in the database.
cmake --preset release -B build/tidy -DCMAKE_UNITY_BUILD=OFF >/dev/null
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
    xargs -0 -n 4 -P "$(nproc)" clang-tidy -p build/tidy --quiet \
        --extra-arg=-Wno-unknown-warning-option
echo "tidy: ${#files[@]} files without findings"
