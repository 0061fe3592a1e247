#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   scripts/fuzz.sh                 every target, FUZZ_SECONDS each (default 20)
#   scripts/fuzz.sh NAME [ARGS...]  one target (e.g. skipto_matcher), with
#                                   extra libFuzzer arguments, e.g.
#                                   -max_total_time=3600 -jobs=2
# Corpora grow under build/fuzz/corpus/NAME, seeded from fuzz/seeds/NAME;
# a crash leaves its input in build/fuzz/crash/ and fails the script.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
case $seconds in ''|*[!0-9]*) echo "FUZZ_SECONDS must be a number of seconds" >&2; exit 2 ;; esac

echo "=== fuzz build"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Release -DKOX_FUZZ=ON -DKOX_TESTS=OFF >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target kox_fuzzers

run_one() {
    name=$1; shift
    bin=build/fuzz/fuzz/fuzz_$name
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus" build/fuzz/crash
    [ -d "fuzz/seeds/$name" ] && cp -n "fuzz/seeds/$name"/* "$corpus"/ 2>/dev/null || true
    dict=
    [ -f "fuzz/$name.dict" ] && dict=-dict=fuzz/$name.dict
    echo "=== fuzz $name"
    "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix=build/fuzz/crash/"$name"- $dict "$@" "$corpus" 2>build/fuzz/"$name".log || {
        tail -n 40 build/fuzz/"$name".log >&2
        echo "fuzz $name failed; the input is in build/fuzz/crash/" >&2
        return 1
    }
    grep -E '^stat::number_of_executed_units|^Done' build/fuzz/"$name".log || true
}

if [ $# -gt 0 ]; then
    name=$1; shift
    run_one "$name" "$@"
    exit
fi
for name in skipto_matcher wolwait_magic knobtool_args supervisor_control supervisor_handover kxlog_split; do
    run_one "$name"
done
