#!/bin/sh
# Builds and runs every test in three configurations: a release build, a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, and a clang
# build with -Wshadow. Every warning is an error in all three.
#   scripts/test.sh            all configurations
#   scripts/test.sh release    release only
#   scripts/test.sh sanitize   sanitizers only
#   scripts/test.sh clang      clang only
set -eu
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
sh scripts/deps.sh
jobs=$(nproc)

werror="-DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror"

run_config() {
    name=$1; shift
    echo "=== $name build"
    cmake -S . -B "build/$name" "$@" >/dev/null
    cmake --build "build/$name" -j"$jobs"
    echo "=== $name tests"
    (cd "build/$name" && ctest -j2 --output-on-failure)
}

case $which in
    all|release) run_config release -DCMAKE_BUILD_TYPE=Release $werror ;;
esac
case $which in
    all|sanitize) run_config asan -DCMAKE_BUILD_TYPE=Debug -DKOX_SANITIZE=ON $werror ;;
esac
case $which in
    all|clang) run_config clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
                   -DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_C_FLAGS=-Werror -Wshadow" \
                   "-DCMAKE_CXX_FLAGS=-Werror -Wshadow" ;;
esac
