#!/usr/bin/env bash
# Window resize: a private X server with openbox, one test window, one resize.
set -euo pipefail
bin="${TOOLS_BIN:?}"
work="$(mktemp -d)"
xvfb_pid=""
wm_pid=""
app_pid=""
cleanup() {
    exec {app_in}>&- 2>/dev/null || true
    for pid in "$app_pid" "$wm_pid" "$xvfb_pid"; do
        if [ -n "$pid" ]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number when it accepts connections.
exec {display_fd}>"$work/display"
Xvfb -displayfd "$display_fd" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec {display_fd}>&-
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
export DISPLAY=":$(head -n1 "$work/display")"
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!

# openbox announces itself on the root window once it manages windows.
for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
done
echo "permission check: $("$bin/velmora-window-resize" --check-permission)"

mkfifo "$work/app_in" "$work/app_out"
"$bin/velmora-test-window" --title "Demo / notes" --size 400x300 --at 60,40 \
    <"$work/app_in" >"$work/app_out" &
app_pid=$!
exec {app_in}>"$work/app_in"
exec {app_out}<"$work/app_out"
read -r -u "$app_out" windows
id="${windows#WINDOWS }"
echo "bounds $id" >&"$app_in"
read -r -u "$app_out" _ x y w h
echo "window $id of process $app_pid at x=$x y=$y width=$w height=$h"

request="{\"windowId\":$id,\"expected\":{\"x\":$x,\"y\":$y,\"width\":$w,\"height\":$h},\"target\":{\"x\":200,\"y\":150,\"width\":640,\"height\":480},\"windowTitle\":\"Demo / notes\"}"
echo "request:  $request"
echo "response: $("$bin/velmora-window-resize" "$request")"
echo "bounds $id" >&"$app_in"
read -r -u "$app_out" _ x y w h
echo "window now at x=$x y=$y width=$w height=$h"
echo "again with the old rectangle: $("$bin/velmora-window-resize" "$request")"
