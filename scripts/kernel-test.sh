#!/bin/sh
# The tests labelled kernel: velquist-cli against the simulated device served
# through uhid, in Debian's own kernel under qemu (tests/kernel). Installs
# qemu and busybox-static, builds what is missing and runs them.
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
$SUDO apt-get install -y -qq --no-install-recommends qemu-system-x86 busybox-static python3 xz-utils
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2
t0=$(date +%s)
cd build
ctest -V -L kernel --timeout 900
echo "kernel tests: $(($(date +%s) - t0)) s" >&2
