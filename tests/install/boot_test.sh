#!/bin/sh
# usage: boot_test.sh CMAKE CXX SOURCE_DIR WORK_DIR UNIX_SOCKET [CASE...]
#
# Builds the add-on for a scratch root, packs it with scripts/pack.sh as the
# box's tarball, and for every case unpacks that tarball into an empty
# directory, as a box unpacks it at /, and drives the unpacked boot script;
# the last case runs the command examples of the README and the manual
# pages on such a box (doc_examples.sh).
# Each case runs twice: under dash, and under busybox sh with nothing but
# busybox's applets on PATH (the tools a box has); the second is reported
# as skipped, with the reason, where busybox is not installed.
#
# The scratch root is under /tmp, at a name fixed by WORK_DIR (so the build
# is reused): a case runs the script as another user, who must reach it,
# and the work directory may lie in a clone that others cannot enter.
set -u
cmake=$1 cxx=$2 src=$3 work=$4 unix_socket=$5
shift 5
all_cases="start_status_stop two_starts_at_once stop_during_start boot_list_lines
stop_bound_then_sigkill other_user stale_syslog_socket restart_after_crash
restart_upgrades_in_place start_adopts_after_crash lock_of_a_killed_script
master_log_outlives_its_logger documented_examples"
cases=${*:-$all_cases}

box=/tmp/kox-boot-$(printf %s "$work" | cksum | cut -d' ' -f1)
root=$box/kox
tarball=$work/kox.tar.gz
init=$root/etc/init.d/kox
rundir=$root/var/run
status_file=$rundir/kx.status
lock=$rundir/kox.init.lock
master_log=$root/var/log/kx.master
idle="exec $root/bin/idler"

# --- helpers ---------------------------------------------------------------

