#!/bin/sh
# Installs packages that are missing (Debian): the one installer of the
# build scripts.
#   scripts/deps.sh              what the native build and its tests need
#   scripts/deps.sh PACKAGE...   these (NAME:ARCH adds ARCH to dpkg first)
set -eu
if [ $# -gt 0 ]; then
    pkgs=$*
else
    pkgs="cmake make g++ clang libclang-rt-14-dev libgtest-dev binutils procps groff-base man-db busybox"
fi
missing=
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
sudo=
if [ "$(id -u)" != 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "$0: missing packages:$missing" >&2
        echo "$0: run this script as root, or install them as root with: apt-get install$missing" >&2
        exit 1
    fi
    sudo=sudo
fi
# A package of another architecture (libgtest-dev:armel) needs that
# architecture known to dpkg.
native=$(dpkg --print-architecture)
for p in $missing; do
    case $p in *:*) arch=${p#*:} ;; *) continue ;; esac
    [ "$arch" = "$native" ] && continue
    dpkg --print-foreign-architectures | grep -qx "$arch" && continue
    echo "== adding the $arch architecture to dpkg"
    $sudo dpkg --add-architecture "$arch"
done
echo "installing:$missing (a few minutes on a fresh machine)"
echo "== apt-get update"
$sudo apt-get update -q
echo "== apt-get install"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
echo "== installed:$missing"
