#!/usr/bin/env bash
# Fetches the speech recogniser's Whisper models from the Hugging Face model hub into
# the hub's own download cache (~/.cache/huggingface/hub, or where HF_HOME / HF_HUB_CACHE
# say), with the hub's standard client, `hf download` from PyPI's huggingface_hub, kept
# in a virtual environment of its own. The tool finds the default model there.
# openai/whisper-base is the default for users, openai/whisper-small the default for
# Chinese; the tests also use openai/whisper-tiny (1.4 GB for the three).
# With TESSALOOP_SPEECH_LARGE_MODELS=1 it also fetches the large models that the
# benchmark and a few tests use when present: openai/whisper-large-v3-turbo (1.6 GB) and
# openai/whisper-medium (3.1 GB); without it they are left out, to keep every set-up
# (and CI run) from downloading 4.7 GB more.
# Safe to run again: a model already in the cache is not fetched twice.
set -euo pipefail
models=(openai/whisper-base openai/whisper-small openai/whisper-tiny)
if [ "${TESSALOOP_SPEECH_LARGE_MODELS:-0}" = 1 ]; then
    models+=(openai/whisper-large-v3-turbo openai/whisper-medium)
fi
files=(config.json generation_config.json preprocessor_config.json vocab.json added_tokens.json
       model.safetensors)
client_home="${TESSALOOP_TOOL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaloop}/hf-client"
hub_cache="${HF_HUB_CACHE:-${HF_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/huggingface}/hub}"

# Whether the cache holds every file of a model at the revision its main reference names.
have_model() {
    local folder="$hub_cache/models--${1/\//--}"
    [ -s "$folder/refs/main" ] || return 1
    local snapshot="$folder/snapshots/$(cat "$folder/refs/main")"
    for f in "${files[@]}"; do
        [ -s "$snapshot/$f" ] || return 1
    done
}

missing=()
for m in "${models[@]}"; do
    have_model "$m" || missing+=("$m")
done
if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

if [ ! -x "$client_home/bin/hf" ]; then
    echo "speech-models: installing the model hub's client (huggingface_hub)" >&2
    rm -rf "$client_home"
    python3 -m venv "$client_home"
    "$client_home/bin/pip" install --quiet huggingface_hub
fi
for m in "${missing[@]}"; do
    echo "speech-models: fetching $m" >&2
    "$client_home/bin/hf" download "$m" "${files[@]}" >/dev/null
    have_model "$m" || { echo "speech-models: $m is incomplete after download" >&2; exit 1; }
done
