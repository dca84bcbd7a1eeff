#!/usr/bin/env bash
# The speech tool: status for a supported and an unsupported language, then the cues of
# each shared LibriVox recording.
set -euo pipefail
tool="$TOOLS_BIN/tessaloop-system-speech"
for locale in en-US zh-CN; do
    echo "\$ tessaloop-system-speech status $locale"
    "$tool" status "$locale"
done
for chunk in "$TOOLS_FIXTURES"/speech/librivox-*.wav; do
    echo "\$ tessaloop-system-speech transcribe $chunk"
    "$tool" transcribe "$chunk" en-US
done
