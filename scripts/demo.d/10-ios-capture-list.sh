#!/usr/bin/env bash
# Lists the virtual iPhone and iPad of the bundled device file.
set -euo pipefail
export TESSALOOP_VIRTUAL_DEVICES="$TOOLS_ROOT/docs/examples/virtual-devices.json"
echo "\$ tessaloop-ios-capture list --wait 1500"
"$TOOLS_BIN/tessaloop-ios-capture" list --wait 1500
echo "\$ tessaloop-ios-capture   (no command)"
"$TOOLS_BIN/tessaloop-ios-capture" || echo "exit status $?"