# Processes of the box: its programs, whatever runs in its service
# directories, and the stand-in for a syslog daemon.
box_pids() {
    for p in /proc/[0-9]*; do
        exe=$(readlink "$p/exe" 2>/dev/null) || continue
        cwd=$(readlink "$p/cwd" 2>/dev/null)
        case "$exe $cwd" in *"$root/"*|"$unix_socket "*) echo "${p#/proc/}" ;; esac
    done
}
masters() {
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe" 2>/dev/null)" = "$root/bin/kx.master" ] && echo "${p#/proc/}"
    done
}
# Every process of the box stopped, then killed: the loop that keeps the
# supervisor's log reacts to the end of kx.master or of kxlog (it writes
# kx.master.end, starts kxlog again), and must not get the chance while the
# box is being removed. Again while a new one appears (forked meanwhile).
kill_box() {
    n=0
    while pids=$(box_pids); [ -n "$pids" ] && [ $n -lt 20 ]; do
        kill -STOP $pids 2>/dev/null
        kill -9 $pids 2>/dev/null
        n=$((n + 1))
    done
}
# The kxlog that reads the pipe of kx.master's output (the one whose
# standard input is kx.master's standard error).
master_logger() {
    pipe=$(readlink "/proc/$1/fd/2")
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe" 2>/dev/null)" = "$root/bin/kxlog" ] &&
            [ "$(readlink "$p/fd/0" 2>/dev/null)" = "$pipe" ] && echo "${p#/proc/}"
    done
}
fail() {
    echo "FAIL ($case, $shell_name): $*"
    for f in "$master_log/current" "$root/var/log/kx.master.err"; do
        [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
    done
    [ -f "$status_file" ] && { echo "--- kx.status"; cat "$status_file"; }
    exit 1
}
skip() {
    echo "skipped ($case, $shell_name): $*"
    exit 77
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
alive() { kill -0 "$1" 2>/dev/null; }
lines_with() {  # lines_with TEXT WORD: how many lines of TEXT hold WORD
    printf '%s\n' "$1" | grep -c -F -- "$2"
}
add_service() {  # add_service NAME RUN_BODY [FINISH_BODY]
    mkdir -p "$root/run.d/$1"
    printf '#!/bin/sh\n%s\n' "$2" > "$root/run.d/$1/run"
    chmod +x "$root/run.d/$1/run"
    if [ $# -gt 2 ]; then
        printf '#!/bin/sh\n%s\n' "$3" > "$root/run.d/$1/finish"
        chmod +x "$root/run.d/$1/finish"
    fi
}
boot_list() { printf "$1" > "$root/etc/boot.services"; }
# The boot script as a box runs it, under the shell of this round.
run_init() { PATH=$init_path $init_sh "$init" "$@"; }
expect_status() {  # expect_status N WHAT: the last command's status was N
    [ "$last" = "$1" ] || fail "$2: status $last, expected $1: $out"
}

# --- cases -----------------------------------------------------------------

# Start brings up the supervisor detached and the boot list, status tells
# the truth, a second start starts nothing, stop ends everything. Started
# under umask 077, the status file is still readable by everyone.
case_start_status_stop() {
    for s in a b c; do add_service $s "$idle"; done
    boot_list '# started at boot\n\na\nmissing\n  b\n'
    out=$(run_init status); last=$?; expect_status 3 "status before start"
    out=$( (umask 077; run_init start) 2>&1); last=$?; expect_status 1 "start with a missing boot service"
    [ "$(lines_with "$out" missing)" = 1 ] || fail "the missing service is not named exactly once: $out"
    master=$(masters)
    [ -n "$master" ] && [ "$(echo $master | wc -w)" = 1 ] || fail "not one kx.master: [$master]"
    out=$(run_init status); last=$?; expect_status 0 "status after start"
    case $out in *"(pid $master)"*) ;; *) fail "status does not name kx.master's pid $master: $out" ;; esac

    within '[ -n "$(field a 2)" ] && [ -n "$(field b 2)" ]' || fail "boot services not started"
    [ -z "$(field c 1)" ] || fail "c is not in the boot list but was started"
    for s in a b; do
        [ "$(field $s 6)" = manual ] || fail "$s not started by hand"
        alive "$(field $s 2)" || fail "$s is not running"
    done
    a_pid=$(field a 2) b_pid=$(field b 2)
    [ "$(stat -c %a "$status_file")" = 644 ] ||
        fail "status file mode $(stat -c %a "$status_file") after a start under umask 077"

    # Detached: a session of its own; its output goes through a pipe to its
    # logger (descriptor 0 is the FIFO, which kx.master opens in place of
    # its input).
    session=$(awk '{ print $6 }' "/proc/$master/stat")
    [ "$session" = "$master" ] || fail "kx.master is not a session leader (session $session)"
    case $(readlink "/proc/$master/fd/2") in pipe:*) ;; *) fail "kx.master's standard error is no pipe" ;; esac
    [ "$(readlink "/proc/$master/fd/1")" = "$(readlink "/proc/$master/fd/2")" ] ||
        fail "kx.master's standard output is not its standard error"
    [ -n "$(master_logger "$master")" ] || fail "no kxlog reads kx.master's output"
    within 'grep -q "Z Ready\\.\$" "$master_log/current"' || fail "no Ready. in $master_log/current"
    [ "$(stat -c %a "$rundir/kx.ctl")" = 600 ] || fail "the FIFO is not mode 600"

    out=$(run_init start); last=$?; expect_status 0 "second start"
    case $out in *"already running (pid $master)"*) ;; *) fail "second start did not see the running one: $out" ;; esac
    [ "$(masters)" = "$master" ] || fail "second start changed the supervisor"

    out=$(run_init stop); last=$?; expect_status 0 "stop"
    [ -z "$(masters)" ] || fail "kx.master still runs after stop"
    ! alive $a_pid && ! alive $b_pid || fail "services still run after stop"
    out=$(run_init status); last=$?; expect_status 3 "status after stop"
    out=$(run_init stop); last=$?; expect_status 0 "stop of a stopped supervisor"
    [ ! -L "$lock" ] || fail "the script's lock was left behind"
    [ -z "$(box_pids)" ] || fail "still running after stop: $(box_pids)"
    [ "$(cat "$rundir/kx.master.end")" = 143 ] || fail "kx.master.end does not hold SIGTERM's status 143"
}

