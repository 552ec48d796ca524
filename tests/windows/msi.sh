#!/bin/sh
# The installer under wine, in a new prefix: msiexec /i puts both programs
# under Program Files\Velquist with a Start-menu entry, the installed
# velquist-cli.exe answers --version and runs a simulated station on the
# machine's ledger, which it makes under ProgramData, and msiexec /x takes the
# programs away again but keeps that ledger (production data is never
# removed by an uninstall).
#   msi.sh MSI PREFIX VERSION
set -u
here=$(cd "$(dirname "$0")" && pwd)
msi=$1
prefix=$(realpath -m "$2")
version=$3
wine() { "$here/wine-run.sh" "$prefix" "$@"; }
failed=0
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failed=1; }

[ -f "$msi" ] || { echo "msi.sh: no installer at $msi (scripts/windows.sh zip makes it)"; exit 1; }
"$here/wine-run.sh" --fresh --init "$prefix" || exit 1
folder="$prefix/drive_c/Program Files/Velquist"
# The Start-menu entry: in the common Programs folder, or (wine, whose
# installer counts the user as the machine's only one) in the user's.
menu_entry() {
    find "$prefix/drive_c" -path '*/Start Menu/Programs/Velquist/Velquist.lnk' 2>/dev/null | head -n 1
}

wine msiexec /i "$msi" /qn
status=$?
"$(dirname "${VELQUIST_WINE:-/usr/lib/wine/wine64}")/wineserver" -w
if [ $status -eq 0 ]; then ok "msiexec /i: exit 0"; else fail "msiexec /i: exit $status"; fi
for f in velquist.exe velquist-cli.exe LICENSE.txt README.txt ZK_SN.ini licenses/Qt-LGPL-3.0.txt; do
    if [ -f "$folder/$f" ]; then ok "installed: Program Files/Velquist/$f"; else fail "missing: $f"; fi
done
menu=$(menu_entry)
if [ -n "$menu" ]; then ok "Start-menu entry: ${menu#$prefix/}"; else fail "no Start-menu entry"; fi

out=$(wine 'C:\Program Files\Velquist\velquist-cli.exe' --version | tr -d '\r')
if [ "$out" = "velquist-cli $version" ]; then ok "velquist-cli.exe --version: $out"
else fail "velquist-cli.exe --version printed '$out'"; fi

# A station from Program Files: its values from the machine's ledger.
mkdir -p "$prefix/drive_c/station"
printf '[job]\r\nsteps = bt-mac, sn\r\nrecord = record.csv\r\n[bt-mac]\r\nstart = 11-22-33-55-00-00\r\n[sn]\r\nstart = D00000000000\r\n' \
    >"$prefix/drive_c/station/job.ini"
ledger="$prefix/drive_c/ProgramData/Velquist/ledger.db"
out=$(wine 'C:\Program Files\Velquist\velquist-cli.exe' --simulate station 'C:\station\job.ini' \
    --exit-after 1 2>&1 | tr -d '\r')
written=$(tr -d '\r' <"$prefix/drive_c/station/record.csv" 2>/dev/null | grep -c ',written$')
if [ "$written" = 2 ] && [ -f "$ledger" ] && printf '%s\n' "$out" | grep -qi 'ProgramData.Velquist.ledger.db' \
        && ! printf '%s\n' "$out" | grep -q "machine's ledger is not installed"; then
    ok "a simulated station from Program Files: 2 values written, on the ledger under ProgramData"
else
    fail "a simulated station from Program Files ($written written, ledger $(ls "$ledger" 2>&1)): $out"
fi

wine msiexec /x "$msi" /qn
status=$?
"$(dirname "${VELQUIST_WINE:-/usr/lib/wine/wine64}")/wineserver" -w
if [ $status -eq 0 ]; then ok "msiexec /x: exit 0"; else fail "msiexec /x: exit $status"; fi
if [ -e "$folder/velquist-cli.exe" ] || [ -e "$folder/velquist.exe" ] || [ -n "$(menu_entry)" ]; then
    fail "left behind after msiexec /x: $(ls -R "$folder" 2>/dev/null | tr '\n' ' ') $(menu_entry)"
else
    ok "msiexec /x removed the programs and the Start-menu entry"
fi
if [ -f "$ledger" ]; then ok "msiexec /x kept the machine's ledger"
else fail "msiexec /x removed the machine's ledger"; fi
exit $failed
