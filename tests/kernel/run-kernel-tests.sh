#!/bin/sh
# velquist-cli through the real Linux HID stack. Boots Debian's own kernel
# (taken from its linux-image package, unpacked, not installed) under qemu
# with software emulation and a small initramfs of busybox and the modules,
# shares the host's root read-only over 9p, and in a chroot of it serves the
# simulated device with velquist-sim --uhid and runs velquist-cli against it
# through hidraw (guest-tests.sh). Back on the host it checks what the guest
# wrote, comparing every transcript with the same operation on the in-process
# simulated device.
#
# Usage: run-kernel-tests.sh BUILD_DIR
# Exit status: 0 every check passed, 1 a check failed or the guest did not
# finish, 77 qemu-system-x86_64 is not installed.
#
# Downloads are kept in kernel/ of VELQUIST_CACHE (default
# $XDG_CACHE_HOME/velquist, that is ~/.cache/velquist); what the run leaves is
# in BUILD_DIR/kernel-test.
set -eu

SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:?usage: run-kernel-tests.sh BUILD_DIR}" && pwd)
CACHE=${VELQUIST_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/velquist}/kernel
# Boot plus the runs take well under two minutes; TCG on a busy machine is slow.
GUEST_TIMEOUT=${VELQUIST_KERNEL_TIMEOUT:-600}
WORK=$BUILD/kernel-test
RUN=$WORK/run     # host only: initramfs, module lists, console
REF=$WORK/ref     # host only: the in-process simulated runs
GUEST=$WORK/guest # shared read-write with the guest
OUT=$GUEST/out
CLI=$BUILD/cli/velquist-cli

say() { echo "kernel test: $*"; }

command -v qemu-system-x86_64 >/dev/null 2>&1 || {
    say "skipped: qemu-system-x86_64 is not installed (scripts/kernel-test.sh installs it)"
    exit 77
}
for program in "$CLI" "$BUILD/sim/uhid/velquist-sim"; do
    [ -x "$program" ] || { say "$program is not built"; exit 1; }
done

rm -rf "$WORK"
mkdir -p "$RUN" "$REF/cwd" "$OUT"
. "$SRC/tests/kernel/guest-image.sh"


# A package of a few KiB: a body, its CRC-16/XMODEM low byte first, two spare bytes.
python3 - "$GUEST/fw.ZKA" <<'EOF'
import sys
body = bytes((i * 37 + 11) & 0xFF for i in range(4092))
crc = 0
for b in body:
    crc ^= b << 8
    for _ in range(8):
        crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
open(sys.argv[1], "wb").write(body + bytes([crc & 0xFF, crc >> 8, 0, 0]))
EOF

# --- The guest ----------------------------------------------------------------

guest_start=$(date +%s)
# KVM is not used even where /dev/kvm exists: a guest started with it hangs at boot here.
timeout -k 10 "$GUEST_TIMEOUT" qemu-system-x86_64 -accel tcg -m 1024 -smp 2 \
    -nographic -vga none -no-reboot -nic none \
    -kernel "$VMLINUZ" -initrd "$RUN/initrd.gz" \
    -append "console=ttyS0 panic=-1 loglevel=4" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$GUEST,mount_tag=work,security_model=none,multidevs=remap" \
    </dev/null >"$RUN/console.log" 2>&1 &
qemu=$!

# Meanwhile the same operations on the in-process simulated device.
ref() {
    local name scenario
    name=$1
    scenario=$2
    shift 2
    (cd "$REF/cwd" && "$CLI" --simulate="$SRC/tests/kernel/$scenario" \
        --transcript "$REF/$name.tx" "$@" >"$REF/$name.out" 2>"$REF/$name.err" </dev/null) ||
        true
}
ref read one.json read
ref bt-mac one.json bt-mac 11-22-33-44-55-66
ref sn one.json sn VQ2026000123
ref upgrade one.json upgrade "$GUEST/fw.ZKA"
ref bench-bt-mac bench.json bt-mac 11-22-33-44-55-77 --increment
ref bench-sn bench.json sn VQ2026000124 --increment

qemu_status=0
wait "$qemu" || qemu_status=$?
guest_seconds=$(($(date +%s) - guest_start))

