#!/bin/sh
# The station of velquist-cli.exe under wine against the Linux one:
#  - the same job over the same simulated bench writes the same record rows
#    on both (apart from the time, the host and the program's column);
#  - two stations started together on one SQLite ledger under wine hand out
#    every address and serial once, and every line of their record is whole;
#  - stations killed while they work: each next start finds the killed run
#    gone (its process is no more) and settles what it had reserved, so no
#    reservation is left and the ledger checks out.
#   station.sh PREFIX VELQUIST-CLI.EXE LINUX-VELQUIST-CLI
set -u
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(realpath -m "$1")
exe=$2
linux=$3
wine() { "$here/wine-run.sh" "$prefix" "$exe" "$@"; }
failed=0
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failed=1; }

"$here/wine-run.sh" --fresh --init "$prefix" || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/linux" "$work/windows" "$work/shared"
job='[job]
steps = bt-mac, bt-name, sn
record = record.csv
[bt-mac]
start = 11-22-33-66-00-00
[bt-name]
name = Unit0001
count = true
[sn]
start = E00000000000
'
for side in linux windows; do
    printf '%s' "$job" >"$work/$side/job.ini"
    printf '{"interfaces": [{}, {}, {}, {}]}\n' >"$work/$side/bench.json"
done

# A record's rows without their first three fields, in two views (the
# workers take their units in any order, so which unit gets which value
# differs from run to run): each interface's steps, verifications and
# outcomes; and the values written, by operation. CR LF ends taken off.
rows() {
    tail -n +2 "$1" | tr -d '\r' | cut -d, -f4-7,9- | sort
    echo --
    tail -n +2 "$1" | tr -d '\r' | cut -d, -f7,8,10 | sort
}

(cd "$work/linux" && "$linux" --simulate=bench.json --database "$work/linux/ledger.db" \
    station job.ini --exit-after 4 >out.txt 2>err.txt)
linux_status=$?
(cd "$work/windows" && wine --simulate=bench.json --database "$work/windows/ledger.db" \
    station job.ini --exit-after 4 >out.txt 2>err.txt)
windows_status=$?
if [ "$linux_status" -eq 0 ] && [ "$windows_status" -eq 0 ]; then
    ok "the station ends 0 on Linux and under wine"
else
    fail "the station ended $linux_status on Linux, $windows_status under wine: $(cat "$work/windows/err.txt")"
fi
linux_rows=$(rows "$work/linux/record.csv")
windows_rows=$(rows "$work/windows/record.csv")
count=$(printf '%s\n' "$windows_rows" | sed '/^--$/q' | grep -c ',written$')
if [ -n "$linux_rows" ] && [ "$linux_rows" = "$windows_rows" ] && [ "$count" -eq 12 ]; then
    ok "the same $count record rows on Linux and under wine"
else
    fail "the record rows differ (Linux, then wine):"
    printf '%s\n--\n%s\n' "$linux_rows" "$windows_rows"
fi

# Two stations at once on one ledger, each with its own copy of the job and
# four units; one record file for both.
for n in 1 2; do
    printf '%s' "$job" | sed "s|record = record.csv|record = $work/shared/record.csv|" \
        >"$work/shared/job$n.ini"
done
printf '{"interfaces": [{}, {}, {}, {}]}\n' >"$work/shared/bench.json"
for n in 1 2; do
    (cd "$work/shared" && wine --simulate=bench.json --database "$work/shared/ledger.db" \
        station "job$n.ini" --exit-after 4 >"out$n.txt" 2>"err$n.txt"; echo $? >"rc$n") &
done
wait
values=$(tr -d '\r' <"$work/shared/record.csv" | awk -F, '$10 == "written" { print $7 " " $8 }')
total=$(printf '%s\n' "$values" | grep -c .)
unique=$(printf '%s\n' "$values" | sort -u | grep -c .)
whole=$(tr -d '\r' <"$work/shared/record.csv" | tail -n +2 | awk -F, 'NF != 10' | wc -l)
if [ "$(cat "$work/shared/rc1")$(cat "$work/shared/rc2")" = 00 ] && [ "$total" -eq 24 ] \
        && [ "$unique" -eq 24 ] && [ "$whole" -eq 0 ]; then
    ok "two stations on one SQLite ledger under wine: 24 values written, each once"
else
    fail "two stations on one ledger: status $(cat "$work/shared/rc1")/$(cat "$work/shared/rc2"), $total written, $unique different, $whole broken lines: $(cat "$work/shared/err1.txt" "$work/shared/err2.txt")"
fi
# Killed at three moments of their work, then one left to finish.
mkdir -p "$work/killed"
printf '%s' "$job" >"$work/killed/job.ini"
printf '{"interfaces": [{}, {}, {}, {}]}\n' >"$work/killed/bench.json"
for wait in 1 2 3; do
    (cd "$work/killed" && exec "$here/wine-run.sh" "$prefix" "$exe" --simulate=bench.json \
        --database "$work/killed/ledger.db" station job.ini --duration 60 \
        >"out-$wait.txt" 2>"err-$wait.txt") &
    pid=$!
    sleep "$wait"
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
done
(cd "$work/killed" && wine --simulate=bench.json --database "$work/killed/ledger.db" \
    station job.ini --exit-after 4 >out-last.txt 2>err-last.txt)
last=$?
(cd "$work/killed" && wine --database "$work/killed/ledger.db" db settle >settle.txt 2>&1)
(cd "$work/killed" && wine --database "$work/killed/ledger.db" db check >check.txt 2>&1)
checked=$?
values=$(tr -d '\r' <"$work/killed/record.csv" 2>/dev/null | awk -F, '$10 == "written" { print $7 " " $8 }')
twice=$(printf '%s\n' "$values" | grep . | sort | uniq -d | wc -l)
spoiled=$(grep -ho 'skipped [^ ]*' "$work/killed"/err-*.txt 2>/dev/null | wc -l)
if [ "$last" -eq 0 ] && [ "$checked" -eq 0 ] && [ "$twice" -eq 0 ] \
        && tr -d '\r' <"$work/killed/settle.txt" | grep -q '^0 leftovers'; then
    ok "three stations killed under wine: the next starts settled their reservations ($spoiled spoiled), nothing written twice, db check passes"
else
    fail "stations killed under wine: last run $last, db check $checked, $twice values twice: $(tr -d '\r' <"$work/killed/settle.txt") $(cat "$work/killed/err-last.txt")"
fi
exit $failed
