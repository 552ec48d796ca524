#!/bin/sh
# The tests labelled powercut: a station in the kernel tests' qemu guest, its
# ledger, SN list and record on an ext4 disk, the power cut ten times at
# random moments (tests/powercut). Installs qemu, busybox-static and
# e2fsprogs, builds the two programs it runs and runs it.
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
[ -f build/CMakeCache.txt ] || ./scripts/install-deps.sh
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends qemu-system-x86 busybox-static python3 \
    xz-utils e2fsprogs
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2 --target velquist-cli --target velquist-sim
t0=$(date +%s)
cd build
ctest -V -L powercut --timeout 1500
echo "power-cut tests: $(($(date +%s) - t0)) s" >&2