# Two starts at once: one supervisor, both content, and stop finds it.
case_two_starts_at_once() {
    for s in a b c; do add_service $s "$idle"; done
    boot_list 'a\nb\nc\n'
    run_init start > "$box/start1" 2>&1 & p1=$!
    run_init start > "$box/start2" 2>&1 & p2=$!
    wait $p1; s1=$?
    wait $p2; s2=$?
    out="$(cat "$box/start1") / $(cat "$box/start2")"
    [ $s1 = 0 ] && [ $s2 = 0 ] || fail "statuses $s1 and $s2: $out"
    [ "$(masters | wc -l)" = 1 ] || fail "not one kx.master but [$(masters)]: $out"
    case $out in *"already running"*) ;; *) fail "neither start saw the other's supervisor: $out" ;; esac
    out=$(run_init status); last=$?; expect_status 0 "status"
    out=$(run_init stop); last=$?; expect_status 0 "stop"
    [ -z "$(box_pids)" ] || fail "still running after stop: $(box_pids)"
}

# A stop while start is still at work waits for it, and then ends
# everything it started. The start is held (SIGSTOP) while it holds its
# lock, until the stop says that it waits.
case_stop_during_start() {
    for s in a b c d; do add_service $s "$idle"; done
    boot_list 'a\nb\nc\nd\n'
    PATH=$init_path $init_sh "$init" start > "$box/start" 2>&1 & p=$!
    within '[ -L "$lock" ]' || fail "start took no lock"
    kill -STOP $p
    run_init stop > "$box/stop" 2>&1 & s=$!
    within 'grep -q "waiting for another kox (pid $p)" "$box/stop"'
    waited=$?
    kill -CONT $p
    wait $s; last=$?
    wait $p
    out=$(cat "$box/stop")
    [ $waited = 0 ] || fail "stop did not wait for start: $out"
    expect_status 0 "stop during start"
    within '[ -e "$status_file" ]' || fail "no status file"
    for s in a b c d; do
        [ -n "$(field $s 2)" ] || fail "$s was not started by the start that stop waited for"
    done
    [ -z "$(box_pids)" ] || fail "still running after stop said \"$out\": $(box_pids)"
}

# The boot list: a carriage return at the end of a line is not part of the
# name, blanks around a name are fine, a line with more words is an error of
# its own, a name is never a file pattern (the script runs in run.d here),
# and every reason is given once.
case_boot_list_lines() {
    for s in a b db s1; do add_service $s "$idle"; done
    boot_list 'a\r\n  b  \ndb extra words\ns*\n# comment\n\nmissing\n'
    out=$(cd "$root/run.d" && run_init start 2>&1); last=$?
    expect_status 1 "start with bad lines"
    within '[ -n "$(field a 2)" ] && [ -n "$(field b 2)" ]' || fail "a and b not started: $out"
    for s in db s1; do
        [ -z "$(field $s 1)" ] || fail "$s was started: $out"
    done
    [ "$(lines_with "$out" 'line 3')" = 1 ] || fail "line 3 is not reported once: $out"
    [ "$(lines_with "$out" 's*')" = 1 ] || fail "s* is not reported once: $out"
    [ "$(lines_with "$out" missing)" = 1 ] || fail "missing is not reported once: $out"
    out=$(run_init stop); last=$?; expect_status 0 "stop"
}

# A run that ignores SIGTERM and a finish that never ends: stop gives them
# its bound, then SIGKILL, says what it killed, and leaves nothing running.
case_stop_bound_then_sigkill() {
    add_service stubborn "trap '' TERM; $idle"
    add_service lingering "$idle" "trap '' TERM; $idle"
    add_service plain "$idle"
    boot_list 'stubborn\nlingering\nplain\n'
    out=$(run_init start 2>&1); last=$?; expect_status 0 "start"
    out=$(run_init stop -t 2 2>&1); last=$?; expect_status 0 "stop"
    case $out in *"killed with SIGKILL"*) ;; *) fail "stop does not say that it used SIGKILL: $out" ;; esac
    case $out in *"stubborn (pid "*) ;; *) fail "stop does not name stubborn: $out" ;; esac
    case $out in *"lingering finish (pid "*) ;; *) fail "stop does not name lingering's finish: $out" ;; esac
    [ "$(lines_with "$out" plain)" = 1 ] || fail "plain did not just stop: $out"
    [ "$(field stubborn 4)" = 9 ] || fail "stubborn did not end by SIGKILL"
    [ -z "$(box_pids)" ] || fail "still running after stop: $(box_pids)"
}

