#!/bin/sh
# Installs what building and testing need, when it is missing (Debian).
set -eu
pkgs="cmake make g++ clang libclang-rt-14-dev libgtest-dev binutils procps groff-base man-db"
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
echo "installing:$missing (a few minutes on a fresh machine)"
echo "== apt-get update"
$sudo apt-get update -q
echo "== apt-get install"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
echo "== installed:$missing"
