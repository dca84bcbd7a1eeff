# Helpers shared by the packaging tests (sourced).
export LC_ALL=C

failures=0

# skip WHY: ends the test as skipped (CTest's SKIP_RETURN_CODE 77).
skip() {
    echo "SKIPPED: $*"
    exit 77
}

# expect_run NAME EXPECTED_STATUS EXPECTED_STDOUT COMMAND...: runs COMMAND, compares its
# exit status and its whole standard output byte for byte.
expect_run() {
    local name="$1" want_status="$2" want_out="$3"
    shift 3
    local out status=0
    out="$("$@" 2>"$work/stderr" && printf x || { s=$?; printf x; exit "$s"; })" || status=$?
    out="${out%x}"
    if [ "$status" -ne "$want_status" ] || [ "$out" != "$want_out" ]; then
        echo "FAIL $name: status $status (wanted $want_status)"
        echo "  stdout: $(printf %q "$out")"
        echo "  wanted: $(printf %q "$want_out")"
        echo "  stderr: $(head -c 600 "$work/stderr")"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

# expect_prefix NAME EXPECTED_STATUS PREFIX COMMAND...: as expect_run, for output (binary
# or long) that begins with PREFIX.
expect_prefix() {
    local name="$1" want_status="$2" prefix="$3"
    shift 3
    local status=0
    "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
    if [ "$status" -ne "$want_status" ] ||
        ! printf %s "$prefix" | cmp -s -n "${#prefix}" - "$work/stdout"; then
        echo "FAIL $name: status $status (wanted $want_status)"
        echo "  stdout begins: $(head -c 300 "$work/stdout" | tr -c '[:print:]' '.')"
        echo "  wanted prefix: $prefix"
        echo "  stderr: $(tail -c 600 "$work/stderr")"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

# expect_stderr NAME EXPECTED: the standard error of the last expect_run.
expect_stderr() {
    local got
    got="$(cat "$work/stderr"; printf x)"
    got="${got%x}"
    if [ "$got" != "$2" ]; then
        echo "FAIL $1: stderr $(printf %q "$got"), wanted $(printf %q "$2")"
        failures=$((failures + 1))
    else
        echo "ok   $1"
    fi
}

check() {
    local name="$1"
    shift
    if "$@"; then
        echo "ok   $name"
    else
        echo "FAIL $name"
        failures=$((failures + 1))
    fi
}

# A 1 s 640x360 30 fps clip: the portrait from the sample media when it is there, else a
# test pattern (no face).
make_clip() {
    local source=(-f lavfi -i "testsrc=size=640x360:rate=30:duration=1")
    if [ -f "$fixtures/faces/portrait.jpg" ]; then
        source=(-loop 1 -i "$fixtures/faces/portrait.jpg" -t 1 -r 30)
    fi
    ffmpeg -nostdin -v error -y "${source[@]}" -vf "scale=-2:360,pad=640:360:(ow-iw)/2:0" \
        -c:v libx264 -pix_fmt yuv420p "$1"
}

finish() {
    if [ "$failures" -gt 0 ]; then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all checks passed"
}
