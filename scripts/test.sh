#!/bin/sh
# Builds and runs every test twice: a release build, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/test.sh            both configurations
#   scripts/test.sh release    release only
#   scripts/test.sh sanitize   sanitizers only
set -eu
cd "$(dirname "$0")/.."
usage() {
    echo "usage: $0 [all|release|sanitize]" >&2
    exit 2
}
[ $# -le 1 ] || usage
which=${1:-all}
case $which in
    all|release|sanitize) ;;
    *) usage ;;
esac
sh scripts/deps.sh
jobs=$(nproc)

run_config() {
    name=$1; shift
    echo "=== $name build"
    cmake -S . -B "build/$name" "$@" >/dev/null
    cmake --build "build/$name" -j"$jobs"
    echo "=== $name tests"
    (cd "build/$name" && ctest -j2 --output-on-failure)
}

case $which in
    all|release) run_config release -DCMAKE_BUILD_TYPE=Release ;;
esac
case $which in
    all|sanitize) run_config asan -DCMAKE_BUILD_TYPE=Debug -DKOX_SANITIZE=ON ;;
esac
