#!/bin/sh
# usage: check_install.sh CMAKE BUILD_DIR DESTDIR BINDIR EXPECTED PROGRAM...
# EXPECTED: libc.so.6 (the only NEEDED entry), static (no NEEDED entry and no
# program interpreter), or any (sanitized builds link their runtimes).
set -u
cmake=$1 build=$2 dest=$3 bindir=$4 expected=$5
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
    [ "$expected" = any ] && continue
    needed=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    case $expected in
        static)
            if [ -n "$needed" ] || readelf -l "$f" | grep -q INTERP; then
                echo "$prog: needs [$needed] or a loader, expected a static program"; fail=1
            fi ;;
        *)
            if [ "$needed" != "$expected " ]; then
                echo "$prog: needs [$needed], expected only $expected"; fail=1
            fi ;;
    esac
done
[ $fail = 0 ] && echo "ok: $*"
exit $fail
