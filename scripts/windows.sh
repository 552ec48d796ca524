#!/bin/sh
# The Windows build, made here with Debian's own packages: the mingw-w64
# cross compiler, Qt 5.15 (static), libqrencode and zint built from Debian's
# source packages, then velquist.exe and velquist-cli.exe, packed into a zip that
# runs on a Windows machine with nothing else installed.
#
#   scripts/windows.sh            everything below, in order
#   scripts/windows.sh ci         the same without building the cross Qt: says
#                                 so in one line and succeeds when it is missing
#   scripts/windows.sh deps       Debian packages and the deb-src entry
#   scripts/windows.sh qt         the cross Qt in the cache (kept once built),
#                                 with its SQL module over Debian's SQLite
#   scripts/windows.sh psql       Qt's PostgreSQL driver over libpq and OpenSSL,
#                                 each built from Debian's source (openssl, libpq
#                                 build those alone)
#   scripts/windows.sh qrencode   libqrencode in the cache (kept once built)
#   scripts/windows.sh zint       zint (the labels' symbols) in the cache, likewise
#   scripts/windows.sh build      both programs and the Windows-side tests
#   scripts/windows.sh zip        the zip and the installer (MSI) from the build
#   scripts/windows.sh test       the wine tests (CTest label windows)
#
# The cache lives outside the clone so that a new clone, and CI, reuse it:
# VELQUIST_CACHE, as for every script (default $XDG_CACHE_HOME/velquist, that
# is ~/.cache/velquist). The cross build tree is VELQUIST_WINDOWS_BUILD
# (default build-windows in the clone).
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${VELQUIST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velquist}
qt_root=$cache/qt5-mingw
qt_prefix=$qt_root/build
# The marker names what was built: a cache from before the SQL module
# (its marker .velquist-qt-complete) is completed in place, not rebuilt.
qt_done=$qt_prefix/.velquist-qt-sql-complete
qr_root=$cache/qrencode-mingw
ssl_root=$cache/openssl-mingw
ssl_prefix=$ssl_root/prefix
ssl_done=$ssl_prefix/.velquist-openssl-complete
pq_root=$cache/libpq-mingw
pq_prefix=$pq_root/prefix
pq_done=$pq_prefix/.velquist-libpq-complete
psql_done=$qt_prefix/.velquist-qt-psql-complete
qr_prefix=$qr_root/prefix
qr_done=$qr_prefix/.velquist-qrencode-complete
# The Windows print spooler's plugin (labels on a system printer), added to
# a cross Qt cached before it was.
print_done=$qt_prefix/.velquist-qt-printsupport-complete
zint_root=$cache/zint-mingw
zint_prefix=$zint_root/prefix
zint_done=$zint_prefix/.velquist-zint-2-complete
winbuild=${VELQUIST_WINDOWS_BUILD:-$repo/build-windows}
hostbuild=${VELQUIST_HOST_BUILD:-$repo/build}
toolchain=$repo/packaging/mingw-w64-x86_64.cmake
cross=x86_64-w64-mingw32
jobs=${VELQUIST_WINDOWS_JOBS:-2}

log() { echo "windows.sh: $*" >&2; }

apt_install() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q "$@"
}

# Source packages come from the same suites as the binary ones: a deb-src
# twin of each deb822 entry that has none.
add_deb_src() {
    if grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return 1
    fi
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        sed 's/^Types: deb$/Types: deb-src/' "$f" \
            >"/etc/apt/sources.list.d/velquist-src-$(basename "$f")"
    done
    if [ -f /etc/apt/sources.list ] && grep -qs '^deb ' /etc/apt/sources.list; then
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/velquist-src.list
    fi
    return 0
}

deps() {
    added=0
    add_deb_src && added=1
    if [ "$added" = 1 ] || [ ! -x /usr/bin/$cross-g++-posix ] || [ ! -x /usr/lib/wine/wine64 ]; then
        apt-get -o DPkg::Lock::Timeout=600 update -q
    fi
    apt_install g++-mingw-w64-x86-64-posix wine64 dpkg-dev cmake make pkg-config perl python3 \
        zip unzip xvfb x11-utils imagemagick procps fonts-wqy-microhei fonts-dejavu-core wixl tcl \
        postgresql openssl
    # Qt and the programs use the POSIX thread model (std::thread, std::mutex).
    update-alternatives --set $cross-g++ /usr/bin/$cross-g++-posix >/dev/null
    update-alternatives --set $cross-gcc /usr/bin/$cross-gcc-posix >/dev/null
}

