#!/usr/bin/env bash
# The README's layout list names every top-level folder of the project and every folder of
# platform/, tests/ and bench/, so that it stays a map of the tree.
# Usage: check_readme_layout.sh <project root>
set -euo pipefail
root="$1"
layout="$(sed -n '/^## Layout/,/^## /p' "$root/README.md")"
missing=()
for dir in "$root"/*/ "$root"/.ci/ "$root"/platform/*/ "$root"/tests/*/ "$root"/bench/*/; do
    name="$(basename "$dir")"
    case "$name" in build | .cache) continue ;; esac
    grep -qF "$name/" <<<"$layout" || grep -qF "${name}" <<<"$layout" || missing+=("${dir#"$root"/}")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "the README's Layout does not name: ${missing[*]}"
    exit 1
fi
echo "the README's Layout names every folder"
