#!/usr/bin/env bash
# The Debian package that deb_package.sh made, installed with apt-get, each installed tool
# run once from /usr/bin, then purged, leaving none of its files behind and no package
# installed that was not installed before.
# It changes the machine, so it runs only as root and skips (status 77) otherwise, and when
# the package is already installed (that copy is not ours to replace or remove).
# Usage: deb_round_trip.sh <folder holding the .deb> <sample media dir>
set -euo pipefail
made="$1"
fixtures="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
package=tessaloop-tools
source "$here/check.sh"

[ "$(id -u)" -eq 0 ] || skip "installing a Debian package needs root (CI runs the suite as root)"
command -v apt-get >/dev/null && command -v dpkg-query >/dev/null || skip "no apt-get or dpkg here"
# One round trip at a time on this machine, whichever checkout runs it.
exec 9>/var/lock/tessaloop-tools-package-test.lock
flock 9
if [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)" != "" ] &&
    [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package")" != "un " ]; then
    skip "$package is already installed (or half-removed) here; it is left as it is"
fi

work="$(mktemp -d)"
installed=0
cleanup() {
    if [ "$installed" -eq 1 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -o DPkg::Lock::Timeout=600 "$package" \
            >>"$work/apt.log" 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -y -o DPkg::Lock::Timeout=600 "$@" >>"$work/apt.log" 2>&1 ||
        { tail -30 "$work/apt.log"; return 1; }
}

debs=("$made"/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || skip "no package in $made (packaging.deb_package makes it)"
deb="${debs[0]}"
echo "package: $(basename "$deb")"

# Install it the way a user would.
dpkg-query -W -f='${Package}\n' | sort >"$work/before"
apt_get install --no-install-recommends "$deb"
installed=1
dpkg -L "$package" | sort >"$work/files"
tools=(tessaloop-ios-capture tessaloop-camera-analysis tessaloop-system-speech
       velmora-window-resize tessaloop-person-segmentation tessaloop-shortcut-monitor
       tessaloop-info)
for tool in "${tools[@]}"; do
    check "/usr/bin/$tool" grep -qx "/usr/bin/$tool" "$work/files"
    check "man $tool finds its page" test "$(man -w "$tool" 2>/dev/null)" = \
        "/usr/share/man/man1/$tool.1.gz"
done

# Each installed tool once, from a neutral folder, with no help from the environment.
cd "$work"
make_clip "$work/clip.mp4"
# An empty model hub cache: the speech tool must use the model the package ships.
mkdir -p "$work/empty-hub-cache"
env_clean=(env -u DISPLAY -u TESSALOOP_VIRTUAL_DEVICES -u TESSALOOP_SEGMENTATION_MODELS
           -u TESSALOOP_LANDMARK_MODEL -u TESSALOOP_SPEECH_MODEL
           HF_HUB_CACHE="$work/empty-hub-cache")
check "ships the default speech model" \
    grep -qx /usr/share/tessaloop/models/whisper-base/model.safetensors "$work/files"
expect_run "ios-capture list" 0 '{"cameraAccess":"authorized","devices":[]}'$'\n' \
    "${env_clean[@]}" /usr/bin/tessaloop-ios-capture list --wait 0
expect_run "system-speech status" 0 \
    '{"authorization":"authorized","available":true,"locale":"en-US","onDevice":true,"supported":true}'$'\n' \
    "${env_clean[@]}" /usr/bin/tessaloop-system-speech status en-US
if [ -f "$fixtures/speech/librivox-0880.wav" ]; then
    expect_prefix "system-speech transcribe" 0 '{"cues":[{"endMs":' \
        "${env_clean[@]}" /usr/bin/tessaloop-system-speech transcribe "$fixtures/speech/librivox-0880.wav" en-US
    check "system-speech heard the sentence" \
        grep -qF '"text":"He was not an ill-disposed young man."' "$work/stdout"
else
    echo "skip system-speech transcribe: no sample media in $fixtures"
fi
expect_run "window-resize without a display" 0 '{"reason":"permission","success":false}' \
    "${env_clean[@]}" /usr/bin/velmora-window-resize --check-permission
expect_run "shortcut-monitor self-test" 0 $'K -> K\nReturn -> Return\nsecureInput=false\nSELFTEST ok\n' \
    "${env_clean[@]}" /usr/bin/tessaloop-shortcut-monitor --self-test
expect_prefix "camera-analysis" 0 '{"' \
    "${env_clean[@]}" /usr/bin/tessaloop-camera-analysis "$work/clip.mp4"
expect_prefix "tessaloop-info" 0 '{"build":{' "${env_clean[@]}" /usr/bin/tessaloop-info --no-verify
check "  and names the shipped speech model" \
    python3 -c 'import json, sys; sys.exit(not any(m["path"] == sys.argv[2] for m in json.load(open(sys.argv[1]))["models"]))' \
    "$work/stdout" /usr/share/tessaloop/models/whisper-base
expect_prefix "person-segmentation" 0 \
    '{"durationMs":1000,"fps":30,"height":288,"quality":"balanced","width":512}'$'\n' \
    "${env_clean[@]}" /usr/bin/tessaloop-person-segmentation "$work/clip.mp4" --max-fps 1

# Remove it again: nothing of it stays, and nothing else changed.
apt_get purge "$package"
installed=0
left=()
while read -r path; do
    if [ -e "$path" ] && [ ! -d "$path" ]; then
        left+=("$path")
    fi
done <"$work/files"
check "every file of the package is gone (left: ${left[*]:-none})" test "${#left[@]}" -eq 0
for dir in /usr/share/tessaloop /usr/share/doc/$package; do
    check "$dir is gone" test ! -e "$dir"
done
dpkg-query -W -f='${Package}\n' | sort >"$work/after"
check "the installed packages are those of before" cmp -s "$work/before" "$work/after"
finish
