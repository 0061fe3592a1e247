#!/bin/sh
# usage: boot_test.sh CMAKE CXX SOURCE_DIR WORK_DIR
#
# Builds the add-on with its root in WORK_DIR/box/kox (the root is compiled
# into kx.master and the boot script), packs it with scripts/pack.sh as the
# box's tarball, unpacks that into the empty WORK_DIR/box as a box unpacks
# it at /, and drives the unpacked boot script: start brings up the
# supervisor detached and the services of the boot list, status reports it,
# a second start starts nothing, stop ends the services and then the
# supervisor.
set -u
cmake=$1 cxx=$2 src=$3 work=$4
box=$work/box
root=$box/kox
tarball=$work/kox.tar.gz
init=$root/etc/init.d/kox
pidfile=$root/var/run/kx.master.pid
status_file=$root/var/run/kx.status

cleanup() {
    # Whatever a failed run left behind: the supervisor and its services.
    if [ -r "$status_file" ]; then
        while IFS=: read -r name pid rest; do
            [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
        done < "$status_file"
    fi
    [ -r "$pidfile" ] && kill -9 "$(cat "$pidfile")" 2>/dev/null
}
fail() {
    echo "FAIL: $*"
    if [ -f "$root/var/log/kx.master.log" ]; then
        echo "--- kx.master.log"; cat "$root/var/log/kx.master.log"
    fi
    cleanup
    exit 1
}
# Polls a condition for up to 20 seconds.
within() {
    n=0
    until eval "$1"; do
        n=$((n + 1))
        [ $n -le 200 ] || return 1
        sleep 0.1
    done
}
field() {  # field NAME N: field N of NAME's line in the status file
    awk -F: -v n="$1" -v f="$2" '$1 == n { print $f }' "$status_file" 2>/dev/null
}

cleanup
rm -rf "$box" "$tarball"
"$cmake" -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
    -DKOX_ROOT="$root" -DCMAKE_INSTALL_PREFIX="$root" -DKOX_TESTS=OFF -DKOX_SANITIZE=OFF >/dev/null || fail "configure"
"$cmake" --build "$work/build" -j2 >/dev/null || fail "build"
sh "$src/scripts/pack.sh" "$work/build" "$tarball" || fail "pack"
# Nothing but the root directory itself, as kox/... in the box's tarball.
outside=$(tar -tzf "$tarball" | grep -v '^kox/') && fail "the tarball holds more than kox/: $outside"
mkdir "$box" && tar -C "$box" -xzf "$tarball" || fail "unpack"

[ -x "$init" ] || fail "no boot script at $init"
for prog in kx.master kx knobtool wolwait skipto idler; do
    [ -x "$root/bin/$prog" ] || fail "$prog not installed in $root/bin"
done
for page in "$src"/man/*.[1-8]; do
    [ -e "$page" ] || continue
    name=${page##*/}
    [ -f "$root/share/man/man${name##*.}/$name" ] || fail "manual page $name not installed"
done

for s in a b c; do
    mkdir -p "$root/run.d/$s"
    printf '#!/bin/sh\nexec %s\n' "$root/bin/idler" > "$root/run.d/$s/run"
    chmod +x "$root/run.d/$s/run"
done
# "missing" has no directory: start reports it and fails, the others come up.
printf '# started at boot\n\na\nmissing\n  b\n' > "$root/etc/boot.services"

"$init" status >/dev/null; [ $? = 3 ] || fail "status before start is not 3"
out=$("$init" start 2>&1) && fail "start with a missing boot service succeeded: $out"
case $out in *missing*) ;; *) fail "start did not name the missing service: $out" ;; esac
"$init" status >/dev/null || fail "status after start is not 0"
master=$(cat "$pidfile")
grep -q kx.master "/proc/$master/cmdline" || fail "pid file names no kx.master"

within '[ -n "$(field a 2)" ] && [ -n "$(field b 2)" ]' || fail "boot services not started: $(cat "$status_file")"
[ -z "$(field c 1)" ] || fail "c is not in the boot list but was started"
for s in a b; do
    [ "$(field $s 6)" = manual ] || fail "$s not started by hand"
    kill -0 "$(field $s 2)" 2>/dev/null || fail "$s is not running"
done
a_pid=$(field a 2) b_pid=$(field b 2)

# Detached: a session of its own, no terminal; its output goes to its log
# (descriptor 0 is the FIFO, which kx.master opens in place of its input).
session=$(awk '{ print $6 }' "/proc/$master/stat")
[ "$session" = "$master" ] || fail "kx.master is not a session leader (session $session)"
for fd in 1 2; do
    [ "$(readlink "/proc/$master/fd/$fd")" = "$root/var/log/kx.master.log" ] ||
        fail "descriptor $fd of kx.master is not its log file"
done
[ "$(stat -c %a "$root/var/run/kx.ctl")" = 600 ] || fail "the FIFO is not mode 600"
[ -f "$root/var/log/kx.master.log" ] || fail "no log file for kx.master"

out=$("$init" start) || fail "second start failed: $out"
case $out in *"already running"*) ;; *) fail "second start did not see the running one: $out" ;; esac
[ "$(cat "$pidfile")" = "$master" ] || fail "second start replaced the supervisor"

out=$("$init" stop) || fail "stop failed: $out"
within '! kill -0 $master 2>/dev/null' || fail "kx.master still runs after stop"
within '! kill -0 $a_pid 2>/dev/null && ! kill -0 $b_pid 2>/dev/null' || fail "services still run after stop"
"$init" status >/dev/null; [ $? = 3 ] || fail "status after stop is not 3"
out=$("$init" stop) || fail "stop of a stopped supervisor failed: $out"
echo "ok: start, status, second start, stop"
