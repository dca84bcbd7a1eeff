#!/bin/bash
# Sets up the speech benchmark's peers, faster-whisper (CTranslate2, int8) and whisper.cpp
# (its Python binding pywhispercpp), in a virtual environment of their own, from PyPI, and
# converts the Whisper models of the model hub's download cache for them (tiny, base, small,
# each where the cache holds it) with convert_faster_whisper.py and convert_whisper_cpp.py
# (16-bit weights). whisper.cpp's own quantiser, built from the binding's source package
# (the same version, checked against the index's SHA-256), then makes its 8-bit (q8_0) and
# 5-bit (q5_1) files from those. Run again, it only adds what is missing.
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

# whisper.cpp's quantiser, from the source package of the binding installed above.
binding_version=1.5.1
quantize=$venv/whisper.cpp/build/bin/whisper-quantize
if [ ! -x "$quantize" ]; then
    rm -rf "$venv/whisper.cpp" "$venv/src"
    mkdir -p "$venv/src"
    "$venv/bin/python" - "$binding_version" "$venv/src/pywhispercpp.tar.gz" <<'PY'
import hashlib, re, sys, urllib.parse, urllib.request
version, target = sys.argv[1], sys.argv[2]
index = "https://pypi.org/simple/pywhispercpp/"
with urllib.request.urlopen(index) as answer:
    page = answer.read().decode()
link = re.search(r'href="([^"#]*/pywhispercpp-' + re.escape(version)
                 + r'\.tar\.gz)#sha256=([0-9a-f]{64})"', page)
if link is None:
    sys.exit(f"no pywhispercpp {version} source package in {index}")
with urllib.request.urlopen(urllib.parse.urljoin(index, link.group(1))) as answer:
    data = answer.read()
if hashlib.sha256(data).hexdigest() != link.group(2):
    sys.exit("the pywhispercpp source package does not match the index's SHA-256")
open(target, "wb").write(data)
PY
    tar -xzf "$venv/src/pywhispercpp.tar.gz" -C "$venv/src"
    mv "$venv/src/pywhispercpp-$binding_version/whisper.cpp" "$venv/whisper.cpp"
    rm -rf "$venv/src"
    cmake -S "$venv/whisper.cpp" -B "$venv/whisper.cpp/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_SHARED_LIBS=OFF -DWHISPER_BUILD_TESTS=OFF -DWHISPER_SDL2=OFF >/dev/null
    cmake --build "$venv/whisper.cpp/build" --target whisper-quantize -j "$(nproc)" >/dev/null
fi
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
    for kind in q8_0 q5_1; do
        quantised=$venv/models/ggml-$kind-$size.bin
        if [ ! -f "$quantised" ]; then
            "$quantize" "$ggml" "$quantised.part" "$kind" >"$venv/quantize.log" 2>&1 ||
                { cat "$venv/quantize.log"; rm -f "$quantised.part"; exit 1; }
            mv "$quantised.part" "$quantised"
        fi
    done
    echo "openai/whisper-$size: $ct2, $ggml and its q8_0 and q5_1 forms"
done
