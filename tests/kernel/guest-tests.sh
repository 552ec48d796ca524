#!/bin/sh
# Runs in the guest, in a chroot of the host's root: velquist-sim --uhid
# serves a bench through the kernel and velquist-cli works on it through
# hidraw. Every run's output, exit status and transcript goes to WORK/out,
# where the host checks them (run-kernel-tests.sh).
set -u
WORK=$1
BUILD=$2
SRC=$3
CLI=$BUILD/cli/velquist-cli
SIM=$BUILD/sim/uhid/velquist-sim
OUT=$WORK/out
mkdir -p "$OUT" "$WORK/cwd"
cd "$WORK/cwd" || exit 1

now() { cut -d' ' -f1 /proc/uptime; }

. "$SRC/tests/kernel/hidraw-nodes.sh"
# Waits up to 30 s until exactly $1 hidraw nodes are there.
wait_nodes() {
    hidraw_nodes "$1" 300 && return 0
    echo "timed out waiting for $1 hidraw nodes (have $have)" >&2
    return 1
}

# run NAME ARGS...: one velquist-cli run, its transcript in NAME.tx.
run() {
    name=$1
    shift
    start=$(now)
    "$CLI" --transcript "$OUT/$name.tx" "$@" >"$OUT/$name.out" 2>"$OUT/$name.err" </dev/null
    echo $? >"$OUT/$name.rc"
    echo "$name: $start -> $(now) s"
}

start_sim() {
    "$SIM" --uhid "$1" >"$OUT/$2.log" 2>&1 &
    sim=$!
}

stop_sim() {
    kill -TERM "$sim"
    wait "$sim"
    echo $? >"$OUT/$1.rc"
}

echo "tests start: $(now) s"

# One device: every operation, then the cable pulled and plugged back in.
start_sim "$SRC/tests/kernel/one.json" sim-one
wait_nodes 1 || exit 1
echo "one device up: $(now) s"
run list list
run read read
run bt-mac bt-mac 11-22-33-44-55-66
run sn sn VQ2026000123
run upgrade upgrade "$WORK/fw.ZKA"
# One owner per device: a second program while an upgrade runs gets nothing
# through the node, and neither does one while another tool holds the node
# with flock(1).
"$CLI" --transcript "$OUT/owner-upgrade.tx" upgrade "$WORK/fw.ZKA" \
    >"$OUT/owner-upgrade.out" 2>"$OUT/owner-upgrade.err" </dev/null &
upgrading=$!
# The second starts once the upgrade has the device and is under way: its
# third frame is out (of 19). (Counting to 20 waited for the end of the
# upgrade, and a transcript not there yet was no number at all, so the
# second program started now before the upgrade, now after it.)
i=0
while frames=$(grep -c ' OUT ' "$OUT/owner-upgrade.tx" 2>/dev/null); [ "${frames:-0}" -lt 3 ] &&
    [ $i -lt 300 ]; do
    sleep 0.05
    i=$((i + 1))
done
run owner-second bt-mac 11-22-33-44-55-99
wait "$upgrading"
echo $? >"$OUT/owner-upgrade.rc"
node=$(ls /dev/hidraw* | head -n 1)
flock "$node" sleep 3 &
holder=$!
sleep 0.5
run owner-flock bt-mac 11-22-33-44-55-9A
wait "$holder"
run status-before status
# As a user who may not open the node (devtmpfs makes it 0600 root and no
# udev rule runs here): named as such, with its own exit status.
as_nobody() {
    name=$1
    shift
    setpriv --reuid=65534 --regid=65534 --clear-groups "$CLI" "$@" \
        >"$OUT/$name.out" 2>"$OUT/$name.err" </dev/null
    echo $? >"$OUT/$name.rc"
}
as_nobody noaccess-list list
as_nobody noaccess-status status
as_nobody noaccess-bt-mac bt-mac 11-22-33-44-55-66
kill -USR1 "$sim"
wait_nodes 0 || exit 1
run status-gone status
kill -USR2 "$sim"
wait_nodes 1 || exit 1
run status-back status
stop_sim sim-one

# Two SDK_USB devices with a FlashBoot one between them; counted values, as the
# ledger gives a value to one device only.
start_sim "$SRC/tests/kernel/bench.json" sim-bench
wait_nodes 3 || exit 1
run bench-list list
run bench-bt-mac bt-mac 11-22-33-44-55-77 --increment
run bench-sn sn VQ2026000124 --increment
stop_sim sim-bench

# Port labels come from where the units are (HID_PHYS here), not from the
# nodes: the same three places, created in two different orders.
printf '[job]\nsteps=bt-mac\n[bt-mac]\nstart=11-22-33-44-66-00\n' >"$WORK/ports.ini"
for order in 312 231; do
    printf '{"interfaces": [' >"$WORK/ports-$order.json"
    sep=
    for n in $(echo "$order" | sed 's/./& /g'); do
        printf '%s{"location": "bench/%s"}' "$sep" "$n" >>"$WORK/ports-$order.json"
        sep=', '
    done
    printf ']}\n' >>"$WORK/ports-$order.json"
    start_sim "$WORK/ports-$order.json" "sim-ports-$order"
    wait_nodes 3 || exit 1
    run "ports-$order" --no-ledger --json station "$WORK/ports.ini" --exit-after 3
    stop_sim "sim-ports-$order"
done

# A station started anew on units that passed and are still plugged in does
# not program them again: it reads each unit's serial back through the
# kernel, and the ledger (on the guest's own /tmp: SQLite's write-ahead log needs
# shared memory, which the 9p work folder does not give) holds it as written.
printf '[job]\nsteps=bt-mac,sn\n[bt-mac]\nstart=11-22-33-44-88-00\n[sn]\nstart=C00000000000\n' \
    >"$WORK/again.ini"
printf '{"interfaces": [{}, {}]}\n' >"$WORK/again.json"
start_sim "$WORK/again.json" sim-again
wait_nodes 2 || exit 1
run again-first --database /tmp/again.db --json station "$WORK/again.ini" --exit-after 2
run again-second --database /tmp/again.db --json station "$WORK/again.ini" --exit-after 2
run again-status --database /tmp/again.db db status
stop_sim sim-again

# The report calls alone, against a uhid device of the test's own.
if [ -x "$BUILD/tests/hid/linux/tst_hidrawkernel" ]; then
    "$BUILD/tests/hid/linux/tst_hidrawkernel" >"$OUT/tst_hidrawkernel.out" 2>&1
    echo $? >"$OUT/tst_hidrawkernel.rc"
fi

echo "tests end: $(now) s"
exit 0
