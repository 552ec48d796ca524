# Cross build for 64-bit Windows with Debian's mingw-w64 compiler (POSIX
# threads, for std::thread and std::mutex). The cross Qt and libqrencode are
# found in the prefixes listed in VELQUIST_WINDOWS_PREFIXES; scripts/windows.sh
# builds both and passes them:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=packaging/mingw-w64-x86_64.cmake \
#         "-DVELQUIST_WINDOWS_PREFIXES=/path/to/qt;/path/to/qrencode"
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELQUIST_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELQUIST_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELQUIST_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VELQUIST_MINGW_TRIPLET}-windres)

# try_compile projects read this file again; hand them the prefixes too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELQUIST_WINDOWS_PREFIXES)

# Headers, libraries and CMake packages come from the cross prefixes only,
# never from the Linux system; programs (moc, uic, rcc, pkg-config) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VELQUIST_MINGW_TRIPLET} ${VELQUIST_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(velquist_pkgconfig_dirs "")
foreach(prefix IN LISTS VELQUIST_WINDOWS_PREFIXES)
    list(APPEND velquist_pkgconfig_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" velquist_pkgconfig_dirs "${velquist_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${velquist_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# One self-contained .exe each: the C and C++ runtimes and winpthreads are
# linked in, so nothing but the system's own DLLs is needed at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
