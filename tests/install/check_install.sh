#!/bin/sh
# usage: check_install.sh CMAKE BUILD_DIR DESTDIR BINDIR SANITIZED PROGRAM...
set -u
cmake=$1 build=$2 dest=$3 bindir=$4 sanitized=$5
shift 5
[ $# -gt 0 ] || { echo "no deliverables registered"; exit 1; }

rm -rf "$dest"
DESTDIR="$dest" "$cmake" --install "$build" --prefix /opt/koxtest >/dev/null || {
    echo "cmake --install failed"; exit 1; }

fail=0
for prog in "$@"; do
    f="$dest/opt/koxtest/$bindir/$prog"
    if [ ! -x "$f" ]; then
        echo "$prog: not installed at $f"; fail=1; continue
    fi
    # Sanitized builds link the sanitizer runtimes on purpose.
    [ "$sanitized" = 1 ] && continue
    needed=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    if [ "$needed" != "libc.so.6 " ]; then
        echo "$prog: needs [$needed], expected only libc.so.6"; fail=1
    fi
done
[ $fail = 0 ] && echo "ok: $*"
exit $fail
