#!/bin/sh
# The window of velquist.exe under wine on a fresh Xvfb display, against one
# simulated device: it must connect, carry the program's title and measure
# 497 x 668 on the X server; a screenshot of the screen is saved.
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

# A display of our own: Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
tries=0
while [ ! -s "$work/display" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || { echo "window.sh: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
    sleep 0.1
done
export DISPLAY=":$(cat "$work/display")"

"$here/wine-run.sh" --fresh --init "$prefix"

# The self-test script waits for the monitor to show the simulated device,
# prints what it shows, then keeps the window up until it is ended below.
cd "$work"
VELQUIST_SIMULATE=1 \
    VELQUIST_SELFTEST_SCRIPT="wait-connected 120000; print label_15; print lights; wait 600000; quit" \
    "$here/wine-run.sh" "$prefix" "$exe" >"$work/out.txt" 2>"$work/err.txt" &
program=$!

# Polling, not timing: each loop only guards against a program that hangs.
tries=0
until grep -q "^step 3 print: " "$work/out.txt" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 1800 ] || ! kill -0 "$program" 2>/dev/null; then
        echo "window.sh: the window did not report a connected device" >&2
        cat "$work/out.txt" "$work/err.txt" >&2
        exit 1
    fi
    sleep 0.1
done
cat "$work/out.txt"

info=$(xwininfo -display "$DISPLAY" -name "$title" 2>&1) || {
    echo "window.sh: no window titled '$title'" >&2
    xwininfo -display "$DISPLAY" -root -tree >&2
    exit 1
}
width=$(echo "$info" | sed -n 's/^ *Width: *//p')
height=$(echo "$info" | sed -n 's/^ *Height: *//p')
echo "window: '$title' ${width}x${height}"
import -display "$DISPLAY" -window root "$screenshot"
echo "screenshot: $screenshot"

status=0
grep -qx "label_15=USB Is Connect" "$work/out.txt" ||
    { echo "window.sh: the monitor does not show the device" >&2; status=1; }
grep -qx "lights=green,green,green,green" "$work/out.txt" ||
    { echo "window.sh: the lights are not all green" >&2; status=1; }
if [ "${width}x${height}" != "497x668" ]; then
    echo "window.sh: the window measures ${width}x${height}, not 497x668" >&2
    status=1
fi
kill "$program" 2>/dev/null || true
exit "$status"