if [ ! -f "$GUEST/guest-status" ]; then
    say "the guest did not finish (qemu status $qemu_status); console:"
    tail -n 40 "$RUN/console.log"
    [ -f "$GUEST/guest.log" ] && tail -n 20 "$GUEST/guest.log"
    exit 1
fi
say "guest run ${guest_seconds} s (boot, tests and power-off); guest log:"
tr -d '\r' <"$RUN/console.log" | sed -n 's/.*velquist-kernel: /  /p'
sed 's/^/  /' "$GUEST/guest.log"

# --- Checks -------------------------------------------------------------------

passed=0
failed=0
check() {
    local what
    what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "ok   $what"
    else
        failed=$((failed + 1))
        echo "FAIL $what"
    fi
}

status_is() { [ "$(cat "$OUT/$1.rc" 2>/dev/null)" = "$2" ]; }
says() { grep -qF -- "$2" "$OUT/$1.out" 2>/dev/null; }

# Paths replaced by P1, P2, ... in the order they first appear in the
# transcript $1, so that runs on /dev/hidrawN and on the simulated paths compare.
normalized() {
    [ -s "$1" ] || return 1
    awk 'NR == FNR { if (!($1 in id)) { id[$1] = "P" (++n); order[n] = $1 } next }
        { line = $0
          for (i = 1; i <= n; i++)
              while ((k = index(line, order[i])) > 0)
                  line = substr(line, 1, k - 1) id[order[i]] substr(line, k + length(order[i]))
          print line }' "$1" "$2"
}

# The guest's run $1 exchanged exactly the reports of the simulated run, and
# printed the same lines.
same_as_simulated() {
    [ -s "$OUT/$1.tx" ] && [ -s "$REF/$1.tx" ] &&
        [ "$(normalized "$OUT/$1.tx" "$OUT/$1.tx")" = "$(normalized "$REF/$1.tx" "$REF/$1.tx")" ] &&
        [ "$(normalized "$OUT/$1.tx" "$OUT/$1.out")" = "$(normalized "$REF/$1.tx" "$REF/$1.out")" ]
}

interfaces_in() { awk '{ print $1 }' "$OUT/$1.tx" 2>/dev/null | sort -u | wc -l; }

# list lines (tab-separated) with the given usage, VID, PID, kind and use, on a
# hidraw node whose instance ID names bus USB (0003).
listed() {
    awk -F '\t' -v usage="usage $2" -v vid="VID $3" -v pid="PID $4" -v kind="$5" -v used="$6" '
        $1 ~ /^\/dev\/hidraw[0-9]+$/ && $2 ~ /^HID\\VID_[0-9A-F]+&PID_[0-9A-F]+\\HIDRAW[0-9]+&0003:/ &&
        $3 == "usage page FF00" && $4 == usage && $5 == vid && $6 == pid && $7 == kind &&
        $8 == used { n++ }
        END { print n + 0 }' "$OUT/$1.out"
}
lists() { [ "$(listed "$1" "$3" "$4" "$5" "$6" "$7")" -eq "$2" ]; }
lines_in() { [ "$(wc -l <"$OUT/$1.out")" -eq "$2" ]; }

check "list: the uhid device on hidraw, FF00/55AA, VID 8888, PID 1234" \
    lists list 1 55AA 8888 1234 SDK_USB used
check "list: nothing else" lines_in list 1
for op in read bt-mac sn upgrade; do
    check "$op through the kernel succeeds" status_is "$op" 0
    check "$op: the simulated run's frames and lines" same_as_simulated "$op"
done
check "a second program during an upgrade: exit 75" status_is owner-second 75
check "a second program during an upgrade: the upgrading one named" \
    grep -qF "is in use by velquist-cli (process" "$OUT/owner-second.err"
check "a second program during an upgrade: nothing sent" \
    sh -c "! grep -q ' OUT ' '$OUT/owner-second.tx'"
check "the upgrade beside it succeeds" status_is owner-upgrade 0
check "a node flock(1) holds: exit 75, the holder named" \
    sh -c "[ \"\$(cat '$OUT/owner-flock.rc')\" = 75 ] && grep -qF 'is in use by flock (process' '$OUT/owner-flock.err'"