# apt-get source into $1, once; prints the unpacked folder. When the archive
# serves the upstream tarball but not the small Debian packaging tarball
# (seen for qrencode), the upstream tarball is unpacked on its own once its
# SHA-256 matches the one the .dsc lists.
fetch_source() {
    dir=$1 package=$2
    mkdir -p "$dir"
    existing=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "*[0-9]*" | head -n 1)
    if [ -z "$existing" ]; then
        (cd "$dir" && apt-get source -q "$package" >&2) || (cd "$dir" && unpack_orig >&2) ||
            (cd "$dir" && older_source "$package" >&2)
        existing=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "*[0-9]*" | head -n 1)
    fi
    [ -n "$existing" ] || { log "no source for $package"; exit 1; }
    echo "$existing"
}

# The newest version is not always on the mirror yet (seen for a security
# update of openssl): the newest older one of the archive's that is.
older_source() {
    for version in $(apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -V -r | tail -n +2); do
        rm -f ./*.dsc ./*.tar.* 2>/dev/null
        if apt-get source -q "$1=$version"; then
            log "$1: the newest source is not served; took $version"
            return 0
        fi
    done
    return 1
}

unpack_orig() {
    dsc=$(ls ./*.dsc | head -n 1)
    orig=$(ls ./*.orig.tar.* | head -n 1)
    [ -f "$dsc" ] && [ -f "$orig" ] || return 1
    want=$(sed -n '/^Checksums-Sha256:/,/^[^ ]/p' "$dsc" | awk -v f="$(basename "$orig")" '$3 == f {print $1}')
    have=$(sha256sum "$orig" | cut -d' ' -f1)
    if [ -z "$want" ] || [ "$want" != "$have" ]; then
        log "$orig does not match $dsc"
        return 1
    fi
    log "Debian packaging tarball unavailable; unpacking $(basename "$orig") as listed in $(basename "$dsc")"
    tar xf "$orig"
}

# qt_make SOURCE DIR [TARGET...]: qmake DIR's project on its own (its
# subfolders only when a target needs them), then make.
qt_make() {
    qt_src=$1 dir=$2
    shift 2
    if [ ! -f "$qt_prefix/$dir/Makefile" ]; then
        mkdir -p "$qt_prefix/$dir"
        (cd "$qt_prefix/$dir" && "$qt_prefix/bin/qmake" -o Makefile "$qt_src/$dir")
    fi
    make -j"$jobs" -C "$qt_prefix/$dir" "$@"
}

# Debian's Qt source leaves out the SQLite that Qt bundles; Qt's SQLite
# driver is built instead over the amalgamation made from Debian's sqlite3
# source (its own tool, run by tclsh), compiled there by the cross compiler.
sqlite_for_qt() {
    qt_src=$1
    [ -f "$qt_src/src/3rdparty/sqlite/sqlite3.c" ] && return
    sq_src=$(fetch_source "$cache/sqlite3/src" sqlite3)
    log "making the SQLite amalgamation from $sq_src"
    rm -rf "$cache/sqlite3/build"
    mkdir -p "$cache/sqlite3/build"
    (cd "$cache/sqlite3/build" && "$sq_src/configure" --disable-tcl >configure.log 2>&1 &&
        make sqlite3.c >make.log 2>&1) || { log "the amalgamation failed: $cache/sqlite3/build"; exit 1; }
    mkdir -p "$qt_src/src/3rdparty/sqlite"
    cp "$cache/sqlite3/build/sqlite3.c" "$cache/sqlite3/build/sqlite3.h" "$qt_src/src/3rdparty/sqlite/"
}

qt() {
    if [ -f "$qt_done" ]; then
        log "cross Qt already in $qt_prefix"
        return
    fi
    src=$(fetch_source "$qt_root/src" qtbase-opensource-src)
    sqlite_for_qt "$src"
    log "building the cross Qt from $src into $qt_prefix (45 to 110 minutes on 2 cores)"
    start=$(date +%s)
    mkdir -p "$qt_prefix"
    cd "$qt_prefix"
    # The prefix is the build tree itself: nothing to install, and only the
    # parts the programs need are built. No tablet input, so the windows
    # platform plugin needs no wintab.h (Debian's tarball leaves it out).
    if [ ! -f Makefile ]; then
        "$src/configure" -prefix "$qt_prefix" \
            -xplatform win32-g++ -device-option CROSS_COMPILE=$cross- \
            -opensource -confirm-license -release -static -static-runtime \
            -nomake examples -nomake tests -no-opengl -no-dbus -no-icu \
            -qt-zlib -qt-libpng -qt-libjpeg -qt-freetype -qt-pcre -qt-harfbuzz \
            -sql-sqlite -qt-sqlite -no-sql-odbc -no-sql-psql -no-sql-mysql \
            -no-openssl -no-feature-tabletevent >configure.log 2>&1 ||
            { tail -n 40 configure.log >&2; exit 1; }
    fi
    # Core, Gui, Widgets, Test, Sql (the ledger), Network and PrintSupport,
    # and what the windows platform plugin needs; Xml and Concurrent are left
    # unbuilt.
    qt_make "$src" src sub-testlib-make_first sub-winmain-make_first \
        sub-platformsupport-make_first sub-sql-make_first sub-network-make_first \
        sub-printsupport-make_first
    # Only these plugins are made known to CMake, which links every plugin
    # it knows of into a static program: the windows platform (minimal and
    # offscreen for tests), the Windows Vista style, .ico images, the print
    # spooler (labels on a system printer) and Qt's own
    # SQLite. The PostgreSQL driver comes later, over libpq (build_psql).
    for plugin in platforms/windows platforms/minimal platforms/offscreen \
        styles/windowsvista imageformats/ico printsupport/windows; do
        qt_make "$src" "src/plugins/$plugin"
    done
    touch "$print_done"
    qt_make "$src" src/plugins/sqldrivers sub-sqlite-make_first
    echo "$(($(date +%s) - start))" >"$qt_done"
    log "cross Qt built in $(($(date +%s) - start)) s"
}

# OpenSSL for libpq's TLS (sslmode=verify-full), static, from Debian's source.
build_openssl() {
    if [ -f "$ssl_done" ]; then
        log "OpenSSL already in $ssl_prefix"
        return
    fi
    src=$(fetch_source "$ssl_root/src" openssl)
    log "building OpenSSL from $src into $ssl_prefix"
    start=$(date +%s)
    rm -rf "$ssl_root/build"
    mkdir -p "$ssl_root/build"
    (cd "$ssl_root/build" &&
        "$src/Configure" mingw64 --cross-compile-prefix=$cross- --prefix="$ssl_prefix" \
            --libdir=lib no-shared no-tests no-engine no-module \
            >configure.log 2>&1 &&
        make -j"$jobs" build_libs >make.log 2>&1 &&
        make install_dev >install.log 2>&1) ||
        { log "OpenSSL failed: $ssl_root/build"; exit 1; }
    echo "$(($(date +%s) - start))" >"$ssl_done"
    log "OpenSSL built in $(($(date +%s) - start)) s"
}

# libpq, the PostgreSQL client library, static, over that OpenSSL, from
# Debian's PostgreSQL source: only what libpq needs is built.
build_libpq() {
    if [ -f "$pq_done" ]; then
        log "libpq already in $pq_prefix"
        return
    fi
    build_openssl
    src=$(fetch_source "$pq_root/src" postgresql-15)
    log "building libpq from $src into $pq_prefix"
    start=$(date +%s)
    rm -rf "$pq_root/build"
    mkdir -p "$pq_root/build"
    b=$pq_root/build
    (cd "$b" &&
        "$src/configure" --host=$cross --prefix="$pq_prefix" --with-ssl=openssl \
            --without-readline --without-zlib --without-icu --without-gssapi \
            --without-ldap --disable-nls \
            CPPFLAGS="-I$ssl_prefix/include" LDFLAGS="-L$ssl_prefix/lib" \
            LIBS="-lssl -lcrypto -lws2_32 -lcrypt32 -luser32 -ladvapi32 -lgdi32" \
            >configure.log 2>&1 &&
        make -C src/include >make.log 2>&1 &&
        make -C src/common -j"$jobs" >>make.log 2>&1 &&
        make -C src/port -j"$jobs" >>make.log 2>&1 &&
        make -C src/interfaces/libpq -j"$jobs" >>make.log 2>&1) ||
        { log "libpq failed: $b (make.log)"; exit 1; }
    mkdir -p "$pq_prefix/lib" "$pq_prefix/include"
    # On Windows PostgreSQL's libpq.a is the DLL's import library: the static
    # library is made from libpq's objects (its version resource left out).
    rm -f "$pq_prefix/lib/libpq.a"
    $cross-ar rcs "$pq_prefix/lib/libpq.a" $(ls "$b"/src/interfaces/libpq/*.o | grep -v win32ver)
    # libpq brings its own small pthread functions for Windows, with types of
    # its own; renamed, they keep to libpq and leave winpthreads to the rest.
    for f in pthread_self pthread_setspecific pthread_getspecific pthread_mutex_init \
        pthread_mutex_lock pthread_mutex_unlock; do
        echo "$f pq_$f"
    done >"$pq_root/pthread.syms"
    $cross-objcopy --redefine-syms="$pq_root/pthread.syms" "$pq_prefix/lib/libpq.a"
    cp "$b/src/common/libpgcommon.a" "$b/src/port/libpgport.a" "$pq_prefix/lib/"
    # Qt's driver reads the server version from pg_config.h too.
    cp "$src/src/interfaces/libpq/libpq-fe.h" "$src/src/interfaces/libpq/libpq-events.h" \
        "$src/src/include/postgres_ext.h" "$src/src/include/pg_config_manual.h" \
        "$b/src/include/pg_config_ext.h" "$b/src/include/pg_config.h" "$pq_prefix/include/"
    echo "$(($(date +%s) - start))" >"$pq_done"
    log "libpq built in $(($(date +%s) - start)) s"
}

# Qt's PostgreSQL driver (QPSQL) over the static libpq, into the cross Qt:
# the SQL drivers configured on their own (a folder outside Qt's build
# tree), which Qt's sources allow for drivers added later.
build_psql_driver() {
    if [ -f "$psql_done" ]; then
        log "the PostgreSQL driver already in $qt_prefix"
        return
    fi
    build_libpq
    src=$(find "$qt_root/src" -mindepth 1 -maxdepth 1 -type d -name 'qtbase*' | head -n 1)
    log "building Qt's PostgreSQL driver over $pq_prefix"
    d=$qt_root/psql-build
    libs="-L$pq_prefix/lib -L$ssl_prefix/lib -lpq -lpgcommon -lpgport -lssl -lcrypto"
    libs="$libs -lws2_32 -lsecur32 -lcrypt32 -lwldap32 -luser32 -ladvapi32 -lgdi32 -lshell32"
    rm -rf "$d"
    mkdir -p "$d"
    (cd "$d" && "$qt_prefix/bin/qmake" -o Makefile "$src/src/plugins/sqldrivers" -- \
        -sql-psql -no-sql-sqlite -no-sql-odbc "PSQL_INCDIR=$pq_prefix/include" \
        "PSQL_LIBS=$libs" >qmake.log 2>&1) || { tail -n 30 "$d/qmake.log" >&2; exit 1; }
    grep -q 'PostgreSQL \.* yes' "$d/qmake.log" ||
        { log "the PostgreSQL driver was not configured: $d/qmake.log"; exit 1; }
    make -j"$jobs" -C "$d" >"$d/make.log" 2>&1 || { tail -n 30 "$d/make.log" >&2; exit 1; }
    touch "$psql_done"
}

build_qrencode() {
    if [ -f "$qr_done" ]; then
        log "libqrencode already in $qr_prefix"
        return
    fi
    src=$(fetch_source "$qr_root/src" qrencode)
    log "building libqrencode from $src into $qr_prefix"
    cmake -S "$src" -B "$qr_root/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$qr_prefix" \
        -DBUILD_SHARED_LIBS=NO -DWITH_TOOLS=NO -DWITH_TESTS=NO >&2
    cmake --build "$qr_root/build" -j"$jobs" >&2
    cmake --install "$qr_root/build" >&2
    touch "$qr_done"
}

build_print_plugin() {
    [ -f "$print_done" ] && return
    src=$(find "$qt_root/src" -mindepth 1 -maxdepth 1 -type d -name 'qtbase*' | head -n 1)
    log "building Qt's Windows print support plugin"
    qt_make "$src" src/plugins/printsupport/windows
    touch "$print_done"
}

# zint's static library for the labels' symbols (its shared one and its
# command-line program are built beside it and left unused). Its internal
# utf8_to_unicode is also libpq's (libpgcommon), both linked statically into
# the programs: zint's gets a name of its own.
build_zint() {
    if [ -f "$zint_done" ]; then
        log "zint already in $zint_prefix"
        return
    fi
    src=$(fetch_source "$zint_root/src" zint)
    log "building zint from $src into $zint_prefix"
    cmake -S "$src" -B "$zint_root/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$zint_prefix" \
        -DZINT_STATIC=ON -DZINT_USE_PNG=OFF -DZINT_USE_QT=OFF \
        -DCMAKE_C_FLAGS=-Dutf8_to_unicode=zint_utf8_to_unicode >&2
    cmake --build "$zint_root/build" -j"$jobs" --target zint-static >&2
    mkdir -p "$zint_prefix/lib" "$zint_prefix/include"
    cp "$zint_root/build/backend/libzint-static.a" "$zint_prefix/lib/"
    cp "$src/backend/zint.h" "$zint_prefix/include/"
    touch "$zint_done"
}

build() {
    if [ ! -f "$qt_done" ]; then
        log "no cross Qt in $qt_prefix: run '$0 qt' first"
        exit 1
    fi
    build_qrencode
    build_zint
    build_print_plugin
    cmake -S "$repo" -B "$winbuild" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release \
        "-DVELQUIST_WINDOWS_PREFIXES=$qt_prefix;$qr_prefix;$zint_prefix;$pq_prefix;$ssl_prefix" \
        -DVELQUIST_BUILD_TESTS=OFF -DVELQUIST_BUILD_BENCH=OFF -DVELQUIST_HOST_BUILD="$hostbuild"
    cmake --build "$winbuild" -j"$jobs"
}

# velquist-<version>-windows-x64.zip: the two programs, stripped, with the
# licence texts of what is linked into them.
pack() {
    version=$(sed -n 's/^project(Velquist VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
    name=velquist-$version-windows-x64
    stage=$winbuild/zip/$name
    rm -rf "$winbuild/zip"
    mkdir -p "$stage/licenses"
    cp "$winbuild/app/velquist.exe" "$winbuild/cli/velquist-cli.exe" "$stage/"
    $cross-strip "$stage/velquist.exe" "$stage/velquist-cli.exe"
    qt_src=$(find "$qt_root/src" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    qr_src=$(find "$qr_root/src" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    cp "$qt_src/LICENSE.LGPL3" "$stage/licenses/Qt-LGPL-3.0.txt"
    cp "$qt_src/LICENSE.GPL3" "$stage/licenses/Qt-GPL-3.0.txt"
    third=$qt_src/src/3rdparty
    cp "$third/freetype/docs/FTL.TXT" "$stage/licenses/FreeType-FTL.txt"
    cp "$third/harfbuzz-ng/COPYING" "$stage/licenses/HarfBuzz.txt"
    cp "$third/libpng/LICENSE" "$stage/licenses/libpng.txt"
    cp "$third/pcre2/LICENCE" "$stage/licenses/PCRE2.txt"
    cp "$third/zlib/LICENSE" "$stage/licenses/zlib.txt"
    cp "$qr_src/COPYING" "$stage/licenses/libqrencode-LGPL-2.1.txt"
    zint_src=$(find "$zint_root/src" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    cp "$zint_src/LICENSE" "$stage/licenses/zint-BSD-3-Clause.txt"
    ssl_src=$(find "$ssl_root/src" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    pq_src=$(find "$pq_root/src" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    cp "$ssl_src/LICENSE.txt" "$stage/licenses/OpenSSL-Apache-2.0.txt"
    cp "$pq_src/COPYRIGHT" "$stage/licenses/PostgreSQL-libpq.txt"
    printf 'SQLite is in the public domain (https://www.sqlite.org/copyright.html).\r\n' \
        >"$stage/licenses/SQLite.txt"
    cp /usr/share/doc/mingw-w64-common/copyright "$stage/licenses/mingw-w64-runtime.txt"
    cp "$repo/LICENSE" "$stage/LICENSE.txt"
    sed -i 's/$/\r/' "$stage/LICENSE.txt"
    # The corresponding source, offered beside the zip: Velquist's own, and the
    # Debian source packages the linked-in Qt and libqrencode were built from.
    git -C "$repo" archive --format=zip --prefix="velquist-$version/" \
        -o "$winbuild/zip/velquist-$version-source.zip" HEAD
    qt_version=$(basename "$qt_src")
    qr_version=$(basename "$qr_src")
    cat >"$stage/README.txt" <<TEXT
Velquist $version for 64-bit Windows

velquist.exe      the window
velquist-cli.exe  the same operations from a command prompt (velquist-cli --help)

Both run as they are: Qt, the C++ runtime, libqrencode and zint are linked in.
They read ZKAssistant.ini and ZK_SN.ini from the current folder when either
is there, else from the folder of the .exe files (or the folder named by
VELQUIST_CONFIG_DIR or velquist-cli --config-dir), and create ZK_SN.ini with
its defaults when it is missing. Set VELQUIST_SIMULATE=1 to try them without a
device.

Licence: Velquist is free software under the GNU General Public License,
version 3 or (at your option) any later version (LICENSE.txt). It comes with
no warranty. The programs link Qt, libqrencode and zint in statically; their
licences are in the folder licenses. The corresponding source is offered with
this zip: velquist-$version-source.zip (Velquist) and the Debian source
packages $qt_version, $qr_version and $(basename "$zint_src") (Qt, libqrencode and zint as built here,
"apt-get source" on Debian 12), which the distributor of this zip passes on
on request for at least three years.
TEXT
    sed -i 's/$/\r/' "$stage/README.txt"
    (cd "$winbuild/zip" && zip -q -r -X "$name.zip" "$name")
    log "packed $winbuild/zip/$name.zip:"
    unzip -l "$winbuild/zip/$name.zip" >&2

    # The installer: the zip's files under Program Files\Velquist, with the
    # default ZK_SN.ini there (a user cannot create it in Program Files), and
    # a Start-menu entry (packaging/velquist.wxs).
    msi_stage=$winbuild/msi-stage
    rm -rf "$msi_stage"
    cp -r "$stage" "$msi_stage"
    printf '[SN1]\r\nname = SN\r\noffset = 0x1FE000\r\nlength=12' >"$msi_stage/ZK_SN.ini"
    (cd "$winbuild" && wixl -a x64 -D Version="$version" -D SourceDir=msi-stage \
        -o "zip/$name.msi" "$repo/packaging/velquist.wxs")
    rm -rf "$msi_stage"
    log "packed $winbuild/zip/$name.msi"
}

# The wine tests need tst_cli, tst_cliadmin, tst_cliledger and tst_clilabel from the Linux
# build to drive velquist-cli.exe, and its velquist-cli to compare with.
run_tests() {
    if [ ! -x "$hostbuild/tests/cli/tst_cli" ] || [ ! -x "$hostbuild/tests/cli/tst_cliadmin" ] ||
        [ ! -x "$hostbuild/tests/cli/tst_cliledger" ] || [ ! -x "$hostbuild/tests/cli/tst_clilabel" ] ||
        [ ! -x "$hostbuild/cli/velquist-cli" ]; then
        cmake -S "$repo" -B "$hostbuild"
        cmake --build "$hostbuild" -j"$jobs" --target tst_cli tst_cliadmin tst_cliledger tst_clilabel \
            velquist-cli
    fi
    start=$(date +%s)
    cd "$winbuild"
    status=0
    ctest -L windows --output-on-failure || status=$?
    log "wine tests took $(($(date +%s) - start)) s"
    return "$status"
}

case "${1:-all}" in
deps) deps ;;
qt) qt ;;
sqlite) sqlite_for_qt "$(fetch_source "$qt_root/src" qtbase-opensource-src)" ;;
qrencode) build_qrencode ;;
zint) build_zint ;;
openssl) build_openssl ;;
libpq) build_libpq ;;
psql) build_psql_driver ;;
build) build ;;
zip) pack ;;
test) run_tests ;;
all)
    deps
    qt
    build_psql_driver
    build
    pack
    run_tests
    ;;
# CI: everything but the cross Qt, which only a run with time to spare builds.
ci)
    if [ ! -f "$qt_done" ]; then
        echo "Windows build and wine tests SKIPPED: no cross Qt in $qt_prefix (scripts/windows.sh qt builds it once, 45 to 110 minutes on 2 cores)"
        exit 0
    fi
    deps
    build_psql_driver
    build
    pack
    run_tests
    ;;
*)
    echo "usage: $0 [all|ci|deps|qt|sqlite|openssl|libpq|psql|qrencode|zint|build|zip|test]" >&2
    exit 64
    ;;
esac
