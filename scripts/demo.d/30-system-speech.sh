#!/usr/bin/env bash
# The speech tool with the models it finds (whisper-base by default, whisper-small for
# Chinese): status for English, Chinese and a
# language no model knows, the cues of each shared LibriVox recording, and a Mandarin
# sentence spoken by espeak-ng, in simplified and in traditional characters. Each run's
# document is printed as the host reads it, then its cues as lines: id, times, text.
set -euo pipefail
tool="$TOOLS_BIN/tessaloop-system-speech"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

show_cues() {
    python3 -c '
import json, sys
for cue in json.load(sys.stdin)["cues"]:
    words = " ".join("%s@%d-%d" % (w["text"], w["startMs"], w["endMs"]) for w in cue["words"])
    print("  %-9s %6d-%-6d %s" % (cue["id"], cue["startMs"], cue["endMs"], cue["text"]))
    print("            words: %s" % words)
'
}

transcribe() {
    echo "\$ tessaloop-system-speech transcribe $1 $2"
    local status=0
    "$tool" transcribe "$1" "$2" >"$work/cues.json" || status=$?
    echo "exit status: $status"
    cat "$work/cues.json"
    show_cues <"$work/cues.json"
}

for locale in en-US zh-CN xx-YY; do
    echo "\$ tessaloop-system-speech status $locale"
    "$tool" status "$locale"
done
for chunk in "$TOOLS_FIXTURES"/speech/librivox-*.wav; do
    transcribe "$chunk" en-US
done
# 我们明天早上八点在火车站见面 ("we meet at the railway station at eight tomorrow morning"),
# from pinyin with tone numbers.
espeak-ng -v cmn-latn-pinyin -w "$work/zh.wav" \
    "wo3 men2 ming2 tian1 zao3 shang4 ba1 dian3, zai4 huo3 che1 zhan4 jian4 mian4."
echo "spoken: 我们明天早上八点在火车站见面"
transcribe "$work/zh.wav" zh-CN
transcribe "$work/zh.wav" zh-TW
