#!/bin/sh
# Each program may import only DLLs that every Windows installation has: no
# Qt, C++ runtime or thread library DLLs, so the zip runs as it is (the print
# spooler's winspool.drv is one of Windows' own).
#   imports.sh PROGRAM.exe...
set -eu
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
status=0
for exe in "$@"; do
    dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
    echo "$(basename "$exe"): $(echo $dlls)"
    for dll in $dlls; do
        case "$dll" in
        advapi32.dll | cfgmgr32.dll | comdlg32.dll | dwmapi.dll | gdi32.dll | hid.dll | \
            imm32.dll | kernel32.dll | msvcrt.dll | netapi32.dll | ole32.dll | oleaut32.dll | \
            setupapi.dll | shell32.dll | shlwapi.dll | user32.dll | userenv.dll | uxtheme.dll | \
            version.dll | winmm.dll | ws2_32.dll | wtsapi32.dll | mpr.dll | dnsapi.dll | \
            iphlpapi.dll | crypt32.dll | bcrypt.dll | secur32.dll | rpcrt4.dll | comctl32.dll | \
            winspool.drv) ;;
        *)
            echo "imports.sh: $(basename "$exe") needs $dll, which Windows does not ship" >&2
            status=1
            ;;
        esac
    done
done
exit "$status"
