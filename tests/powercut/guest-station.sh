#!/bin/sh
# Runs in the guest at every boot of the power-cut test, in a chroot of the
# host's root, with the test's ext4 disk mounted at DISK: velquist-sim --uhid
# serves a bench of DEVICES devices and reports every value a device stores
# on the serial port; velquist-cli station programs them with the job on the
# disk (ledger, SN list and record there too). Each round the cables are
# pulled and plugged in again, so that new units keep coming, until the host
# cuts the power. With FINAL set the station ends by itself after one round
# (--exit-after) and the guest powers off cleanly. Settings come from WORK/powercut.conf (written by the host).
set -u
WORK=$1
BUILD=$2
SRC=$3
CLI=$BUILD/cli/velquist-cli
SIM=$BUILD/sim/uhid/velquist-sim
FINAL=
. "$WORK/powercut.conf"
EVENTS=$WORK/station.out

say() { echo "velquist-powercut: $* ($(cut -d' ' -f1 /proc/uptime) s)" >/dev/console; }

. "$SRC/tests/kernel/hidraw-nodes.sh"
# Waits up to 60 s until exactly $1 hidraw nodes are there.
wait_nodes() {
    hidraw_nodes "$1" 600 && return 0
    say "timed out waiting for $1 hidraw nodes (have $have)"
    return 1
}

# How many events of the station have one of the states $1 (a regex).
events() { grep -c "\"state\":\"\\($1\\)\"" "$EVENTS" 2>/dev/null; }

# Waits while the station runs until it has told $2 events of states $1.
wait_events() {
    while [ "$(events "$1")" -lt "$2" ]; do
        kill -0 "$station" 2>/dev/null || return 1
        sleep 0.2
    done
}

cd "$DISK" || exit 1
"$SIM" --uhid --report-stored /dev/ttyS0 "$DISK/bench.json" >"$WORK/sim.log" 2>&1 &
sim=$!
wait_nodes "$DEVICES" || exit 1
say "station start"
set -- station "$DISK/job.ini"
[ -z "$FINAL" ] || set -- "$@" --exit-after "$DEVICES"
"$CLI" --json --database "$DISK/ledger.db" "$@" >"$EVENTS" 2>"$WORK/station.err" &
station=$!
round=0
while :; do
    round=$((round + 1))
    wait_events 'passed\|failed\|stopped\|not-started' $((round * DEVICES)) || break
    say "round $round done: $(events passed) passed, $(events failed) failed"
    [ -z "$FINAL" ] || break
    kill -USR1 "$sim"
    wait_nodes 0 || break
    wait_events gone $((round * DEVICES)) || break
    kill -USR2 "$sim"
    wait_nodes "$DEVICES" || break
done
[ -n "$FINAL" ] || kill -INT "$station" 2>/dev/null
wait "$station"
status=$?
say "station ended with status $status"
kill -TERM "$sim"
wait "$sim"
"$CLI" --database "$DISK/ledger.db" db status >"$WORK/db-status.out" 2>&1
[ -n "$FINAL" ] && [ "$status" -eq 0 ] && echo done >"$WORK/final-status"
exit 0
