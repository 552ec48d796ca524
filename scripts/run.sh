#!/bin/sh
# Installs the dependencies, builds Velquist and starts the window against the
# simulated device (pass a scenario file as $1 to use it instead of one device).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2 --target velquist velquist-cli
export VELQUIST_SIMULATE="${1:-1}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    # No display server (a fresh server or container): run under Xvfb.
    exec xvfb-run -a ./build/app/velquist
fi
exec ./build/app/velquist
