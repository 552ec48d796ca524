#!/bin/sh
# velquist-cli.exe list on the Windows backend under wine: it must leave with
# status 0 and nothing on stderr, and list at least one HID interface (wine
# presents virtual ones), each under the path the interface path rule builds
# from its instance ID, which is the path the backend opened it by.
#   cli-list.sh PREFIX VELQUIST-CLI.EXE
set -eu
here=$(cd "$(dirname "$0")" && pwd)
err=$(mktemp)
trap 'rm -f "$err"' EXIT
status=0
out=$("$here/wine-run.sh" --fresh "$1" "$2" list 2>"$err") || status=$?
printf '%s\n' "$out"
if [ "$status" -ne 0 ] || [ -s "$err" ]; then
    echo "cli-list.sh: status $status" >&2
    cat "$err" >&2
    exit 1
fi
printf '%s\n' "$out" | awk -F '\t' '
    NF == 0 { next }
    {
        id = toupper($2)
        gsub(/\\/, "#", id)
        want = "\\\\?\\" id "#{4d1e55b2-f16f-11cf-88cb-001111000030}"
        if ($1 != want) { print "cli-list.sh: " $1 " is not " want > "/dev/stderr"; bad = 1 }
        n++
    }
    END {
        if (n == 0) { print "cli-list.sh: no HID interface listed" > "/dev/stderr"; exit 1 }
        exit bad
    }'