# As another user: start and stop are refused, status tells the truth.
case_other_user() {
    [ "$(id -u)" = 0 ] || skip "needs root to run the script as another user"
    setpriv=$(command -v setpriv) || skip "needs setpriv to run the script as another user"
    add_service a "$idle"
    boot_list 'a\n'
    out=$(run_init start 2>&1); last=$?; expect_status 0 "start"
    master=$(masters)
    as_nobody() { PATH=$init_path "$setpriv" --reuid=65534 --regid=65534 --clear-groups $init_sh "$init" "$@"; }
    out=$(as_nobody status 2>&1); last=$?; expect_status 0 "status as another user"
    case $out in *"(pid $master)"*) ;; *) fail "status as another user: $out" ;; esac
    for action in stop start restart; do
        out=$(as_nobody $action 2>&1); last=$?; expect_status 4 "$action as another user"
        case $out in *"needs root"*) ;; *) fail "$action as another user says: $out" ;; esac
    done
    [ "$(masters)" = "$master" ] || fail "the supervisor changed"
    out=$(run_init stop); last=$?; expect_status 0 "stop"
}

# A syslog socket nobody listens on (its daemon ended) is not chosen; a
# listened one is. The copy of the script names a scratch socket instead of
# /dev/log, the only difference.
case_stale_syslog_socket() {
    socket=$box/log
    sed "s|^syslog_socket=/dev/log\$|syslog_socket=$socket|" "$init" > "$box/kox.syslog"
    grep -q "^syslog_socket=$socket\$" "$box/kox.syslog" || fail "the script does not name /dev/log as expected"
    chmod +x "$box/kox.syslog"
    add_service a "$idle"
    "$unix_socket" "$socket" > "$box/socket.out" & listener=$!
    within 'grep -q ready "$box/socket.out"' || fail "no socket"
    out=$(PATH=$init_path $init_sh "$box/kox.syslog" start 2>&1); last=$?; expect_status 0 "start with a listened socket"
    case $(tr '\0' ' ' < "/proc/$(masters)/cmdline") in *" -S "*) ;; *) fail "-S not chosen with a listened socket" ;; esac
    out=$(run_init stop); last=$?; expect_status 0 "stop"
    kill $listener; wait $listener
    [ -S "$socket" ] || fail "the ended listener left no socket"
    out=$(PATH=$init_path $init_sh "$box/kox.syslog" start 2>&1); last=$?; expect_status 0 "start with a stale socket"
    case $(tr '\0' ' ' < "/proc/$(masters)/cmdline") in *" -S "*) fail "-S chosen with a socket nobody listens on" ;; esac
    within 'grep -q "Z Ready\\.\$" "$master_log/current"' || fail "no Ready. in the log file"
    out=$(run_init stop); last=$?; expect_status 0 "stop"
}

# After a crash of the supervisor: stop says what still runs and fails;
# restart keeps the last status file as kx.status.old and names the
# services it found still running.
case_restart_after_crash() {
    for s in a b; do add_service $s "$idle"; done
    boot_list 'a\nb\n'
    out=$(run_init start 2>&1); last=$?; expect_status 0 "start"
    a_pid=$(field a 2) b_pid=$(field b 2)
    kill -9 "$(masters)"
    within '[ -z "$(masters)" ]' || fail "kx.master did not end"
    out=$(run_init stop 2>&1); last=$?; expect_status 1 "stop after a crash"
    case $out in *"not running"*) ;; *) fail "stop after a crash: $out" ;; esac
    for s in "a (pid $a_pid)" "b (pid $b_pid)"; do
        [ "$(lines_with "$out" "$s")" = 1 ] || fail "stop after a crash does not name $s: $out"
    done
    out=$(run_init restart 2>&1); last=$?; expect_status 0 "restart after a crash"
    for s in "a (pid $a_pid)" "b (pid $b_pid)"; do
        [ "$(lines_with "$out" "$s")" = 1 ] || fail "restart after a crash does not name $s: $out"
    done
    case $out in *"kx.status.old"*) ;; *) fail "restart does not point to the kept status: $out" ;; esac
    grep -q "^a:$a_pid:" "$rundir/kx.status.old" || fail "the last status file was not kept"
    alive $a_pid && alive $b_pid || fail "the leftovers ended"
    out=$(run_init stop); last=$?; expect_status 0 "stop"
}

