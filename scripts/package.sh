#!/bin/sh
# package.sh [--from TREE]: builds the Debian packages into build-deb/.
#   without --from: dpkg-buildpackage -us -uc -b from the source (its own
#                   build in build-deb/tree);
#   --from TREE:    packages TREE, a tree scripts/build.sh already built (the
#                   test suite's); only the install prefix changes for that,
#                   and TREE is given its own prefix back afterwards.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
tree=""
case "${1:-}" in
    "") ;;
    --from) [ $# -eq 2 ] && [ -f "$2/CMakeCache.txt" ] || { echo "usage: package.sh [--from TREE] (TREE: a configured build tree)" >&2; exit 2; }
            tree=$(cd "$2" && pwd) ;;
    *) echo "usage: package.sh [--from TREE]" >&2; exit 2 ;;
esac
"$root/scripts/ensure-packages.sh"
jobs=${CANTOR_JOBS:-$(nproc 2>/dev/null || echo 2)}
out="$root/build-deb"
mkdir -p "$out"
cd "$root"
version=$(dpkg-parsechangelog -S Version)
# dpkg-buildpackage writes next to the source folder; the results move to $out.
results() { ls -d ../cantor*_"${version}"_*.deb ../cantor_"${version}"_*.buildinfo ../cantor_"${version}"_*.changes 2>/dev/null || true; }
for old in $(results); do rm -f "$old"; done
rm -f "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes

export DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}"
if [ -z "$tree" ]; then
    dpkg-buildpackage -us -uc -b
else
    prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$tree/CMakeCache.txt")
    libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$tree/CMakeCache.txt")
    export CANTOR_BUILD_TREE="$tree"
    # -nc leaves the tree alone; what an earlier run staged goes first.
    debian/rules clean >/dev/null
    status=0
    dpkg-buildpackage -us -uc -b -nc || status=$?
    cmake -S "$root" -B "$tree" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR="$libdir" >/dev/null
    cmake --build "$tree" -j "$jobs" >/dev/null
    debian/rules clean >/dev/null
    [ "$status" -eq 0 ] || exit "$status"
fi
for made in $(results); do mv "$made" "$out/"; done
echo "== packages in $out:"
ls "$out"/*.deb
