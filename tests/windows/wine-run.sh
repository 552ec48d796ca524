#!/bin/sh
# Runs a Windows program under Debian's wine64 in a prefix of its own, with
# wine's own chatter off so that the program's output is all there is.
#   wine-run.sh [--fresh] [--init] PREFIX [PROGRAM.exe [ARGUMENTS...]]
# --fresh  removes PREFIX first, so the run starts from a new prefix
# --init   creates PREFIX now (the first start of a prefix takes a while)
set -eu
fresh=0 init=0
while :; do
    case "${1:-}" in
    --fresh) fresh=1; shift ;;
    --init) init=1; shift ;;
    *) break ;;
    esac
done
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko: asking to download them would stop the run.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe="
loader=${VELQUIST_WINE:-/usr/lib/wine/wine64}
server=$(dirname "$loader")/wineserver
if [ ! -x "$loader" ]; then
    echo "wine-run.sh: no wine loader at $loader (apt-get install wine64)" >&2
    exit 127
fi
if [ "$fresh" = 1 ]; then
    rm -rf "$prefix"
fi
if [ "$init" = 1 ] || [ ! -f "$prefix/.velquist-ready" ]; then
    mkdir -p "$prefix"
    (
        flock 9
        if [ ! -f "$prefix/.velquist-ready" ]; then
            "$loader" wineboot --init >/dev/null 2>&1 || true
            # The registry reaches the prefix when wineserver stops.
            "$server" -w
            if [ ! -f "$prefix/system.reg" ]; then
                echo "wine-run.sh: wine could not create the prefix $prefix" >&2
                exit 1
            fi
            touch "$prefix/.velquist-ready"
        fi
    ) 9>"$prefix.lock"
fi
# The prefix's wineserver stays up for 10 s after its last program: a run
# that starts while it shuts down (the default is 3 s, about the gap between
# two runs of a test table) can fail to start at all (seen as status 66,
# STATUS_DLL_INIT_FAILED, for one row of the CLI table). A server already up
# is left as it is.
"$server" -p10 >/dev/null 2>&1 || true
if [ $# -eq 0 ]; then
    exit 0
fi
exec "$loader" "$@"
