#!/usr/bin/env bash
# `cmake --install` of the build tree into a temporary prefix: the layout is complete, the
# man pages read, no path of the build tree is left in what was installed, and the tools
# run from the prefix, find their models relative to themselves (also after the prefix is
# moved), and follow the environment variables that point elsewhere.
# Usage: install_tree.sh <build dir> <sample media dir>
set -euo pipefail
build="$1"
fixtures="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
source "$here/check.sh"

tools=(tessaloop-ios-capture tessaloop-camera-analysis tessaloop-system-speech
       velmora-window-resize tessaloop-person-segmentation tessaloop-shortcut-monitor
       tessaloop-info)
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" --strip >"$work/install.log"

for tool in "${tools[@]}"; do
    check "bin/$tool is executable" test -x "$prefix/bin/$tool"
    check "man page of $tool" test -s "$prefix/share/man/man1/$tool.1.gz"
    # The page names the tool and has the sections a host developer looks for.
    zcat "$prefix/share/man/man1/$tool.1.gz" >"$work/$tool.1"
    for section in NAME SYNOPSIS DESCRIPTION DIAGNOSTICS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES \
        NOTES "SEE ALSO"; do
        check "$tool(1) has $section" grep -qxE "\.SH \"?$section\"?" "$work/$tool.1"
    done
    check "$tool(1) formats without warnings" \
        bash -c "! groff -man -Tutf8 -ww -z -t '$work/$tool.1' 2>&1 | grep -q ."
done
check "exactly the six tools and tessaloop-info in bin/" \
    test "$(ls "$prefix/bin" | sort | tr '\n' ' ')" = \
    "$(printf '%s\n' "${tools[@]}" | sort | tr '\n' ' ')"
for model in selfie_segmentation.tflite selfie_segmentation_landscape.tflite; do
    check "models/$model" test -s "$prefix/share/tessaloop/models/$model"
done
for doc in README.md host-integration.md testing.md camera-analysis.md; do
    check "doc/$doc" test -s "$prefix/share/doc/tessaloop-tools/$doc"
done
# In a unity build, the sanitizers' records of what was compiled name the combined source
# files, which lie in the build tree; they are names for reports, never opened.
paths_of_the_build_tree() {
    local tree
    tree="$(cd "$build" && pwd)"
    { grep -rlF -e "$tree" "$prefix" || true; } | while read -r file; do
        strings -a "$file" | grep -F "$tree" | { grep -vE '/Unity/unity_[0-9]+_cxx?\.cxx?$' || true; } |
            sed "s|^|$file: |"
    done
}
left="$(paths_of_the_build_tree)"
[ -z "$left" ] || echo "$left"
check "no path of the build tree in the installed files" test -z "$left"

# The prefix moves as a whole: the tools look beside themselves, not where they were built.
mv "$prefix" "$work/moved"
prefix="$work/moved"
make_clip "$work/clip.mp4"
segmentation_header='{"durationMs":1000,"fps":30,"height":288,"quality":"balanced","width":512}'
expect_prefix "segmentation finds its models in the moved prefix" 0 "$segmentation_header"$'\n' \
    "$prefix/bin/tessaloop-person-segmentation" "$work/clip.mp4" --max-fps 1
expect_prefix "camera analysis runs from the moved prefix" 0 '{"' \
    "$prefix/bin/tessaloop-camera-analysis" "$work/clip.mp4"
expect_prefix "tessaloop-info reports from the moved prefix" 0 '{"build":{' \
    "$prefix/bin/tessaloop-info" --no-verify
check "  and names the models beside it" \
    python3 -c 'import json, sys; sys.exit(not any(m["path"] == sys.argv[2] for m in json.load(open(sys.argv[1]))["models"]))' \
    "$work/stdout" "$prefix/share/tessaloop/models"

# The environment points elsewhere.
mkdir "$work/no-models"
expect_run "TESSALOOP_SEGMENTATION_MODELS names the models folder" 4 "" \
    env TESSALOOP_SEGMENTATION_MODELS="$work/no-models" \
    "$prefix/bin/tessaloop-person-segmentation" "$work/clip.mp4" --max-fps 1
expect_stderr "  and the missing model is named" \
    "SEGMENTATION model unavailable: $work/no-models/selfie_segmentation_landscape.tflite: No such file or directory"$'\n'
mv "$prefix/share/tessaloop/models" "$work/elsewhere"
expect_prefix "TESSALOOP_SEGMENTATION_MODELS finds moved models" 0 "$segmentation_header"$'\n' \
    env TESSALOOP_SEGMENTATION_MODELS="$work/elsewhere" \
    "$prefix/bin/tessaloop-person-segmentation" "$work/clip.mp4" --max-fps 1
expect_run "TESSALOOP_LANDMARK_MODEL names the landmark model" 5 "" \
    env TESSALOOP_LANDMARK_MODEL="$work/no-models/landmarks.dat" \
    "$prefix/bin/tessaloop-camera-analysis" "$work/clip.mp4"
expect_stderr "  and the missing model is named" \
    "Face model unavailable: $work/no-models/landmarks.dat: No such file or directory"$'\n'
# A landmark model shipped in the prefix is preferred to the system's.
mkdir -p "$prefix/share/tessaloop/models"
echo "not a model" >"$prefix/share/tessaloop/models/shape_predictor_68_face_landmarks.dat"
expect_run "a landmark model in the prefix comes before the system's" 5 "" \
    "$prefix/bin/tessaloop-camera-analysis" "$work/clip.mp4"
finish
