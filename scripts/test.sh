#!/usr/bin/env bash
# Sets up, checks the tree's formatting, builds and runs the release-only tests (speed,
# recognition quality, memory figures, real models' numbers) in the release build and
# every other test under AddressSanitizer + UndefinedBehaviorSanitizer, then the unit and
# threads tests under ThreadSanitizer, then runs the fuzz targets briefly; fails when any
# step failed (docs/testing.md).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
jobs="$(nproc)"
failed=()
echo "== format"
bash scripts/check-format.sh || failed+=("format")
for preset in release sanitize; do
    echo "== $preset build"
    bash scripts/build.sh "$preset"
    echo "== $preset tests"
    # One run: each test declares its cost and timeout (docs/testing.md), and a test
    # that fails now and then is a defect, not something to re-run. Both presets run
    # even when the first has failures, so that one run reports them all.
    ctest --preset "$preset" -j "$jobs" || failed+=("$preset tests")
done
# ThreadSanitizer, built with clang and its thread-safety analysis: the test preset
# takes the unit tests and those labelled "threads" (the pipelines on real clips), so only
# their programs are built (the target unit_tests).
echo "== tsan build"
bash scripts/build.sh tsan unit_tests
echo "== tsan tests"
ctest --preset tsan -j "$jobs" || failed+=("tsan tests")
echo "== fuzzing"
bash "$root/scripts/fuzz.sh" || failed+=("fuzzing")
if [ "${#failed[@]}" -gt 0 ]; then
    echo "== failed: ${failed[*]}" >&2
    exit 1
fi
