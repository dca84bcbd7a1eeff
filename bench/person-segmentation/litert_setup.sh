#!/usr/bin/env bash
# The peer runtime for the network benchmark: LiteRT (PyPI's ai-edge-litert, with its
# XNNPACK delegate) in a virtual environment of the benchmark's own, made once under
# ${XDG_CACHE_HOME:-~/.cache}/tessaloop/ (or $BENCH_LITERT_VENV). Prints the venv's python.
set -euo pipefail
venv="${BENCH_LITERT_VENV:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaloop/litert-venv}"
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import ai_edge_litert, numpy' 2>/dev/null; then
    echo "making $venv" >&2
    mkdir -p "$(dirname "$venv")"
    python3 -m venv "$venv"
    "$venv/bin/pip" install --quiet --disable-pip-version-check 'ai-edge-litert==2.4.1' 'numpy<3' >&2
fi
echo "$venv/bin/python"
