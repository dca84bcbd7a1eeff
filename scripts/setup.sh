#!/usr/bin/env bash
# Installs every Debian package listed in scripts/packages/*.txt (run.txt: to run the
# tools; build.txt: to build them and their package; test.txt: to test, benchmark and
# demonstrate), then runs the extra set-up steps in scripts/setup.d/ (for example
# fetching model files).
# Safe to run again: apt-get and the steps skip what is already there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi

mapfile -t packages < <(cat "$here"/packages/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}" >&2
    "${sudo_cmd[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
fi

for step in "$here"/setup.d/*.sh; do
    [ -e "$step" ] || continue
    bash "$step"
done