check "a node flock(1) holds: nothing sent" sh -c "! grep -q ' OUT ' '$OUT/owner-flock.tx'"
check "read shows the flash's text" says read SN-000123456
check "upgrade ends with 升级成功" says upgrade 升级成功
check "status with the device: linked" says status-before "SDK_USB linked: yes"
check "status with the device: exit 0" status_is status-before 0
check "status after the device was destroyed: not linked" says status-gone "SDK_USB linked: no"
check "status after the device was destroyed: exit 2" status_is status-gone 2
check "status after it was created again: linked" says status-back "SDK_USB linked: yes"
check "status after it was created again: exit 0" status_is status-back 0
check "velquist-sim ends cleanly" status_is sim-one 0

check "list as a user without access: the node, no access with the reason" \
    lists noaccess-list 1 55AA 8888 1234 SDK_USB "no access (Permission denied)"
check "list as a user without access: exit 0" status_is noaccess-list 0
check "status as a user without access: names the node" says noaccess-status "No access to /dev/hidraw"
check "status as a user without access: exit 77" status_is noaccess-status 77
check "bt-mac as a user without access: names the node" says noaccess-bt-mac "No access to /dev/hidraw"
check "bt-mac as a user without access: says how to get access" \
    grep -qF plugdev "$OUT/noaccess-bt-mac.err"
check "bt-mac as a user without access: exit 77" status_is noaccess-bt-mac 77

check "bench list: two SDK_USB devices" lists bench-list 2 55AA 8888 1234 SDK_USB used
check "bench list: the FlashBoot device, not used" \
    lists bench-list 1 AA55 8888 1235 FlashBoot "not used"
check "bench list: nothing else" lines_in bench-list 3
for op in bench-bt-mac bench-sn; do
    check "$op succeeds" status_is "$op" 0
    check "$op skips the FlashBoot device with GetData Erro2646" says "$op" "GetData Erro2646"
    check "$op acts on both SDK_USB devices" [ "$(interfaces_in "$op")" -eq 2 ]
    check "$op: the simulated run's frames and lines" same_as_simulated "$op"
done
check "velquist-sim ends cleanly (bench)" status_is sim-bench 0

# The label of the unit on /dev/hidraw$2 in the station run $1.
label_of() {
    grep '"type":"device"' "$OUT/$1.out" | grep -F "\"device\":\"/dev/hidraw$2\"" |
        sed 's/.*"label":"\([^"]*\)".*/\1/'
}
# Created bench/3, bench/1, bench/2: the nodes in that order, the labels in the places' order.
check "ports: labels follow the places, not the nodes (first order)" \
    [ "$(label_of ports-312 0)$(label_of ports-312 1)$(label_of ports-312 2)" = P3P1P2 ]
check "ports: the same places keep their labels in another order" \
    [ "$(label_of ports-231 0)$(label_of ports-231 1)$(label_of ports-231 2)" = P2P3P1 ]
check "ports: both station runs end 0" sh -c "[ \"\$(cat '$OUT/ports-312.rc')\$(cat '$OUT/ports-231.rc')\" = 00 ]"

# The devices that took part in the station run $1 with "already": true.
already_in() {
    grep '"already":true' "$OUT/$1.out" 2>/dev/null | grep -o '"device":"[^"]*"' | sort -u | wc -l
}
check "a station started anew: both units passed the first time" \
    sh -c "[ \"\$(cat '$OUT/again-first.rc')\" = 0 ] && grep -q '\"passed\":2' '$OUT/again-first.out'"
check "a station started anew: both units known as already programmed" \
    [ "$(already_in again-second)" -eq 2 ]
check "a station started anew: no value handed out again" \
    says again-status "sn:C00000000000 (sn): 0 free, 0 reserved, 2 written, 0 spoiled; next C00000000002"
check "a station started anew: no address handed out again" \
    says again-status "(mac): 0 free, 0 reserved, 2 written, 0 spoiled; next 11-22-33-44-88-02"
check "a station started anew: ends 0" status_is again-second 0
check "a station started anew: --exit-after counts the units found done" \
    says again-second '"already":2'

check "tst_hidrawkernel passes in the guest" \
    grep -q '^PASS   : TestHidrawKernel::reportsThroughUhid()' "$OUT/tst_hidrawkernel.out"

echo "$passed passed, $failed failed"
if [ "$failed" -ne 0 ]; then
    say "the guest's output is in $OUT, the simulated runs' in $REF"
    exit 1
fi
