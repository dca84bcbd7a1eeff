#!/usr/bin/env bash
# Sets up, then builds the release tools alone (no tests) and makes the Debian package:
# build/package/tessaloop-tools_<version>_<arch>.deb. Install it with
#   apt-get install ./build/package/tessaloop-tools_*.deb
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"
cmake --workflow --preset package
ls "$root"/build/package/tessaloop-tools_*.deb
