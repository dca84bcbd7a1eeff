#!/usr/bin/env bash
# Sets up, builds the six release tools and what they run with (the target "tools": no
# tests, no benchmarks) and demonstrates each of them on the sample media.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" release tools
export TOOLS_BIN="$root/build/release/bin"
export TOOLS_ROOT="$root"
export TOOLS_FIXTURES="$(cd "$root/../shared/fixtures" 2>/dev/null && pwd || echo "$root/../shared/fixtures")"
status=0
for step in "$root"/scripts/demo.d/*.sh; do
    [ -e "$step" ] || continue
    echo "== $(basename "$step" .sh)"
    if [ ! -d "$TOOLS_FIXTURES" ] && grep -q TOOLS_FIXTURES "$step"; then
        echo "skipped: it needs the shared sample media, which is not in $TOOLS_FIXTURES"
        continue
    fi
    bash "$step" || { echo "demo step $(basename "$step") failed" >&2; status=1; }
done
exit "$status"
