#!/usr/bin/env bash
# Sets up, checks the tree's formatting, builds and runs the release-only tests (speed,
# recognition quality, memory figures, real models' numbers) in the release build and
# every other test under AddressSanitizer + UndefinedBehaviorSanitizer, then the unit and
# threads tests under ThreadSanitizer, and runs the fuzz targets briefly; fails when any
# step failed (docs/testing.md).
#
# The tests leave processor time unused (they wait for child processes, timers, X servers
# and the disk), so the builds run beside the tests before them, at the lowest priority
# (nice 19): the sanitized build beside the release build and tests; the ThreadSanitizer
# build, then its tests (at the normal priority) and the fuzzing (nice 19) beside the
# sanitized tests. A build there takes only what the tests leave. What runs beside goes to a
# log, whose end is shown when a step of it fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
jobs="$(nproc)"
failed=()
mkdir -p build
background_pid=""
background_log=""
background_name=""

# Starts `$1` (a step's name) as `$2...` in the background, logging to a file.
start_beside() {
    background_name="$1"
    shift
    background_log="$root/build/${background_name// /-}.log"
    echo "== [${SECONDS} s] $background_name (beside the tests, log: build/$(basename "$background_log"))"
    # Its own process group (job control on for the moment), so that an early exit of this
    # script ends the whole step; not its own session, which the kernel's autogroup
    # scheduling would give a share of the processors equal to the tests'.
    set -m
    "$@" >"$background_log" 2>&1 &
    background_pid=$!
    set +m
}
end_beside() {
    if [ -n "$background_pid" ] && kill -0 "$background_pid" 2>/dev/null; then
        kill -- "-$background_pid" 2>/dev/null || true
    fi
}
trap end_beside EXIT

# Waits for the background step; returns its status and shows its log's end on failure.
wait_beside() {
    local status=0
    wait "$background_pid" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "== [${SECONDS} s] $background_name failed (status $status); the end of its log:" >&2
        tail -60 "$background_log" >&2
    else
        echo "== [${SECONDS} s] $background_name: done"
    fi
    return "$status"
}

# One ctest run: each test declares its cost and timeout (docs/testing.md), and a test that
# fails now and then is a defect, not something to re-run.
run_tests() {
    echo "== [${SECONDS} s] $1 tests"
    ctest --preset "$1" -j "$jobs" || failed+=("$1 tests")
}

echo "== [${SECONDS} s] format"
bash scripts/check-format.sh || failed+=("format")

start_beside "sanitize build" nice -n 19 bash scripts/build.sh sanitize
echo "== [${SECONDS} s] release build"
bash scripts/build.sh release
run_tests release
sanitize_built=1
wait_beside || { failed+=("sanitize build"); sanitize_built=0; }

# The ThreadSanitizer build (clang, with its thread-safety analysis) makes only the programs
# its test preset runs, the unit tests and those labelled "threads" (the target unit_tests);
# its tests then run at the normal priority, beside the sanitized ones; the fuzz targets
# build with clang as well. Each step that fails is written to `beside_failed`.
beside_failed="$root/build/beside-failed"
: >"$beside_failed"
threads_and_fuzzing() {
    echo "== tsan build"
    if ! nice -n 19 bash scripts/build.sh tsan unit_tests; then
        echo "tsan build" >>"$beside_failed"
        return 1
    fi
    echo "== tsan tests"
    ctest --preset tsan -j "$jobs" || echo "tsan tests" >>"$beside_failed"
    echo "== fuzzing"
    nice -n 19 bash scripts/fuzz.sh || echo "fuzzing" >>"$beside_failed"
    [ ! -s "$beside_failed" ]
}
start_beside "tsan build, tsan tests and fuzzing" threads_and_fuzzing
if [ "$sanitize_built" -eq 1 ]; then
    run_tests sanitize
fi
wait_beside || true
grep -E '^(100% tests passed|[0-9]+% tests passed|Total Test time|.*_fuzz: )' "$background_log" || true
while read -r step; do
    failed+=("$step")
done <"$beside_failed"

if [ "${#failed[@]}" -gt 0 ]; then
    echo "== [${SECONDS} s] failed: ${failed[*]}" >&2
    exit 1
fi
echo "== [${SECONDS} s] all passed"
