#!/usr/bin/env bash
# The Debian package made from the build tree with cpack, and what can be checked without
# installing it: its name, its dependencies (dpkg-shlibdeps' and the data packages, every
# one listed in scripts/packages/run.txt), its documents, and Debian's package checker.
# Leaves it as the one .deb in <out dir> for deb_round_trip.sh.
# Usage: deb_package.sh <build dir> <out dir>
set -euo pipefail
build="$1"
out="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
package=tessaloop-tools
source "$here/check.sh"
command -v dpkg-deb >/dev/null && command -v lintian >/dev/null || skip "no dpkg-deb or lintian here"
rm -rf "$out"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Build the package.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
debs=("$work"/out/*.deb)
check "cpack made one package" test "${#debs[@]}" -eq 1
deb="${debs[0]}"
echo "package: $(basename "$deb")"
echo "depends: $(dpkg-deb -f "$deb" Depends)"
check "named <package>_<version>_<arch>.deb" \
    test "$(basename "$deb")" = "${package}_$(dpkg-deb -f "$deb" Version)_$(dpkg --print-architecture).deb"
for data in libdlib-data xkb-data libopenblas0; do
    check "depends on $data" bash -c "dpkg-deb -f '$deb' Depends | tr ',' '\n' | grep -qx ' *$data'"
done
for doc in copyright changelog.gz; do
    check "ships /usr/share/doc/$package/$doc" \
        bash -c "dpkg-deb -c '$deb' | grep -q ' \./usr/share/doc/$package/$doc\$'"
done
# Debian's package checker finds no error (it warns when run as root; that is no tag).
lintian_status=0
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
[ "$lintian_status" -eq 0 ] || cat "$work/lintian.log"
check "lintian finds no error" test "$lintian_status" -eq 0
check "run-time libraries from dpkg-shlibdeps" \
    bash -c "dpkg-deb -f '$deb' Depends | grep -q 'libc6 (>= '"
# The README's list of run-time packages names every dependency (libc6 and the compiler's
# own run-time libraries come with every Debian system).
listed="$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/../../scripts/packages/run.txt" | grep -v '^$')"
unlisted=()
for dependency in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/[|(].*//' -e 's/ //g'); do
    case "$dependency" in libc6 | libgcc-s1 | libstdc++6) continue ;; esac
    grep -qx "$dependency" <<<"$listed" || unlisted+=("$dependency")
done
check "scripts/packages/run.txt lists every dependency (missing: ${unlisted[*]:-none})" \
    test "${#unlisted[@]}" -eq 0

mv "$deb" "$out/"
finish
