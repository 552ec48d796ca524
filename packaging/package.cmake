# What a Linux installation holds besides the two programs (installed by app/
# and cli/): the udev rule, the menu entry and its icon, the AppStream
# description, the manual pages and the package's copyright and changelog.
# Then the Debian package made from exactly that installation (CPack's DEB
# generator: the `package` target, or scripts/package.sh with Debian's build
# flags).
if(WIN32 OR APPLE)
    return()
endif()

option(VELQUIST_PACKAGE_TEST
    "Register the Debian package tests (ctest -L package: root, a Debian mirror)" OFF)
set(VELQUIST_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
    "Folder for 60-velquist.rules; a relative path is under the install prefix")
set(VELQUIST_DEB_MAINTAINER
    "Velquist maintainers <maintainers@users.noreply.c-seed-532af261.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(velquist_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/velquist)
install(FILES packaging/60-velquist.rules DESTINATION ${VELQUIST_UDEV_RULES_DIR})
# The headless station, one instance per job (velquist-station@JOB).
set(VELQUIST_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Folder for velquist-station@.service; a relative path is under the install prefix")
install(FILES packaging/velquist-station@.service DESTINATION ${VELQUIST_SYSTEMD_UNIT_DIR})
install(FILES packaging/velquist.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/org.velquist.velquist.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY resources/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES packaging/copyright DESTINATION ${velquist_doc_dir})
# The README and the guides the help and the manual pages point to, and an
# example job.
install(FILES README.md docs/job-file.md docs/json.md docs/administration.md
    docs/example-job.ini DESTINATION ${velquist_doc_dir})
install(FILES packaging/velquist-cli.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME velquist-cli)

# The manual pages need the built velquist-cli (its help text is the page), so
# they are made only where it can run: not when cross-compiling, and not in
# the sanitizer and fuzzing builds, whose leak checks would fail the build.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND AND TARGET velquist-cli AND NOT CMAKE_CROSSCOMPILING
        AND NOT VELQUIST_SANITIZE AND NOT VELQUIST_FUZZ)
    set(docs ${CMAKE_BINARY_DIR}/packaging)
    set(make_docs ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/make_docs.py)
    set(changelog ${CMAKE_SOURCE_DIR}/packaging/changelog)
    if(IS_ABSOLUTE "${VELQUIST_UDEV_RULES_DIR}")
        set(udev_dir ${VELQUIST_UDEV_RULES_DIR})
    else()
        set(udev_dir ${CMAKE_INSTALL_PREFIX}/${VELQUIST_UDEV_RULES_DIR})
    endif()
    file(MAKE_DIRECTORY ${docs})
    add_custom_command(OUTPUT ${docs}/velquist-cli.1.gz
        COMMAND ${make_docs} cli $<TARGET_FILE:velquist-cli>
            ${CMAKE_SOURCE_DIR}/packaging/velquist-cli.1.extra ${changelog}
            ${docs}/velquist-cli.1.gz
        DEPENDS velquist-cli ${CMAKE_SOURCE_DIR}/packaging/make_docs.py
            ${CMAKE_SOURCE_DIR}/packaging/velquist-cli.1.extra ${changelog}
        WORKING_DIRECTORY ${docs}
        COMMENT "Writing velquist-cli.1 from velquist-cli --help")
    add_custom_command(OUTPUT ${docs}/velquist.1.gz
        COMMAND ${make_docs} page ${CMAKE_SOURCE_DIR}/packaging/velquist.1.in ${changelog}
            ${docs}/velquist.1.gz VERSION=${PROJECT_VERSION} UDEV_RULES_DIR=${udev_dir}
        DEPENDS ${CMAKE_SOURCE_DIR}/packaging/make_docs.py
            ${CMAKE_SOURCE_DIR}/packaging/velquist.1.in ${changelog}
        COMMENT "Writing velquist.1")
    add_custom_command(OUTPUT ${docs}/changelog.gz
        COMMAND ${make_docs} gzip ${changelog} ${docs}/changelog.gz
        DEPENDS ${CMAKE_SOURCE_DIR}/packaging/make_docs.py ${changelog})
    add_custom_target(velquist_docs ALL
        DEPENDS ${docs}/velquist-cli.1.gz ${docs}/velquist.1.gz ${docs}/changelog.gz)
    install(FILES ${docs}/velquist.1.gz ${docs}/velquist-cli.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${docs}/changelog.gz DESTINATION ${velquist_doc_dir})
endif()

# The Debian package: velquist_<version>_<architecture>.deb in the build folder.
find_program(VELQUIST_DPKG dpkg)
if(VELQUIST_DPKG)
    execute_process(COMMAND ${VELQUIST_DPKG} --print-architecture
        OUTPUT_VARIABLE velquist_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
    set(velquist_deb_arch amd64)
endif()
set(VELQUIST_DEB_FILE velquist_${PROJECT_VERSION}_${velquist_deb_arch}.deb)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velquist)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELQUIST_DEB_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME ${VELQUIST_DEB_FILE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${velquist_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"configure and upgrade Bluetooth devices over USB HID
Velquist sets up Bluetooth devices on a production line through their USB HID
programming interface: it writes BT and BLE MAC addresses and names (with
auto-increment), serial numbers from a list file or a counter and a USB
identity record, upgrades the firmware, and reads the stored data back as
text and QR code.
.
The package holds the operator's window (velquist), the same operations for
scripted production (velquist-cli), and a udev rule that gives the logged-in
user access to the device without root.")
# Libraries from the binaries (dpkg-shlibdeps); the font is loaded at run time
# for the window's Chinese captions, so no library names it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The station's ledger is opened through Qt's SQLite driver, a plugin; the
# PostgreSQL one is needed only where stations share a server.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wqy-microhei, libqt5sql5-sqlite, passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt5sql5-psql")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The machine's ledger folder, shared by the group plugdev (postinst).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst)
# Folders as Debian expects them whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

if(VELQUIST_PACKAGE_TEST)
    enable_testing()
    add_subdirectory(tests/package-install)
endif()
