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
# On a Debian machine, as root or with sudo; installs what it needs
# (multiarch for TARGET, the cross compiler, musl, GoogleTest for TARGET,
# qemu-user-static). The tests run under qemu through a binfmt_misc handler
# that this script registers for the run and removes again, also when the
# build or a test fails.
#
# Result: build/cross-TARGET/kox-TARGET.tar.gz (with --glibc:
# build/cross-TARGET-glibc/kox-TARGET-glibc.tar.gz), laid out as /kox.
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
pkgs="cmake make binutils g++-$triplet qemu-user-static libgtest-dev:$arch"
[ $libc = musl ] && pkgs="$pkgs musl-dev:$arch"
missing=
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    if ! dpkg --print-foreign-architectures | grep -qx "$arch" &&
       [ "$(dpkg --print-architecture)" != "$arch" ]; then
        echo "=== adding the $arch architecture to dpkg"
        $sudo dpkg --add-architecture "$arch"
    fi
    echo "=== installing:$missing"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
fi

# --- build -----------------------------------------------------------------
echo "=== $name build"
musl_setting=
[ $libc = musl ] && musl_setting=$musl
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-cross.cmake" \
    -DKOX_CROSS_TRIPLET=$triplet -DKOX_CROSS_QEMU=qemu-$qemu-static \
    -DKOX_MUSL_TRIPLET="$musl_setting" >/dev/null
cmake --build "$build" -j"$(nproc)"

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

if [ $run_tests = yes ]; then
    register_emulator
    echo "=== $name tests under qemu-$qemu"
    # Dynamically linked target programs (the test binaries, the glibc build)
    # find their loader and libraries here.
    (cd "$build" && QEMU_LD_PREFIX=/usr/$triplet ctest -j2 --output-on-failure)
fi

# --- tarball ---------------------------------------------------------------
echo "=== packing $tarball"
sh scripts/pack.sh "$build" "$tarball"
echo "programs (stripped, $libc):"
for f in "$build"/stage/kox/bin/*; do
    [ -f "$f" ] && ! [ -L "$f" ] || continue
    case $(head -c 2 "$f") in '#!') continue ;; esac
    printf '  %-12s %7d bytes\n' "${f##*/}" "$(wc -c < "$f")"
done
echo "=== done: $tarball"
