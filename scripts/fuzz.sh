#!/bin/sh
# Builds the libFuzzer targets with Debian's clang (build-fuzz) and runs each
# for a bounded time: ctest -L fuzz. VELQUIST_FUZZ_SECONDS (default 20) sets
# how long each target runs.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi
# clang-14 and its sanitizer and libFuzzer runtimes.
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    clang-14 libclang-rt-14-dev llvm-14
seconds=${VELQUIST_FUZZ_SECONDS:-20}
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELQUIST_FUZZ=ON -DVELQUIST_BUILD_TESTS=OFF -DVELQUIST_BUILD_BENCH=OFF \
    -DVELQUIST_FUZZ_SECONDS="$seconds"
cmake --build build-fuzz -j2 --target velquist_fuzzers
cd build-fuzz
ctest --output-on-failure -j2 -L fuzz
