#!/bin/sh
# A QtTest program under wine in a new prefix of its own, its log shown.
# QtTest on Windows sends the log to the debugger channel unless it writes
# to a file, and wine's debugger channel is off: the log goes to a file in
# the working folder and is printed from there.
#   wine-qtest.sh PREFIX TEST.exe
set -eu
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1 exe=$2
log=$(basename "$exe" .exe).log
rm -f "$log"
status=0
"$here/wine-run.sh" --fresh "$prefix" "$exe" -o "$log,txt" || status=$?
[ -f "$log" ] && tr -d '\r' <"$log"
exit "$status"
