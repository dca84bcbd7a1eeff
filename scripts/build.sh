#!/usr/bin/env bash
# Configures and builds one preset: release (default), sanitize or tsan; with target names
# after it, only those (for example `build.sh release tools`: the six tools, no tests).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-release}"
shift || true
targets=()
if [ "$#" -gt 0 ]; then
    targets=(--target "$@")
fi
cd "$root"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
