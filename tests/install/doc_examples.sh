# Sourced by boot_test.sh: the command examples of README.md and of the
# manual pages, read from the documents themselves and run. Each example is
# the code block that follows its marker, an HTML comment
# "<!-- example NAME: ... -->" in the README or a roff comment
# '.\" example NAME: ...' in a manual page, whose text says what the test
# substitutes. On a box's paths an example runs against the unpacked box:
# /kox is the box's root; fixed ports become free ones; /tmp a scratch
# directory. Every example starts from a freshly unpacked box.

readme=$src/README.md

# doc_block FILE NAME [N]: the Nth code block (default the first) after
# the marker of example NAME; roff escapes of a manual page decoded.
doc_block() {
    awk -v name="$2" -v want="${3:-1}" '
        function decode(s) {
            gsub(/\\\(aq/, "\047", s); gsub(/\\\[rs\]/, "\\", s)
            gsub(/\\-/, "-", s); gsub(/\\e/, "\\", s)
            return s
        }
        !found {
            if (index($0, "<!-- example " name ":") == 1) { found = 1; roff = 0 }
            else if (index($0, ".\\\" example " name ":") == 1) { found = 1; roff = 1 }
            next
        }
        roff && /^\.EX/ { inside = 1; n++; next }
        roff && /^\.EE/ { inside = 0; if (n == want) exit; next }
        roff { if (inside && n == want) print decode($0); next }
        /^```/ { if (inside) { inside = 0; if (n == want) exit } else { inside = 1; n++ } next }
        inside { if (n == want) print; next }
        /^    / { if (!indented) { indented = 1; n++ } if (n == want) print substr($0, 5); next }
        { if (indented && n == want) exit; indented = 0 }
    ' "$1"
}

# The example as it runs here: /tmp a scratch directory, /kox the box's
# root, free ports for the fixed ones.
for_box() {
    printf '%s\n' "$1" | sed -e "s|/tmp/|$scratch/|g" -e "s#\\(^\\|[^[:alnum:]_./-]\\)/kox\\b#\\1$root#g" \
        -e "s|8080|$web_port|g" -e "s|4009|$wake_port|g"
}
# example_run TEXT [SHELL]: runs it in the scratch directory with the box's
# programs on PATH; its output in $out, its status in $last.
example_run() {
    out=$(cd "$scratch" && printf '%s\n' "$(for_box "$1")" | PATH=$root/bin:$PATH ${2:-sh} 2>&1)
    last=$?
}
block_of() { doc_block "$@" | grep . || fail "no example $2 in $1"; }
page() { echo "$src/man/$1"; }
mask_pids() { sed 's/pid [0-9][0-9]*/pid P/g'; }

fresh_box() {
    kill_box
    unpack
    rm -rf "$scratch" && mkdir -p "$scratch"
}
started_box() {
    fresh_box
    for s in "$@"; do add_service $s "$idle"; done
    : > "$root/etc/boot.services"
    out=$("$init" start 2>&1) || fail "the box did not start: $out"
}
free_port() {
    port=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom) % 40000 ))
    echo $port
}
needs_busybox() {
    [ -n "$busybox" ] && return 0
    echo "skipped example $1: it runs busybox httpd, and busybox is not installed"
    return 1
}

example_start_at_boot() {
    fresh_box
    example_run "$(block_of "$readme" start-at-boot)"
    [ $last = 0 ] || fail "start-at-boot: status $last: $out"
    "$root/bin/kx" master >/dev/null || fail "start-at-boot: no supervisor runs"
}

# The quoted outputs of its comments (# now: "web: up (pid 812)") appear.
example_add_a_service() {
    needs_busybox add-a-service || return 0
    started_box
    text=$(block_of "$readme" add-a-service)
    example_run "$text"
    [ $last = 0 ] || fail "add-a-service: status $last: $out"
    claims=$(printf '%s\n' "$text" | sed -n 's/.*# [^"]*"\([^"]*\)".*/\1/p' | mask_pids)
    [ -n "$claims" ] || fail "add-a-service: no quoted output in its comments"
    printf '%s\n' "$claims" | while IFS= read -r claim; do
        printf '%s\n' "$out" | mask_pids | grep -qxF -- "$claim" ||
            { echo "FAIL: add-a-service does not print \"$claim\": $out"; exit 1; }
    done || fail "add-a-service"
    grep -qx web "$root/etc/boot.services" || fail "add-a-service: web is not in the boot list"
}

# web moves to a logger; kx log shows the line its new run wrote, stamped.
example_logs() {
    started_box
    add_service web "echo hello from web; $idle"
    "$root/bin/kx" start web >/dev/null || fail "logs: web did not start"
    example_run "$(block_of "$readme" logs)"
    [ $last = 0 ] || fail "logs: status $last: $out"
    printf '%s\n' "$out" | grep -q 'Z hello from web$' || fail "logs: kx log does not show web's line: $out"
    [ -s "$root/var/log/kx/web/current" ] || fail "logs: no log directory for web"
}

# The box upgraded in place: the supervisor and web keep their processes.
example_upgrade() {
    started_box web
    "$root/bin/kx" start web >/dev/null || fail "upgrade: web did not start"
    master=$(masters) web_pid=$(field web 2)
    example_run "$(block_of "$readme" upgrade)"
    [ $last = 0 ] || fail "upgrade: status $last: $out"
    [ "$(masters)" = "$master" ] && [ "$(field web 2)" = "$web_pid" ] ||
        fail "upgrade: a process changed: $out"
    grep -q 'Z Upgraded\.$' "$root/var/log/kx.master/current" || fail "upgrade: no Upgraded. in the log"
}

example_set_up_by_hand() {
    needs_busybox set-up-by-hand || return 0
    fresh_box
    example_run "$(block_of "$readme" set-up-by-hand)"
    [ $last = 0 ] || fail "set-up-by-hand: status $last: $out"
    [ "$(stat -c %a "$rundir/kx.ctl")" = 600 ] || fail "set-up-by-hand: no FIFO of mode 600"
    example_run "$(block_of "$readme" a-service)"
    [ $last = 0 ] || fail "a-service: status $last: $out"
    out=$("$init" start 2>&1) || fail "set-up-by-hand: the box did not start: $out"
    out=$("$root/bin/kx" start web 2>&1) || fail "a-service: the service does not start: $out"
}

example_kx() {
    started_box db
    add_service web "trap '' HUP; $idle"
    add_service batch "sleep 1"
    "$root/bin/kx" start batch >/dev/null || fail "kx: batch did not start"
    example_run "$(block_of "$readme" kx)"
    [ $last = 0 ] || fail "kx: status $last: $out"
    printf '%s\n' "$out" | grep -qx 0 || fail "kx: kx status web did not say 0: $out"
    [ -n "$(field batch 4)" ] || fail "kx: batch has not ended"
}

# What the lines after the build print, against the text and the log that
# follow them in the README.
example_panel() {
    commands=$(block_of "$readme" panel | sed '1,/^cd /d')
    [ -n "$commands" ] || fail "panel: no commands after the cd"
    expected=$(sed -n '/^which prints `Succeeded`/,/^$/p' "$readme" | grep -o '`[^`]*`' | tr -d '`')
    log=$(block_of "$readme" panel 2)
    out=$(cd "$work/build" && printf '%s\n' "$commands" | sed "s|/tmp/|$scratch/|g" | sh 2>&1)
    [ "$out" = "$expected
$log" ] || fail "panel prints:
$out
the README says:
$expected
$log"
}

# wolwait waits; the README's packet, sent with bash, ends it with status 0.
example_wake() {
    command -v bash >/dev/null || { echo "skipped example wake: no bash"; return 0; }
    for waiter in "$(block_of "$readme" wake)" "$(block_of "$(page wolwait.1)" wolwait-page)"; do
        (cd "$scratch" && printf '%s\n' "$(for_box "$waiter")" | PATH=$root/bin:$PATH sh > "$scratch/woken" 2>&1) &
        w=$!
        within 'grep -q Waiting "$scratch/woken"' || fail "wake: wolwait does not wait: $(cat "$scratch/woken")"
        example_run "$(block_of "$readme" wake 2)" bash
        [ $last = 0 ] || fail "wake: the sender failed: $out"
        wait $w || fail "wake: wolwait ended with status $?"
    done
    grep -qx woken "$scratch/woken" || fail "wolwait-page: no \"woken\": $(cat "$scratch/woken")"
}

# Lines after "$ " are typed; the others are what they print.
example_transcript() {  # example_transcript FILE NAME
    text=$(block_of "$1" "$2")
    example_run "$(printf '%s\n' "$text" | sed -n 's/^\$ //p')"
    expected=$(printf '%s\n' "$text" | sed '/^\$ /d')
    [ "$out" = "$expected" ] || fail "$2 prints:
$out
the document says:
$expected"
}

example_kx_master_page() {
    needs_busybox kx.master-page || return 0
    fresh_box
    for n in 1 2 3; do
        example_run "$(block_of "$(page kx.master.8)" kx.master-page $n)"
        [ $last = 0 ] || fail "kx.master-page, example $n: status $last: $out"
        [ $n = 2 ] && { printf '%s\n' "$out" | grep -qx 'web:[0-9]*:[0-9]*:::manual::::' ||
            fail "kx.master-page: the status line of web is not shown: $out"; }
    done
    within '[ -z "$(field web 1)" ]' || fail "kx.master-page: gc did not forget web"
}

example_kx_page() {
    started_box web db
    for n in 1 2 3; do
        example_run "$(block_of "$(page kx.1)" kx-page $n)"
        [ $last = 0 ] || fail "kx-page, example $n: status $last: $out"
    done
    [ "$out" = 3 ] || fail "kx-page: web, stopped, is not reported as not up (3): $out"
    example_run "$(block_of "$(page kx.1)" kx-page 4)"
    [ $last = 0 ] && printf '%s\n' "$out" | grep -qx 'db up [0-9]* yes' &&
        printf '%s\n' "$out" | grep -qx 'web down [0-9]* no' || fail "kx-page, example 4: status $last: $out"
    echo "a line of web" >> "$root/var/log/kx/web.log"
    example_run "$(block_of "$(page kx.1)" kx-page 5)"
    [ $last = 0 ] && [ "$out" = "a line of web" ] || fail "kx-page, example 5: status $last: $out"
}

example_idler_page() {
    started_box
    example_run "$(block_of "$(page idler.1)" idler-page)"
    [ $last = 0 ] || fail "idler-page: status $last: $out"
    out=$("$root/bin/kx" start placeholder 2>&1) || fail "idler-page: the service does not start: $out"
}

example_knobtool_page() {
    out=$(cd "$scratch" && block_of "$(page knobtool.1)" knobtool-page |
          PATH=$root/bin:$PATH KNOBSIM_NODE=/dev/btncpy KNOBSIM_LEDS=$scratch/leds LD_PRELOAD=$work/build/knobtool/libknobsim.so sh 2>&1)
    [ "$out" = "Succeeded
Return value is 3
status 3" ] || fail "knobtool-page prints: $out"
}

case_documented_examples() {
    [ "$shell_name" = dash ] || skip "the documents' examples run once, in the first round"
    scratch=$box-scratch web_port=$(free_port) wake_port=$(free_port)
    example_start_at_boot
    example_add_a_service
    example_logs
    example_upgrade
    example_set_up_by_hand
    example_kx
    example_panel
    example_wake
    fresh_box
    example_transcript "$readme" skipto
    example_transcript "$(page skipto.1)" skipto-page
    example_kx_master_page
    example_kx_page
    example_idler_page
    fresh_box
    example_knobtool_page
    rm -rf "$scratch"
}
