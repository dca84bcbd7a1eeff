#!/usr/bin/env bash
# Sets up, then builds and runs the whole test suite in release mode and under
# AddressSanitizer + UndefinedBehaviorSanitizer, then runs the fuzz targets briefly.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
jobs="$(nproc)"
for preset in release sanitize; do
    echo "== $preset build"
    bash scripts/build.sh "$preset"
    echo "== $preset tests"
    # One run: each test declares its cost and timeout (docs/testing.md), and a test
    # that fails now and then is a defect, not something to re-run.
    ctest --preset "$preset" -j "$jobs"
done
echo "== fuzzing"
bash "$root/scripts/fuzz.sh"
