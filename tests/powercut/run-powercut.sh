#!/bin/sh
# A station through power cuts. Boots the kernel test's qemu guest
# (tests/kernel) with a virtio disk holding an ext4 file system made here
# (mkfs.ext4 with its defaults, mounted with data=ordered); on it the job, the
# SN list, the SQLite ledger and the CSV record. In the guest velquist-sim
# --uhid serves a bench and reports every value a device stores on the serial
# console, and velquist-cli station programs the devices round after round
# (guest-station.sh). At a random moment the host kills qemu without
# warning, replays the file system's journal on a copy of the disk, checks
# what the copy holds against what the devices reported (check.py), and
# boots again from the same disk, where the kernel replays the journal as on
# a real PC. After the last cut one more boot runs the station to a clean end,
# and everything is checked once more with no value left reserved.
#
# Usage: run-powercut.sh BUILD_DIR CYCLES
# Exit status: 0 every check passed, 1 a check failed or the guest did not
# get going, 77 qemu-system-x86_64 or mkfs.ext4 is not installed.
#
# VELQUIST_POWERCUT_WINDOW: the cut comes at a random moment within this many
# seconds after the station was started (default 30). What each boot showed
# is kept in BUILD_DIR/powercut-test/<test>/cycle-NNN (console log, the
# station's events, the checks' output; the disk image of a failing cycle).
set -eu

SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:?usage: run-powercut.sh BUILD_DIR CYCLES}" && pwd)
CYCLES=${2:?usage: run-powercut.sh BUILD_DIR CYCLES}
CACHE=${VELQUIST_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/velquist}/kernel
WINDOW=${VELQUIST_POWERCUT_WINDOW:-30}
# Until the station has started: boot, modules, the bench on uhid.
BOOT_TIMEOUT=${VELQUIST_KERNEL_TIMEOUT:-600}
WORK=$BUILD/powercut-test/$CYCLES
RUN=$WORK/run     # host only: initramfs, module lists
GUEST=$WORK/guest # shared read-write with the guest: its settings and logs
DISK=/run/velquist-disk
DEVICES=4
IMAGE=$WORK/disk.img

say() { echo "power-cut test: $*"; }

for tool in qemu-system-x86_64 mkfs.ext4 e2fsck debugfs; do
    command -v "$tool" >/dev/null 2>&1 || {
        say "skipped: $tool is not installed (scripts/powercut-test.sh installs it)"
        exit 77
    }
done
for program in "$BUILD/cli/velquist-cli" "$BUILD/sim/uhid/velquist-sim"; do
    [ -x "$program" ] || { say "$program is not built"; exit 1; }
done

rm -rf "$WORK"
mkdir -p "$RUN" "$GUEST"
MODULES="virtio_blk ext4 crc32c_generic"
GUEST_CONF="GUEST_SCRIPT='$SRC/tests/powercut/guest-station.sh'
DISK='$DISK'"
. "$SRC/tests/kernel/guest-image.sh"

# --- The disk -----------------------------------------------------------------

stage=$WORK/stage
mkdir -p "$stage"
cat >"$stage/job.ini" <<EOF
[job]
steps = bt-mac, bt-name, sn
record = record.csv
[bt-mac]
start = 11-22-33-44-55-66
[bt-name]
name = Unit00001
count = true
[sn]
list = serials.txt
EOF
awk 'BEGIN { for (i = 1; i <= 5000; i++) printf "VQ%010d\n", i }' >"$stage/serials.txt"
cp "$stage/serials.txt" "$WORK/serials.made"
awk -v n="$DEVICES" 'BEGIN { printf "{\"interfaces\": ["
    for (i = 1; i <= n; i++) printf "%s{\"kind\": \"SDK_USB\"}", (i > 1 ? ", " : "")
    print "]}" }' >"$stage/bench.json"
rm -f "$IMAGE"
truncate -s 256M "$IMAGE"
mkfs.ext4 -q -F -d "$stage" "$IMAGE"

# --- One boot -------------------------------------------------------------------

qemu=
stop_qemu() {
    [ -z "$qemu" ] || kill -KILL "$qemu" 2>/dev/null || true
}
trap stop_qemu EXIT

