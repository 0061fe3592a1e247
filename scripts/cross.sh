#!/bin/sh
# Builds the add-on for a box's CPU, runs the whole test suite under
# user-mode emulation and packs the result for /kox.
#
#   scripts/cross.sh TARGET [--glibc] [--no-test]
#
# TARGET: armel (ARMv5TE, soft float), armhf (ARMv7, hard float) or aarch64.
# By default the programs are linked statically against musl: they need no
# C library on the box. --glibc links them dynamically against glibc
# instead: smaller, but the box's glibc must be at least as new as the
# build's (Debian 12: 2.36).
#
# On a Debian machine, as root or with sudo; installs what it needs through
# scripts/deps.sh (multiarch for TARGET, the cross compiler, musl, and for
# the tests GoogleTest for TARGET and qemu-user-static). The tests run under
# qemu through a binfmt_misc handler that this script registers for the run
# and removes again, also when the build or a test fails. --no-test builds
# the programs only (no tests, no emulator) and packs them.
#
# Result: build/cross-TARGET/kox-TARGET.tar.gz (with --glibc:
# build/cross-TARGET-glibc/kox-TARGET-glibc.tar.gz), laid out as /kox. It is
# packed when the tests fail too; a summary at the end says what was built,
# how the tests went (or that they were not run) and where the tarball is,
# and the status is not 0 when the build or a test failed.
set -eu
cd "$(dirname "$0")/.."

usage() {
    echo "usage: $0 armel|armhf|aarch64 [--glibc] [--no-test]" >&2
    exit 2
}

[ $# -ge 1 ] || usage
target=$1; shift
libc=musl
run_tests=yes
for arg in "$@"; do
    case $arg in
        --glibc) libc=glibc ;;
        --no-test) run_tests=no ;;
        *) usage ;;
    esac
done

case $target in
    armel)   arch=armel triplet=arm-linux-gnueabi   musl=arm-linux-musleabi   qemu=arm ;;
    armhf)   arch=armhf triplet=arm-linux-gnueabihf musl=arm-linux-musleabihf qemu=arm ;;
    aarch64) arch=arm64 triplet=aarch64-linux-gnu   musl=aarch64-linux-musl   qemu=aarch64 ;;
    *) usage ;;
esac

name=$target
[ $libc = glibc ] && name=$target-glibc
build=build/cross-$name
tarball=$build/kox-$name.tar.gz

sudo=
if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null 2>&1 || {
        echo "$0: needs root (or sudo) to install packages and register the emulator" >&2
        exit 1
    }
    sudo=sudo
fi

# --- packages --------------------------------------------------------------
pkgs="cmake make binutils g++-$triplet"
[ $libc = musl ] && pkgs="$pkgs musl-dev:$arch"
[ $run_tests = yes ] && pkgs="$pkgs qemu-user-static libgtest-dev:$arch"
sh scripts/deps.sh $pkgs

# --- build -----------------------------------------------------------------
echo "=== $name build"
musl_setting=
[ $libc = musl ] && musl_setting=$musl
tests_setting=ON
[ $run_tests = yes ] || tests_setting=OFF
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-cross.cmake" \
    -DKOX_CROSS_TRIPLET=$triplet -DKOX_CROSS_QEMU=qemu-$qemu-static \
    -DKOX_MUSL_TRIPLET="$musl_setting" -DKOX_TESTS=$tests_setting >/dev/null ||
    { echo "=== summary: configure failed (above): not built, not tested, no tarball"; exit 1; }
cmake --build "$build" -j"$(nproc)" ||
    { echo "=== summary: build failed (above): not tested, no tarball"; exit 1; }

# --- tests under emulation -------------------------------------------------
binfmt=/proc/sys/fs/binfmt_misc
handler=
mounted=
cleanup() {
    if [ -n "$handler" ] && [ -e "$binfmt/$handler" ]; then
        echo -1 | $sudo tee "$binfmt/$handler" >/dev/null || true
    fi
    if [ -n "$mounted" ]; then
        $sudo umount "$binfmt" || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# A program started by a test (the supervisor, a tool) is exec'ed by the
# kernel, so the kernel must know to hand target binaries to qemu.
register_emulator() {
    if [ ! -e "$binfmt/register" ]; then
        $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
        mounted=yes
    fi
    for f in "$binfmt"/*; do
        case ${f##*/} in register|status) continue ;; esac
        if grep -q "^enabled" "$f" 2>/dev/null && grep -q "qemu-$qemu[-.]\|/$qemu-binfmt" "$f"; then
            echo "=== using the registered emulator ${f##*/}"
            return
        fi
    done
    def=/usr/share/binfmts/qemu-$qemu
    magic=$(sed -n 's/^magic //p' "$def")
    mask=$(sed -n 's/^mask //p' "$def")
    interpreter=$(sed -n 's/^interpreter //p' "$def")
    handler=kox-qemu-$qemu
    # P: keep argv[0] as the caller gave it; F: open the emulator now.
    echo ":$handler:M:0:$magic:$mask:$interpreter:PF" | $sudo tee "$binfmt/register" >/dev/null
    echo "=== registered $handler (removed again at the end)"
}

tests="not run (--no-test)"
tests_failed=no
if [ $run_tests = yes ]; then
    register_emulator
    echo "=== $name tests under qemu-$qemu"
    # Dynamically linked target programs (the test binaries, the glibc build)
    # find their loader and libraries here.
    log=$build/ctest.log
    { (cd "$build" && QEMU_LD_PREFIX=/usr/$triplet ctest -j2 --output-on-failure); echo $? > "$log.status"; } 2>&1 | tee "$log"
    tests=$(grep '% tests passed, ' "$log" | tail -1 || true)
    skipped=$(grep -c '(Skipped)$' "$log" || true)
    [ "$skipped" = 0 ] || tests="$tests; $skipped skipped (their reasons are above)"
    if [ "$(cat "$log.status")" != 0 ]; then
        tests="FAILED: ${tests:-ctest did not finish}"
        tests_failed=yes
    fi
fi

# --- tarball ---------------------------------------------------------------
# Packed whatever the tests said: the summary tells whether to trust it.
echo "=== packing $tarball"
sh scripts/pack.sh "$build" "$tarball"
echo "programs (stripped, $libc):"
for f in "$build"/stage/kox/bin/*; do
    [ -f "$f" ] && ! [ -L "$f" ] || continue
    case $(head -c 2 "$f") in '#!') continue ;; esac
    printf '  %-12s %7d bytes\n' "${f##*/}" "$(wc -c < "$f")"
done
echo "=== summary"
echo "  build: $name ($libc), done"
echo "  tests: $tests"
echo "  tarball: $tarball"
[ $tests_failed = no ]
