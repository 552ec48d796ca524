#!/bin/sh
# Private, throw-away CUPS server with one cups-pdf queue, so print tests
# exercise the real path (libcups -> cupsd -> filters -> PDF file) without
# touching the machine's own CUPS.
#
#   cups-pdf-queue.sh start WORKDIR QUEUE OUTDIR
#       Prints one line: the Unix socket to put in CUPS_SERVER.
#   cups-pdf-queue.sh stop WORKDIR
#
# Each job becomes OUTDIR/<title>.pdf, owned by the submitting user, mode
# 0644, replacing an older file of the same name. <title> is the job title
# (lp: the file name or -t; Qt: QPrinter::docName()) with every byte other
# than [A-Za-z0-9.+-] turned into '_', leading and trailing '_' dropped, an
# extension of up to 3 characters cut and at most 64 characters kept:
# "hello.pdf" -> hello.pdf, "Label 7 (copy).txt" -> Label_7__copy_.pdf.
# Always give a title: without one (or for a job read from stdin) cups-pdf
# 3.0.1 falls back to the PostScript %%Title, which it reads unterminated,
# and the name gets stray bytes appended.
#
# Everything lives in WORKDIR and OUTDIR but one file: cups-pdf reads its
# settings only from the compiled-in /etc/cups/cups-pdf-QUEUE.conf (picked
# by the device URI cups-pdf:/QUEUE), so start writes that file and stop
# removes it. Use a queue name no other test uses at the same time.
# WORKDIR and OUTDIR must be free of blanks (cups-pdf pastes the spool path
# unquoted into a shell command line), and WORKDIR's parents searchable by
# user lp, which the filters run as.

set -u
export LC_ALL=C # lpstat output is matched below
me=cups-pdf-queue.sh
PPD=/usr/share/ppd/cups-pdf/CUPS-PDF_noopt.ppd # the _opt PPD's defaults would override our config

die() { echo "$me: $*" >&2; exit 1; }

# The PID is only ours while it is still a cupsd: a zombie (nobody reaps it
# once start has exited) or a reused PID counts as gone.
running() { [ "$(ps -o stat=,comm= -p "$1" 2>/dev/null | sed -n 's/^ *[^Z ][^ ]* *cupsd$/y/p')" = y ]; }

stop() {
    w=$1
    if [ -f "$w/cupsd.pid" ]; then
        pid=$(cat "$w/cupsd.pid")
        if running "$pid"; then
            kill "$pid"
            n=0
            while running "$pid" && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
            running "$pid" && kill -9 "$pid"
        fi
        rm -f "$w/cupsd.pid"
    fi
    if [ -f "$w/cups-pdf-conf" ]; then
        rm -f "$(cat "$w/cups-pdf-conf")" && rm -f "$w/cups-pdf-conf"
    fi
}

