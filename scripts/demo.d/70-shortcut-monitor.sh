#!/usr/bin/env bash
# The shortcut monitor: its self-test, its permission answers, then a short run on a
# private X server with a few injected key presses (shortcuts and plain typing) and a
# keyboard layout change.
set -euo pipefail
bin="$TOOLS_BIN/tessaloop-shortcut-monitor"

echo "\$ tessaloop-shortcut-monitor --self-test"
"$bin" --self-test
echo "\$ tessaloop-shortcut-monitor   (no display)"
env -u DISPLAY "$bin"

work="$(mktemp -d)"
server=""
monitor=""
cleanup() {
    [ -n "$monitor" ] && kill "$monitor" 2>/dev/null || true
    [ -n "$server" ] && kill "$server" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
server=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
echo "\$ tessaloop-shortcut-monitor --check-permission   (on Xvfb $DISPLAY)"
"$bin" --check-permission

mkfifo "$work/in"
"$bin" <"$work/in" >"$work/out" &
monitor=$!
exec 4>"$work/in"
for _ in $(seq 100); do grep -q READY "$work/out" 2>/dev/null && break; sleep 0.05; done

echo "typing: ctrl+shift+k, super+shift+k, k, shift+k, alt+k, Escape, shift+Escape, F5, ctrl+slash"
xdotool key ctrl+shift+k super+shift+k k shift+k alt+k Escape shift+Escape F5 ctrl+slash
echo "setxkbmap de; typing ctrl+z (the key in the US \"Y\" position)"
sleep 0.2
setxkbmap de
sleep 0.2
xdotool key ctrl+z
sleep 0.3
echo "sending \"stop\""
echo "  stop" >&4
wait "$monitor" && status=0 || status=$?
monitor=""
echo "\$ tessaloop-shortcut-monitor   (its output; exit status $status)"
cat "$work/out"