# restart of a running supervisor upgrades it in place: the same process,
# the same services in the same processes, the same records; a program that
# cannot be executed leaves it running as it was, and restart says so.
case_restart_upgrades_in_place() {
    for s in a b; do add_service $s "$idle"; done
    boot_list 'a\nb\n'
    out=$(run_init start 2>&1); last=$?; expect_status 0 "start"
    master=$(masters)
    "$root/bin/kx" need a b >/dev/null || fail "need a b"
    before=$(cat "$status_file")
    out=$(run_init restart 2>&1); last=$?; expect_status 0 "restart"
    case $out in *"kx.master upgraded in place (pid $master)"*) ;; *) fail "restart did not upgrade: $out" ;; esac
    [ "$(masters)" = "$master" ] || fail "not the same supervisor after restart: [$(masters)]"
    [ "$(cat "$status_file")" = "$before" ] || fail "the records changed: $before / $(cat "$status_file")"
    grep -q 'Z Upgraded\.$' "$master_log/current" || fail "no Upgraded. in the log"

    mv "$root/bin/kx.master" "$box/kx.master.aside"
    out=$(run_init restart 2>&1); last=$?
    mv "$box/kx.master.aside" "$root/bin/kx.master"
    expect_status 1 "restart without a program"
    case $out in *"was not upgraded and runs on"*"cannot upgrade"*) ;; *) fail "restart without a program says: $out" ;; esac
    [ "$(masters)" = "$master" ] || fail "the supervisor changed after a failed upgrade"
    [ "$(cat "$status_file")" = "$before" ] || fail "the records changed after a failed upgrade"
    out=$(run_init stop); last=$?; expect_status 0 "stop"
    [ -z "$(box_pids)" ] || fail "still running after stop: $(box_pids)"
}

# start after a crash of the supervisor adopts what still runs, says so,
# and starts no second copy of a boot service; kx status shows them
# adopted, and stop ends them.
case_start_adopts_after_crash() {
    for s in a b; do add_service $s "$idle"; done
    boot_list 'a\nb\n'
    out=$(run_init start 2>&1); last=$?; expect_status 0 "start"
    a_pid=$(field a 2) b_pid=$(field b 2)
    kill -9 "$(masters)"
    within '[ -z "$(masters)" ]' || fail "kx.master did not end"
    out=$(run_init start 2>&1); last=$?; expect_status 0 "start after a crash"
    case $out in *"adopted from the last kx.master"*"b (pid $b_pid) a (pid $a_pid)"*) ;;
        *) fail "start does not name what it adopted: $out" ;; esac
    [ "$(field a 2)" = "$a_pid" ] && [ "$(field b 2)" = "$b_pid" ] || fail "not the same processes: $(cat "$status_file")"
    for s in a b; do
        n=0
        for p in $(box_pids); do
            [ "$(readlink "/proc/$p/cwd")" = "$root/run.d/$s" ] && n=$((n + 1))
        done
        [ $n = 1 ] || fail "$n processes of $s"
    done
    out=$("$root/bin/kx" status a); last=$?; expect_status 0 "kx status of an adopted service"
    case $out in *"up, adopted"*) ;; *) fail "kx status does not show a adopted: $out" ;; esac
    out=$(run_init stop 2>&1); last=$?; expect_status 0 "stop"
    [ -z "$(box_pids)" ] || fail "still running after stop: $(box_pids)"
}

# A script killed while it held its lock does not keep the next one out.
case_lock_of_a_killed_script() {
    for s in a b; do add_service $s "$idle"; done
    boot_list 'a\nb\n'
    PATH=$init_path $init_sh "$init" start > "$box/start" 2>&1 & p=$!
    within '[ -L "$lock" ]' || fail "start took no lock"
    kill -9 $p
    wait $p
    [ -L "$lock" ] || fail "the killed start left no lock to test with"
    out=$(run_init stop 2>&1); last=$?; expect_status 0 "stop after a killed start"
    case $out in *"broke the lock"*) ;; *) fail "stop did not say that it broke the lock: $out" ;; esac
    [ -z "$(masters)" ] || fail "kx.master still runs"
    out=$(run_init start 2>&1); last=$?; expect_status 0 "start"
    out=$(run_init stop 2>&1); last=$?; expect_status 0 "stop"
    [ -z "$(box_pids)" ] || fail "still running after stop: $(box_pids)"
}

