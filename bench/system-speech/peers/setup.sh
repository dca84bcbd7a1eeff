#!/bin/bash
# Sets up the speech benchmark's peers, faster-whisper (CTranslate2, int8) and whisper.cpp
# (its Python binding pywhispercpp, 16-bit weights), in a virtual environment of their own,
# from PyPI, and converts the Whisper models of the model hub's download cache for them
# (tiny, base, small, each where the cache holds it) with convert_faster_whisper.py and
# convert_whisper_cpp.py. Run again, it only adds what is missing.
#
#   bench/system-speech/peers/setup.sh
#
# The environment: $TESSALOOP_SPEECH_PEERS, else ~/.cache/tessaloop/speech-bench-peers
# (under $XDG_CACHE_HOME when set); bench_system_speech finds it there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache_home=${XDG_CACHE_HOME:-$HOME/.cache}
venv=${TESSALOOP_SPEECH_PEERS:-$cache_home/tessaloop/speech-bench-peers}
hub=${HF_HUB_CACHE:-${HF_HOME:+$HF_HOME/hub}}
hub=${hub:-$cache_home/huggingface/hub}

[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/pip" install --quiet --disable-pip-version-check \
    faster-whisper==1.2.1 pywhispercpp==1.5.1 numpy
mkdir -p "$venv/models"
# faster-whisper reads the tokenizer from its model folder.
tokenizer=$("$venv/bin/python" -c \
    'import huggingface_hub; print(huggingface_hub.hf_hub_download("openai/whisper-tiny", "tokenizer.json"))')
for size in tiny base small; do
    root=$hub/models--openai--whisper-$size
    if [ ! -f "$root/refs/main" ] || [ ! -d "$root/snapshots/$(cat "$root/refs/main")" ]; then
        echo "openai/whisper-$size is not in the model hub's cache: skipped"
        continue
    fi
    snapshot=$root/snapshots/$(cat "$root/refs/main")
    ct2=$venv/models/ct2-int8-$size
    if [ ! -f "$ct2/model.bin" ]; then
        (cd "$here" && "$venv/bin/python" convert_faster_whisper.py "$snapshot" "$ct2")
        cp "$tokenizer" "$ct2/tokenizer.json"
    fi
    ggml=$venv/models/ggml-f16-$size.bin
    [ -f "$ggml" ] || (cd "$here" && "$venv/bin/python" convert_whisper_cpp.py "$snapshot" "$ggml")
    echo "openai/whisper-$size: $ct2, $ggml"
done
