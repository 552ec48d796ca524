#!/bin/sh
# The window of velquist.exe under wine on a fresh Xvfb display, against one
# simulated device: it must carry the program's title and measure 497 x 668,
# as Qt has it and as the X server has it; the last screenshot is kept.
#   window.sh VELQUIST.EXE PREFIX SCREENSHOT.png
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exe=$1 prefix=$2 screenshot=$3
title="Velquist_V1.1.9 Released:2025-05-27"
for tool in Xvfb xwininfo import; do
    command -v "$tool" >/dev/null || { echo "window.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=
cleanup() {
    WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A display of our own, away from the low numbers other X servers and
# xvfb-run -a take.
display=
for n in $(seq 180 260); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
        display=$n
        break
    fi
done
[ -n "$display" ] || { echo "window.sh: no free X display" >&2; exit 1; }
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp 2>"$work/xvfb.log" &
xvfb_pid=$!
export DISPLAY=":$display"
tries=0
until xwininfo -root >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || { echo "window.sh: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
    sleep 0.1
done

"$here/wine-run.sh" --fresh --init "$prefix"
rm -f "$screenshot"

# The program runs against the simulated device and leaves on its own a
# while after its window is shown, printing the title and size Qt gave it.
cd "$work"
VELQUIST_SIMULATE=1 VELQUIST_SELFTEST_QUIT_MS=10000 \
    "$here/wine-run.sh" "$prefix" "$exe" >"$work/out.txt" 2>"$work/err.txt" &
program=$!

# While the program runs: the window's geometry as the X server has it, and
# screenshots, the last of which is kept. Polling, not timing: the program
# ends itself, and the test's timeout stands guard over a hang.
running() {
    state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
    case "$state" in Z*) return 1 ;; esac
}
geometry=
while running "$program"; do
    if info=$(xwininfo -display "$DISPLAY" -name "$title" 2>/dev/null); then
        width=$(echo "$info" | sed -n 's/^ *Width: *//p')
        height=$(echo "$info" | sed -n 's/^ *Height: *//p')
        geometry=${width}x${height}
        import -display "$DISPLAY" -window root "$work/shot.png" 2>/dev/null &&
            mv "$work/shot.png" "$screenshot"
    fi
    sleep 0.5
done
program_status=0
wait "$program" || program_status=$?
# Text written on Windows ends its lines with CR LF.
tr -d '\r' <"$work/out.txt" >"$work/said.txt"
cat "$work/said.txt"
echo "window: '$title' ${geometry:-never shown} on the X server; screenshot: $screenshot"

status=0
if [ "$program_status" -ne 0 ]; then
    echo "window.sh: velquist.exe left with status $program_status" >&2
    cat "$work/err.txt" >&2
    status=1
fi
grep -qx "title=$title" "$work/said.txt" ||
    { echo "window.sh: velquist.exe did not report its title" >&2; status=1; }
# The form's 497x668 and the status bar below it that names the ledger.
size=$(sed -n 's/^size=//p' "$work/said.txt")
height=${size#497x}
case "$height" in
'' | *[!0-9]*) height=0 ;;
esac
if [ "${size%%x*}" != 497 ] || [ "$height" -lt 668 ] || [ "$height" -gt 708 ]; then
    echo "window.sh: velquist.exe reported a ${size:-missing} window, not 497x668 and a status bar" >&2
    status=1
fi
grep -qx "platform=windows" "$work/said.txt" ||
    { echo "window.sh: velquist.exe did not run on the windows platform plugin" >&2; status=1; }
if [ "$geometry" != "$size" ]; then
    echo "window.sh: the window titled '$title' measures ${geometry:-nothing}, not $size" >&2
    status=1
fi
[ -s "$screenshot" ] || { echo "window.sh: no screenshot" >&2; status=1; }
exit "$status"
