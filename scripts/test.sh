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
    # End-to-end tests drive real media, X servers and speech under whatever load the
    # machine has; a test that fails is run once more before it counts as failed.
    ctest --preset "$preset" -j "$jobs" --timeout 600 --repeat until-pass:2
done
echo "== fuzzing"
bash "$root/scripts/fuzz.sh"
