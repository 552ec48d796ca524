#!/bin/sh
# The README's examples as a user would run them, against the simulated
# device: the batch of addresses (also with no device, where it must stop
# cleanly) and the station's job file.
# Usage: readme-examples.sh README CLI_FOLDER
set -u
readme=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
PATH=$(cd "$2" && pwd):$PATH
export PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
# The station's ledger: this run's own, never the user's.
XDG_DATA_HOME=$work/data
export XDG_DATA_HOME
failed=0
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failed=1; }

# The fenced block after the line "<!-- example: NAME ...".
block() {
    awk -v name="$1" '
        index($0, "<!-- example: " name " ") == 1 { found = 1; next }
        found && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }' "$readme"
}

block batch >batch.sh
block job.ini >job.ini
[ -s batch.sh ] || fail "the README has no batch example"
[ -s job.ini ] || fail "the README has no job.ini example"

# What the examples take as given: serials, a package, a record folder.
i=100
: >serials.txt
while [ $i -lt 120 ]; do
    echo "SN0000000$i" >>serials.txt
    i=$((i + 1))
done
python3 - <<'PY'
body = bytes((i * 37 + 11) & 0xFF for i in range(4092))
crc = 0
for b in body:
    crc ^= b << 8
    for _ in range(8):
        crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
open("firmware.ZKA", "wb").write(body + bytes([crc & 0xFF, crc >> 8, 0, 0]))
PY
echo '{"interfaces": []}' >none.json

# The batch on one device: ten addresses, then a serial and the upgrade.
VELQUIST_SIMULATE=1 sh -eu -c '. ./batch.sh; echo "next=$next"' >batch.out 2>batch.err
status=$?
if [ $status -eq 0 ]; then ok "batch: exit 0"; else fail "batch: exit $status: $(cat batch.err)"; fi
if grep -qx 'next=11-22-33-44-55-70' batch.out; then
    ok "batch: ten addresses handed out"
else
    fail "batch: $(tail -n 1 batch.out)"
fi
lines=$(grep -c . line3.csv 2>/dev/null)
if [ "${lines:-0}" -ge 12 ]; then ok "batch: record lines ($lines)"; else fail "batch: record has ${lines:-no} lines"; fi

# No device: the loop ends at its first run, without a traceback.
rm -f line3.csv
VELQUIST_SIMULATE=$work/none.json sh -c '. ./batch.sh; echo "next=$next"' >none.out 2>none.err
if grep -qx 'next=11-22-33-44-55-66' none.out && ! grep -q Traceback none.err; then
    ok "batch without a device: stops where it began"
else
    fail "batch without a device: $(cat none.out none.err)"
fi

# The station's job file, one unit.
VELQUIST_SIMULATE=1 velquist-cli station job.ini --exit-after 1 >station.out 2>station.err
status=$?
if [ $status -eq 0 ] && grep -q 'passed' station.out; then
    ok "job.ini: one unit passed"
else
    fail "job.ini: exit $status: $(cat station.out station.err)"
fi
exit $failed
