#!/bin/sh
# Builds the Debian package velquist_<version>_<arch>.deb with Debian's build
# flags and checks it with lintian. With --test it then runs the package
# tests (ctest -L package), which install the package into a clean Debian 12
# root made with debootstrap (needs root and a Debian mirror).
#
# VELQUIST_PACKAGE_BUILD  build folder (default: build-deb)
# VELQUIST_CACHE          where the clean root is kept between runs, as for
#                         every script (default: $XDG_CACHE_HOME/velquist,
#                         that is ~/.cache/velquist)
set -eu
cd "$(dirname "$0")/.."
run_tests=
case "${1:-}" in
    --test) run_tests=1 ;;
    "") ;;
    *) echo "usage: $0 [--test]" >&2; exit 64 ;;
esac

./scripts/install-deps.sh
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
# dpkg-dev: dpkg-buildflags and dpkg-shlibdeps; file: CPack finds the ELF
# files for dpkg-shlibdeps with it; appstream and desktop-file-utils check the
# AppStream description and the menu entry.
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    dpkg-dev file lintian debootstrap man-db appstream desktop-file-utils >/dev/null

build=${VELQUIST_PACKAGE_BUILD:-build-deb}
# Hardened as Debian builds its own packages: fortified functions, stack
# protector, read-only relocations, immediate binding.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_INSTALL_PREFIX=/usr -DVELQUIST_UDEV_RULES_DIR=/lib/udev/rules.d \
    -DVELQUIST_SYSTEMD_UNIT_DIR=/lib/systemd/system \
    -DVELQUIST_BUILD_TESTS=OFF -DVELQUIST_BUILD_BENCH=OFF -DVELQUIST_PACKAGE_TEST=ON \
    -DVELQUIST_PACKAGE_TEST_CACHE="${VELQUIST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velquist}"

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
cmake --build "$build" --target package
deb=$build/$(cd "$build" && ls velquist_*.deb)
if [ -n "$run_tests" ]; then
    # Lintian is one of the package tests.
    cd "$build"
    exec ctest -L package --output-on-failure
fi
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
lintian --pedantic --fail-on error,warning,pedantic --display-info "$deb"
appstreamcli validate --pedantic --no-net packaging/org.velquist.velquist.metainfo.xml
desktop-file-validate packaging/velquist.desktop
echo "built $deb"
