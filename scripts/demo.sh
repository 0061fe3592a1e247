#!/usr/bin/env bash
# A sandboxed tour of the five programs. Everything happens under
# build/demo/: a copy of the supervisor compiled with its root there, a
# service tree, a control FIFO, logs. Nothing outside it is touched, and
# every process the demo starts is gone when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
sh scripts/deps.sh

top=$PWD
build=$top/build/demo
root=$build/sandbox
bin=$build/bin

# Bold headings on a terminal only: no escape codes in a file or a pipe.
if [ -t 1 ]; then
    step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
    step() { printf '\n== %s\n' "$*"; }
fi
show() { printf '$ %s\n' "$*"; }
fail() { echo "demo: $*" >&2; exit 1; }

# Polls a condition for up to ten seconds.
wait_for() {
    local i
    for i in $(seq 200); do
        if eval "$1"; then return 0; fi
        sleep 0.05
    done
    fail "timed out waiting for: $1"
}

step "Building a sandbox copy (root $root)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOX_ROOT="$root" -DKOX_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -rf "$bin" && mkdir -p "$bin"
cmake --install "$build" --prefix "$build/install" >/dev/null
cp "$build"/install/bin/* "$bin"/
ls "$bin"

pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# ---------------------------------------------------------------- skipto
step "skipto: cut a stream at a pattern"
show "printf 'garbage before the archive|PK\\x03\\x04payload' | skipto PK"
out=$(printf 'garbage before the archive|PK\x03\x04payload' | "$bin/skipto" PK 2>"$build/skipto.err" | od -c | head -2)
echo "$out"
echo "offset on stderr: $(cat "$build/skipto.err")"
show "echo no match here | skipto PK; echo status \$?"
set +e; echo no match here | "$bin/skipto" PK; echo "status $?"; set -e

# ---------------------------------------------------------------- idler
step "idler: waits until a signal ends it"
"$bin/idler" & idle=$!; pids+=("$idle")
show "idler &   (pid $idle)"
kill -WINCH "$idle"; sleep 0.2
kill -0 "$idle" && echo "after SIGWINCH: still waiting"
kill -TERM "$idle"
set +e; wait "$idle"; st=$?; set -e
echo "after SIGTERM: ended, shell status $st (128 + 15)"

# ---------------------------------------------------------------- wolwait
step "wolwait: waits for a Wake-on-LAN magic packet on UDP"
port=$(( 40000 + RANDOM % 20000 ))
mac='00:11:22:33:44:55'
"$bin/wolwait" -m "$mac" -p "$port" >"$build/wolwait.out" & wol=$!; pids+=("$wol")
wait_for "grep -q Waiting '$build/wolwait.out'"
cat "$build/wolwait.out"
magic=$(printf '\\xff%.0s' 1 2 3 4 5 6)
copy='\x00\x11\x22\x33\x44\x55'
for i in $(seq 16); do magic+=$copy; done
show "printf 'not a magic packet' > /dev/udp/127.0.0.1/$port"
printf 'not a magic packet' > "/dev/udp/127.0.0.1/$port"
sleep 0.2
kill -0 "$wol" && echo "still waiting"
show "send 6 x 0xff + 16 x $mac"
# Resend until it is seen: UDP gives no delivery guarantee.
for i in $(seq 20); do
    printf "$magic" > "/dev/udp/127.0.0.1/$port"
    kill -0 "$wol" 2>/dev/null || break
    sleep 0.1
done
set +e; wait "$wol"; st=$?; set -e
echo "wolwait ended with status $st"

# ---------------------------------------------------------------- knobtool
step "knobtool: front-panel requests"
show "knobtool -v"; "$bin/knobtool" -v
# This machine has no front panel: a small preloaded library of ours stands
# in for the device node and logs what reaches it.
sim=$build/knobtool/libknobsim.so
panel() { KNOBSIM_NODE=/dev/btncpy KNOBSIM_LOG=$build/panel.log KNOBSIM_LEDS=$build/panel.leds \
          LD_PRELOAD=$sim "$bin/knobtool" "$@"; }
rm -f "$build/panel.log" "$build/panel.leds"
show "knobtool LED_SET_CTL_IOC_NUM 3 2 1   (simulated panel)"; panel LED_SET_CTL_IOC_NUM 3 2 1
show "knobtool led_g 3                     (simulated panel)"
set +e; panel led_g 3; echo "status $?"; set -e
show "knobtool BUZ 10 5 1                  (simulated panel)"; panel BUZ 10 5 1
echo "what reached the simulated device:"; sed 's/^/    /' "$build/panel.log"
show "knobtool -d /dev/null LED_SET_CTL_IOC_NUM 3 2 1   (not the driver: the ioctl fails)"
set +e; "$bin/knobtool" -d /dev/null LED_SET_CTL_IOC_NUM 3 2 1; echo "status $?"; set -e
show "knobtool led 1   (ambiguous abbreviation: message and usage page)"
"$bin/knobtool" led 1 | head -3

# ---------------------------------------------------------------- kx.master
step "kx.master: a supervisor, driven by its client kx"
rm -rf "$root"
mkdir -p "$root/run.d" "$root/var/run" "$root/var/log/kx"
ctl=$root/var/run/kx.ctl
mkfifo -m 600 "$ctl"
status=$root/var/run/kx.status
log=$build/kx.master.log

service() {   # service NAME RUN-BODY [FINISH-BODY]
    mkdir -p "$root/run.d/$1"
    printf '#!/bin/sh\n%s\n' "$2" > "$root/run.d/$1/run"
    chmod +x "$root/run.d/$1/run"
    if [ $# -gt 2 ]; then
        printf '#!/bin/sh\n%s\n' "$3" > "$root/run.d/$1/finish"
        chmod +x "$root/run.d/$1/finish"
    fi
}
service web   "echo \"web: THIS=\$THIS cwd=\$(pwd)\"; exec $bin/idler"
service app   "echo app up; exec $bin/idler"
service db    "echo db up; echo db warning >&2; exec $bin/idler"
service batch "echo batch run \$\$; exec $bin/idler" "echo batch finish cleans up; sleep 0.3"
service broken "echo cannot open /etc/broken.conf >&2; exit 78"
# Kept running with small limits; ready only once it says so.
service flaky "echo flaky starts and dies; exit 1"
printf 'delay=1 max-delay=1 give-up=3\n' > "$root/run.d/flaky/respawn"
service slowdb "echo slowdb loading; sleep 0.5; echo >&3; exec $bin/idler"
echo 3 > "$root/run.d/slowdb/notification-fd"
# Logged through a logger of its own: kxlog keeps at most two files of 400
# bytes plus the current one, each line stamped.
service chatty 'i=0; while [ $i -lt 40 ]; do i=$((i + 1)); echo "chatty line $i"; done; exec '"$bin"'/idler'
mkdir -p "$root/run.d/chatty/log"
printf '#!/bin/sh\nexec %s -t -s 400 -n 2 %s\n' "$bin/kxlog" "$root/var/log/kx/chatty" > "$root/run.d/chatty/log/run"
chmod +x "$root/run.d/chatty/log/run"
echo "service root: $(cd "$root/run.d" && echo *)"

# Its own session, so that the clean-up below can reach every service too.
setsid "$bin/kx.master" 2>"$log" &
kx=$!
pids+=("-$kx")
wait_for "grep -q '^Ready.' '$log'"
logged=0
newlog() {   # prints the supervisor's log lines written since the last call
    sed -n "$((logged + 1)),\$p" "$log" | sed 's/^/    log| /'
    logged=$(wc -l < "$log")
}
# Runs the client, shows what it said and its exit status.
kx() {
    show "kx $*"
    local st=0
    "$bin/kx" "$@" >"$build/kx.out" 2>&1 || st=$?
    sed 's/^/    /' "$build/kx.out"
    echo "    (exit status $st)"
}
showstatus() {   # the fields named as in the README's status file table
    echo "    kx.status (name:pid:started:wait status:reaped:manual:SIGTERM sent:finish pid:needs:needed by):"
    sed 's/^/      /' "$status"
}
newlog

step "what kx writes: a plain command line into the FIFO"
show "printf 'start web\\n' > kx.ctl"
printf 'start web\n' > "$ctl"
wait_for "grep -q '^web:' '$status'"
newlog; showstatus

step "kx start waits for the outcome and says what happened"
kx start ./web/ app
kx start broken
kx start nosuch
kx start 'web extra'
newlog

step "need: app needs db; db stops by itself when app ends"
kx need app db
kx status
kx stop app
kx wait down db
newlog

step "stop then start: web ends up running"
kx stop -n web
kx start web
newlog

step "restart a service that has a finish program"
kx start batch
kx restart batch
newlog

step "signals by name, and the status of named services"
kx signal WINCH web
echo "    # app was stopped above: kx has no process to signal, says so and exits 1"
kx signal HUP app
kx status web app
kx status web db

step "kept running (a respawn file): started again after each crash, then given up"
kx start flaky
kx status flaky
wait_for "grep -q 'flaky: failed' '$log'"
kx status flaky
kx status -o name,state,deaths,restarts,last-end flaky
newlog

step "readiness (a notification-fd file): up once the daemon says it serves"
kx start slowdb
kx status slowdb
kx stop slowdb
newlog

step "a logged service (log/run): its output through a pipe the supervisor holds into kxlog"
kx start chatty
wait_for "grep -q 'chatty line 40' '$root/var/log/kx/chatty/current' 2>/dev/null"
show "ls var/log/kx/chatty"
ls "$root/var/log/kx/chatty" | sed 's/^/    /'
kept=$(cat "$root"/var/log/kx/chatty/old.* "$root"/var/log/kx/chatty/current | grep -c 'chatty line')
first=$(cat "$root"/var/log/kx/chatty/old.* "$root"/var/log/kx/chatty/current | sed -n '1s/.*chatty line //p')
[ "$kept" = $((41 - first)) ] || fail "chatty's log kept $kept lines from line $first on"
echo "    kept: lines $first to 40 ($kept lines, none lost or twice between them); older files went: the log stays bounded"
kx log -n 3 chatty
kx status chatty
newlog

step "one supervisor per root"
show "kx.master   (a second one)"
set +e; "$bin/kx.master"; echo "    (exit status $?)"; set -e

step "stop everything and collect the records with gc"
# kx stop returns once batch's finish program has ended too, so gc takes
# every record.
kx stop web batch broken flaky chatty
kx gc
kx status
newlog

step "per-service logs in var/log/kx"
for f in "$root"/var/log/kx/*; do
    [ -f "$f" ] || continue   # a logger's directory, shown above
    echo "    ${f#"$root"/}:"; sed 's/^/      /' "$f"
done

step "shutting down"
kill -TERM "$kx"
set +e; wait "$kx"; st=$?; set -e
echo "kx.master ended by SIGTERM (shell status $st); services left running: $(pgrep -s "$kx" | wc -l)"
pids=()
kx status
kx start web
echo
echo "demo done; everything it made is under $build"
