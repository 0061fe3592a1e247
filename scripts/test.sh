#!/bin/sh
# Builds and runs every test in three configurations: a release build, a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, and a clang
# build with -Wshadow. Every warning is an error in all three. Each
# configuration runs even when one before it failed; a summary at the end
# says what ran, what failed and what was not done, and the status is not 0
# when anything failed.
#   scripts/test.sh            all configurations
#   scripts/test.sh release    release only
#   scripts/test.sh sanitize   sanitizers only
#   scripts/test.sh clang      clang only
set -u
cd "$(dirname "$0")/.."
usage() {
    echo "usage: $0 [all|release|sanitize|clang]" >&2
    exit 2
}
[ $# -le 1 ] || usage
which=${1:-all}
case $which in
    all|release|sanitize|clang) ;;
    *) usage ;;
esac
sh scripts/deps.sh || { echo "=== summary: nothing built: the packages above could not be installed"; exit 1; }
jobs=$(nproc)

werror="-DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror"
summary=
failed=no

note() { summary="$summary
  $1"; }

run_config() {
    label=$1 name=$2; shift 2
    echo "=== $name build"
    if ! cmake -S . -B "build/$name" "$@" >/dev/null; then
        note "$label: configure failed; not built, not tested"; failed=yes; return
    fi
    if ! cmake --build "build/$name" -j"$jobs"; then
        note "$label: build failed; not tested"; failed=yes; return
    fi
    echo "=== $name tests"
    log=build/$name/ctest.log
    { (cd "build/$name" && ctest -j2 --output-on-failure); echo $? > "$log.status"; } 2>&1 | tee "$log"
    result=$(grep '% tests passed, ' "$log" | tail -1)
    skipped=$(grep -c '(Skipped)$' "$log")
    [ "$skipped" = 0 ] || result="$result; $skipped skipped (their reasons are above)"
    if [ "$(cat "$log.status")" = 0 ]; then
        note "$label: passed: ${result:-?}"
    else
        note "$label: FAILED: ${result:-ctest did not finish}"; failed=yes
    fi
}

for config in release sanitize clang; do
    case $which in
        all|$config) ;;
        *) note "$config: not asked for"; continue ;;
    esac
    case $config in
        release) run_config release release -DCMAKE_BUILD_TYPE=Release $werror ;;
        sanitize) run_config sanitize asan -DCMAKE_BUILD_TYPE=Debug -DKOX_SANITIZE=ON $werror ;;
        clang) run_config clang clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
                   -DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_C_FLAGS=-Werror -Wshadow" \
                   "-DCMAKE_CXX_FLAGS=-Werror -Wshadow" ;;
    esac
done
echo "=== summary$summary"
[ $failed = no ]