# boot DIR FINAL: starts the guest on the disk, its console in DIR/console.log.
boot() {
    mkdir -p "$1"
    rm -f "$GUEST"/*
    cat >"$GUEST/powercut.conf" <<EOF
DISK='$DISK'
DEVICES=$DEVICES
FINAL='$2'
EOF
    # KVM is not used even where /dev/kvm exists: a guest started with it hangs at boot here.
    qemu-system-x86_64 -accel tcg -m 1024 -smp 2 \
        -nographic -vga none -no-reboot -nic none \
        -kernel "$VMLINUZ" -initrd "$RUN/initrd.gz" \
        -append "console=ttyS0 panic=-1 loglevel=4" \
        -drive "file=$IMAGE,format=raw,if=virtio" \
        -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
        -virtfs "local,path=$GUEST,mount_tag=work,security_model=none,multidevs=remap" \
        </dev/null >"$1/console.log" 2>&1 &
    qemu=$!
}

# Waits until the console of DIR says $2; false when qemu ended first or the
# time ran out.
wait_console() {
    waited=0
    until grep -q "$2" "$1/console.log" 2>/dev/null; do
        kill -0 "$qemu" 2>/dev/null || return 1
        [ "$waited" -lt $((BOOT_TIMEOUT * 5)) ] || return 1
        sleep 0.2
        waited=$((waited + 1))
    done
}

# Keeps what the guest wrote beside the console log of DIR.
keep_guest() {
    for f in station.out station.err sim.log db-status.out guest.log; do
        [ ! -f "$GUEST/$f" ] || cp "$GUEST/$f" "$1/"
    done
}

# check DIR [--final]: the disk's files as a next boot would find them (the
# journal replayed on a copy), checked against every stored value so far.
check() {
    local files
    files=$1/files
    mkdir -p "$files"
    cp --sparse=always "$IMAGE" "$WORK/check.img"
    fsck=0
    e2fsck -fy "$WORK/check.img" >"$1/e2fsck.log" 2>&1 || fsck=$?
    if [ "$fsck" -ge 4 ]; then
        say "e2fsck found errors it could not correct (status $fsck)"
        return 1
    fi
    for f in ledger.db ledger.db-wal record.csv serials.txt; do
        debugfs -R "dump /$f $files/$f" "$WORK/check.img" >/dev/null 2>&1 || true
        # debugfs leaves an empty file behind for a name it does not find.
        [ -s "$files/$f" ] || rm -f "$files/$f"
    done
    cp "$WORK/serials.made" "$files/serials.made"
    [ -f "$files/ledger.db" ] || {
        say "no ledger on the disk yet"
        ! grep -q 'velquist-stored:' "$WORK"/*/console.log
        return
    }
    python3 "$SRC/tests/powercut/check.py" "$WORK" "$files" "$@" >"$1/check.log" 2>&1 || {
        cat "$1/check.log"
        return 1
    }
    cat "$1/check.log"
}

failed=0
# fail DIR: keeps the disk of a failing cycle for study.
fail() {
    failed=$((failed + 1))
    cp --sparse=always "$IMAGE" "$1/disk.img"
    say "kept the disk in $1/disk.img"
}

t0=$(date +%s)
cycle=0
while [ "$cycle" -lt "$CYCLES" ]; do
    cycle=$((cycle + 1))
    dir=$WORK/$(printf 'cycle-%03d' "$cycle")
    started=$(date +%s)
    boot "$dir" ''
    if ! wait_console "$dir" 'velquist-powercut: station start'; then
        keep_guest "$dir"
        say "cycle $cycle: the station did not start; console:"
        tail -n 30 "$dir/console.log"
        fail "$dir"
        break
    fi
    # A random moment within the window, to the millisecond.
    delay=$(od -An -N4 -tu4 /dev/urandom |
        awk -v w="$WINDOW" '{ printf "%.3f", ($1 % (w * 1000)) / 1000 }')
    sleep "$delay"
    if ! kill -0 "$qemu" 2>/dev/null; then
        keep_guest "$dir"
        say "cycle $cycle: the guest ended before the cut; console:"
        tail -n 30 "$dir/console.log"
        fail "$dir"
        break
    fi
    kill -KILL "$qemu"
    wait "$qemu" 2>/dev/null || true
    qemu=
    keep_guest "$dir"
    say "cycle $cycle: cut ${delay} s after the station started, $(($(date +%s) - started)) s in all"
    check "$dir" || fail "$dir"
done

if [ "$failed" -eq 0 ]; then
    dir=$WORK/final
    boot "$dir" 1
    waited=0
    while kill -0 "$qemu" 2>/dev/null && [ "$waited" -lt $((BOOT_TIMEOUT * 5)) ]; do
        sleep 0.2
        waited=$((waited + 1))
    done
    stop_qemu
    wait "$qemu" 2>/dev/null || true
    qemu=
    keep_guest "$dir"
    if [ ! -f "$GUEST/final-status" ]; then
        say "the final run did not end cleanly; console:"
        tail -n 30 "$dir/console.log"
        failed=$((failed + 1))
    fi
    say "the final run:"
    sed 's/^/  /' "$dir/db-status.out" 2>/dev/null || true
    check "$dir" --final || fail "$dir"
fi

seconds=$(($(date +%s) - t0))
say "$cycle cuts in ${seconds} s ($((seconds / (cycle + 1))) s per boot)"
# Columns of figures.tsv: boot, store reports, values on devices, record
# lines, written, spoiled, reserved, violations.
[ ! -f "$WORK/figures.tsv" ] || awk -F '\t' '
    { lost = $6 + $7 - before; before = $6 + $7
      if ($1 != "final") { cuts++; sum += lost; if (cuts == 1 || lost < min) min = lost
                           if (lost > max) max = lost } }
    END { if (cuts) printf "power-cut test: values lost per cut (spoiled or left reserved): " \
              "min %d, mean %.1f, max %d over %d cuts; at the end %d values on devices, " \
              "%d written, %d spoiled\n", min, sum / cuts, max, cuts, $3, $5, $6 }' \
    "$WORK/figures.tsv"
if [ "$failed" -ne 0 ]; then
    say "$failed failing cycles; what they showed is in $WORK"
    exit 1
fi
say "no violation"