# The logger of kx.master's output killed: a new one is started, and a
# line the supervisor writes while none runs still arrives.
case_master_log_outlives_its_logger() {
    add_service a "$idle"
    boot_list ''
    out=$(run_init start 2>&1); last=$?; expect_status 0 "start"
    master=$(masters)
    within '[ -n "$(master_logger "$master")" ]' || fail "no kxlog reads kx.master's output"
    logger=$(master_logger "$master")
    kill -9 "$logger"
    "$root/bin/kx" start a > /dev/null || fail "a did not start"
    within 'grep -q "Z a: started pid $(field a 2)\$" "$master_log/current"' ||
        fail "the line written while no logger ran did not arrive"
    [ "$(master_logger "$master")" != "$logger" ] || fail "the killed logger still reads"
    out=$(run_init stop); last=$?; expect_status 0 "stop"
    [ -z "$(box_pids)" ] || fail "still running after stop: $(box_pids)"
}

. "$src/tests/install/doc_examples.sh"

# --- the build and the rounds ------------------------------------------------

case=build shell_name=-
kill_box
rm -rf "$box" "$tarball"
"$cmake" -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
    -DKOX_ROOT="$root" -DCMAKE_INSTALL_PREFIX="$root" -DKOX_TESTS=OFF -DKOX_SANITIZE=OFF >/dev/null || fail "configure"
"$cmake" --build "$work/build" -j2 >/dev/null || fail "build"
sh "$src/scripts/pack.sh" "$work/build" "$tarball" || fail "pack"
# Nothing but the root directory itself, as kox/... in the box's tarball.
outside=$(tar -tzf "$tarball" | grep -v '^kox/') && fail "the tarball holds more than kox/: $outside"

unpack() {
    rm -rf "$box" && mkdir -m 755 "$box" && tar -C "$box" -xzf "$tarball" || fail "unpack"
}
unpack
[ -x "$init" ] || fail "no boot script at $init"
for prog in kx.master kx knobtool wolwait skipto idler; do
    [ -x "$root/bin/$prog" ] || fail "$prog not installed in $root/bin"
done
for page in "$src"/man/*.[1-8]; do
    [ -e "$page" ] || continue
    name=${page##*/}
    [ -f "$root/share/man/man${name##*.}/$name" ] || fail "manual page $name not installed"
    [ -s "$root/share/doc/kox/$name.txt" ] || fail "manual page $name not installed as text"
done

# busybox sh with a PATH of busybox applets only (outside the work
# directory, for the other user's case).
bbpath=$box-busybox
rm -rf "$bbpath"
busybox=$(command -v busybox)
if [ -n "$busybox" ]; then
    mkdir -m 755 "$bbpath"
    for applet in $("$busybox" --list); do ln -s "$busybox" "$bbpath/$applet"; done
fi

failed= passed=0 skipped=
for shell_name in dash busybox; do
    case $shell_name in
        dash) init_sh=$(command -v dash || echo /bin/sh) init_path=$PATH ;;
        busybox)
            if [ -z "$busybox" ]; then
                skipped="$skipped busybox:(not installed)"
                echo "skipped: every case under busybox sh (busybox is not installed)"
                continue
            fi
            init_sh="$busybox sh" init_path=$bbpath ;;
    esac
    for case in $cases; do
        unpack
        (case_$case)
        result=$?
        kill_box
        if [ $result = 0 ]; then
            passed=$((passed + 1))
        elif [ $result = 77 ]; then
            skipped="$skipped $case($shell_name)"
        else
            failed="$failed $case($shell_name)"
        fi
    done
done
rm -rf "$box" "$bbpath"
if [ -n "$failed" ]; then
    echo "failed:$failed"
    exit 1
fi
echo "ok: $passed rounds of [$(echo $cases)] under dash${busybox:+ and busybox sh}${skipped:+; skipped:$skipped}"
