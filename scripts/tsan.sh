#!/bin/sh
# The station's tests built with ThreadSanitizer: its workers share the
# simulated backend, the allocator and the record across threads.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUIST_TSAN=ON \
    -DVELQUIST_BUILD_BENCH=OFF
cmake --build build-tsan -j2 --target tst_station tst_record
cd build-tsan
export TSAN_OPTIONS="halt_on_error=1 suppressions=$(pwd)/../tests/tsan.supp"
ctest --output-on-failure -R '^tst_(station|record)$'