start() {
    [ "$(id -u)" -eq 0 ] || { echo "$me: needs root (cupsd runs the cups-pdf backend only as root)" >&2; exit 77; }
    case $2 in '' | *[!A-Za-z0-9_-]*) die "queue name must be [A-Za-z0-9_-]+: '$2'" ;; esac
    W=$(mkdir -p "$1" && cd "$1" && pwd -P) || die "cannot create $1"
    OUT=$(mkdir -p "$3" && cd "$3" && pwd -P) || die "cannot create $3"
    case $W$OUT in *[[:space:]]*) die "WORKDIR and OUTDIR must not contain blanks" ;; esac
    Q=$2 SOCK=$W/cups.sock CONF=/etc/cups/cups-pdf-$2.conf
    [ ${#SOCK} -lt 108 ] || die "socket path longer than a Unix socket allows: $SOCK"
    [ -f "$W/cupsd.pid" ] && running "$(cat "$W/cupsd.pid")" && die "a cupsd from $W is already running"
    # Another test's queue config must not be taken over; our own crashed run's may.
    [ -e "$CONF" ] && [ "$(cat "$W/cups-pdf-conf" 2>/dev/null)" != "$CONF" ] &&
        die "$CONF already exists (another test using queue $Q?)"

    # cupsd and cups-pdf create or fix the rest, with the owners and modes they want.
    mkdir -p "$W/etc" "$W/log" "$W/spool/tmp" "$W/tmp" || die "cannot populate $W"
    chmod 0755 "$W" && chmod 1777 "$W/tmp" # ghostscript runs as whoever printed
    setpriv --reuid=lp --regid=lp --clear-groups test -x "$W/spool" 2>/dev/null ||
        die "user lp cannot reach $W; pick a folder whose parents are world-searchable"
    rm -f "$SOCK"
    cat >"$W/etc/cups-files.conf" <<EOF
ServerRoot $W/etc
RequestRoot $W/spool
TempDir $W/spool/tmp
CacheDir $W/cache
StateDir $W/run
ServerBin /usr/lib/cups
DataDir /usr/share/cups
AccessLog $W/log/access_log
ErrorLog $W/log/error_log
PageLog $W/log/page_log
Printcap $W/run/printcap
ServerKeychain $W/run/ssl
User lp
Group lp
SystemGroup root
FileDevice No
EOF
    # No TCP, no Bonjour, no web pages. Anyone who can reach the socket may
    # do anything: access is what the file system allows on WORKDIR.
    cat >"$W/etc/cupsd.conf" <<EOF
Listen $SOCK
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
LogLevel info
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
EOF
    # For this queue cups-pdf reads this file instead of /etc/cups/cups-pdf.conf,
    # so whatever would default to /var/... is pointed into WORKDIR here. Jobs of
    # users unknown to passwd land in OUTDIR too. TitlePref 1: see the top.
    echo "$CONF" >"$W/cups-pdf-conf"
    printf '%s\n' "Out $OUT" "AnonDirName $OUT" "Spool $W/cups-pdf-spool" "Log $W/log" "GSTmp $W/tmp" \
        "Grp lp" "TitlePref 1" "UserUMask 0022" "AnonUMask 0022" >"$CONF" || { stop "$W"; die "cannot write $CONF"; }

    # In -f mode a bad config only ends up in syslog; -t says why on stderr.
    if ! msg=$(cupsd -t -c "$W/etc/cupsd.conf" -s "$W/etc/cups-files.conf" 2>&1); then
        stop "$W"
        die "cupsd rejects its config: $msg"
    fi
    cupsd -f -c "$W/etc/cupsd.conf" -s "$W/etc/cups-files.conf" </dev/null >>"$W/log/cupsd.out" 2>&1 &
    echo $! >"$W/cupsd.pid"
    n=0
    until lpstat -h "$SOCK" -r 2>/dev/null | grep -qx 'scheduler is running'; do
        n=$((n + 1))
        if [ $n -gt 100 ] || ! running "$(cat "$W/cupsd.pid")"; then
            stop "$W"
            die "cupsd did not come up; see $W/log/error_log and $W/log/cupsd.out"
        fi
        sleep 0.1
    done
    # lpadmin warns on every call that PPDs are deprecated; keep that out of the caller's log.
    if ! lpadmin -h "$SOCK" -p "$Q" -E -v "cups-pdf:/$Q" -P "$PPD" >"$W/log/lpadmin.out" 2>&1 ||
        ! lpstat -h "$SOCK" -p "$Q" 2>/dev/null | grep -q enabled; then
        stop "$W"
        die "cannot add queue $Q: $(cat "$W/log/lpadmin.out")"
    fi
    echo "$SOCK"
}

case ${1-} in
start) [ $# -eq 4 ] || die "usage: $me start WORKDIR QUEUE OUTDIR"; start "$2" "$3" "$4" ;;
stop) [ $# -eq 2 ] || die "usage: $me stop WORKDIR"; stop "$2" ;;
*) die "usage: $me start WORKDIR QUEUE OUTDIR | stop WORKDIR" ;;
esac
