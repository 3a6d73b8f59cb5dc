#!/bin/sh
# Installs the Debian packages the build and the tests need, only those missing.
# Runs apt-get as root, or through sudo when not root.
set -eu
packages="cmake ninja-build g++ pkg-config
gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi
libgtest-dev libgmock-dev libbenchmark-dev libunicorn-dev nlohmann-json3-dev
gdb-multiarch picocom socat tmux sox sigrok-cli librsvg2-bin python3
libboost-dev nodejs chromium"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# npm comes with some builds of Node.js (e.g. NodeSource's) and as a package of its own in Debian.
command -v npm >/dev/null 2>&1 || missing="$missing npm"
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
