#!/bin/sh
# Packs a configured and built tree as the add-on's tarball.
#
#   scripts/pack.sh BUILD_DIR TARBALL
#
# The supervisor's root (KOX_ROOT) and the boot script's programs directory
# are compiled in, so the tarball is laid out for that root: it holds the
# root directory under its own name (kox/... for /kox) and is unpacked in
# the root's parent directory (tar -C / -xzf TARBALL on the box). It holds
# the stripped programs, the boot script and the manual pages, owned by
# root. The staged tree stays in BUILD_DIR/stage.
set -eu

[ $# = 2 ] || { echo "usage: $0 BUILD_DIR TARBALL" >&2; exit 2; }
build=$1 tarball=$2
cache=$build/CMakeCache.txt
[ -r "$cache" ] || { echo "$0: $build is not a configured build directory" >&2; exit 1; }

setting() {  # setting NAME: its value in the build's CMake cache
    sed -n "s/^$1:[A-Z]*=//p" "$cache"
}
cmake=$(setting CMAKE_COMMAND)
root=$(setting KOX_ROOT)
prefix=$(setting CMAKE_INSTALL_PREFIX)

case $root in
    /*/|/) echo "$0: KOX_ROOT \"$root\" must be an absolute directory other than /, without a trailing /" >&2; exit 1 ;;
    /*) ;;
    *) echo "$0: KOX_ROOT \"$root\" is not absolute" >&2; exit 1 ;;
esac
# The boot script names the programs by the configured prefix; installed
# anywhere else, the unpacked boot script would not find them.
[ "$prefix" = "$root" ] || {
    echo "$0: the install prefix $prefix is not the root $root; the boot script would not find the programs" >&2
    exit 1
}

stage=$build/stage
rm -rf "$stage"
DESTDIR="$stage" "$cmake" --install "$build" --prefix "$root" --strip >/dev/null
parent=${root%/*}
tar -C "$stage$parent" --owner=0 --group=0 -czf "$tarball" "${root##*/}"
