#!/bin/sh
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan; every UBSan report is fatal) and runs the default test suite
# with leak detection on. Leaks inside third-party libraries are suppressed
# by tests/lsan.supp; any other leak, memory error or undefined behaviour
# fails the test that hits it.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
root=$(pwd)
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUIST_SANITIZE=ON \
    -DVELQUIST_BUILD_BENCH=OFF
cmake --build build-asan -j2
cd build-asan
# Allocation stacks by the slow unwinder (fast_unwind_on_malloc=0): Debian's
# Qt is built without frame pointers, and the fast one stops at the first Qt
# frame, before the library the suppressions name. Ten frames reach it and
# keep the suite close to its usual speed (its window tests run on real
# timers); a full depth makes it several times slower. The programs the
# tests start (velquist, velquist-cli) inherit these settings.
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=10:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1"
# The window draws nothing with OpenGL, yet on xcb Qt loads its GLX
# integration, whose Mesa driver is unloaded at exit and leaves one of its
# allocations behind where LeakSanitizer can no longer name the library.
export QT_XCB_GL_INTEGRATION=none
labels='slow|kernel|powercut|fuzz|package|windows'
# The kill tests strike velquist-cli at moments timed against its progress.
# Sanitized, it runs several times slower: tst_clikill's own check that some
# kills landed while a serial was out of the list then fails by chance, so it
# runs in the plain suite only; tst_clirecord rarely misses and gets retries.
ctest --output-on-failure -j2 -LE "$labels" -E '^(tst_clikill|tst_clirecord)$' --timeout 600
ctest --output-on-failure -LE "$labels" -R '^tst_clirecord$' --repeat until-pass:3 --timeout 600
