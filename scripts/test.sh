#!/bin/sh
# Installs the dependencies, builds everything and runs the default test suite.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2
cd build
ctest --output-on-failure -j2 -LE 'slow|kernel|powercut' --timeout 300
