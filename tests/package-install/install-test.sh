#!/bin/sh
# Installs the Debian package the way a new user does on a clean Debian 12:
# a root made with debootstrap from Debian's own packages (made once and kept
# in CACHE, copied afresh for every run), the package installed there with
# apt-get, which has to bring in every dependency, and then the programs,
# the manual pages and the window tried out; finally the package is purged.
#
#   install-test.sh DEB VERSION CACHE
#
# VELQUIST_DEBIAN_MIRROR / VELQUIST_DEBIAN_SECURITY override the archives.
set -eu
deb=$(readlink -f "$1")
version=$2
cache=$3
mirror=${VELQUIST_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${VELQUIST_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: debootstrap, chroot and mount need root"
    exit 77
fi
for tool in debootstrap chroot mount flock; do
    if ! command -v $tool >/dev/null; then
        echo "$tool is missing; scripts/package.sh installs it" >&2
        exit 1
    fi
done

# Unmounts whatever is mounted at or below $1, deepest first.
umount_below() {
    awk -v top="$1" '$2 == top || index($2, top "/") == 1 { print $2 }' /proc/mounts \
        | sort -r | while read -r m; do umount "$m" || umount -l "$m"; done
}

# Removes a root folder, never through a mount that is still in place.
remove_root() {
    umount_below "$1"
    if awk -v top="$1" '$2 == top || index($2, top "/") == 1 { found = 1 }
            END { exit !found }' /proc/mounts; then
        echo "still mounted below $1; left in place" >&2
        return 1
    fi
    rm -rf --one-file-system "$1"
}

now() { date +%s; }
mkdir -p "$cache"
cache=$(readlink -f "$cache")
# One run at a time per cache: the clean root and apt's download folder are shared.
exec 9>"$cache/install-test.lock"
flock 9
clean=$cache/debootstrap-bookworm
stamp=$clean/.velquist-complete
t0=$(now)
# A root older than a month is made anew, so that the test keeps meeting
# what a new installation gets.
if [ ! -e "$stamp" ] || [ -n "$(find "$stamp" -mtime +30)" ]; then
    remove_root "$clean"
    remove_root "$clean.partial"
    debootstrap --variant=minbase --include=man-db bookworm "$clean.partial" "$mirror"
    cat >"$clean.partial/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
SOURCES
    touch "$clean.partial/.velquist-complete"
    umount_below "$clean.partial"
    mv "$clean.partial" "$clean"
    echo "clean root made with debootstrap: $(($(now) - t0)) s"
else
    echo "clean root reused from $clean"
fi

run=$(mktemp -d "$cache/run.XXXXXX")
root=$run/root
trap 'remove_root "$run"' EXIT
trap 'exit 130' INT TERM
t1=$(now)
cp -a "$clean" "$root"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
# Downloaded packages are kept between runs; the root itself stays clean.
mkdir -p "$cache/apt-archives/partial"
mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
chmod 0644 "$root/tmp/$(basename "$deb")"
echo "root copied: $(($(now) - t1)) s"

in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

t2=$(now)
in_root apt-get update -qq
# Without the recommended packages: what the package depends on has to be
# enough for everything below. No pseudo-terminal: the chroot has no /dev/pts.
in_root apt-get install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 \
    "/tmp/$(basename "$deb")"
echo "apt-get install with its dependencies: $(($(now) - t2)) s"

failed=0
pass() { echo "ok: $1"; }
fail() { echo "FAILED: $1" >&2; failed=$((failed + 1)); }

out=$(in_root velquist-cli --version) || true
if [ "$out" = "velquist-cli $version" ]; then pass "velquist-cli --version: $out"
else fail "velquist-cli --version printed '$out', expected 'velquist-cli $version'"; fi

if out=$(in_root sh -c 'cd /tmp && velquist-cli --simulate list') \
        && printf '%s\n' "$out" | grep -q 'SDK_USB'; then
    pass "velquist-cli --simulate list shows the simulated SDK_USB interface"
else
    fail "velquist-cli --simulate list: $out"
fi

# The window answers --version without a display.
out=$(in_root velquist --version) || true
if [ "$out" = "velquist $version" ]; then pass "velquist --version without a display: $out"
else fail "velquist --version printed '$out', expected 'velquist $version'"; fi

# The bash completion as bash loads it: commands from the installed program.
out=$(in_root bash -c '. /usr/share/bash-completion/completions/velquist-cli
    COMP_WORDS=(velquist-cli st); COMP_CWORD=1; _velquist_cli; echo "${COMPREPLY[*]}"') || true
if [ "$out" = "status station" ]; then pass "bash completion: velquist-cli st -> $out"
else fail "bash completion: velquist-cli st -> '$out', expected 'status station'"; fi

# The device is meant to be used without root.
if out=$(chroot --userspec=nobody:nogroup "$root" /usr/bin/env -i PATH=/usr/bin:/bin \
        HOME=/tmp LC_ALL=C.UTF-8 sh -c 'cd /tmp && velquist-cli --simulate status'); then
    pass "velquist-cli --simulate status as an ordinary user"
else
    fail "velquist-cli --simulate status as an ordinary user: $out"
fi

# The machine's ledger: the package makes /var/lib/velquist for the group
# plugdev, and two accounts of that group, each with umask 077, share one
# ledger there: neither may write what the other wrote, nor locks it out.
stat_of() { stat -c '%a %G' "$root$1" 2>/dev/null || echo "missing"; }
if [ "$(stat_of /var/lib/velquist)" = "2775 plugdev" ]; then
    pass "/var/lib/velquist is the group plugdev's (2775)"
else
    fail "/var/lib/velquist: $(stat_of /var/lib/velquist), expected 2775 plugdev"
fi
in_root useradd -m -G plugdev day
in_root useradd -m -G plugdev night
plugdev=$(in_root getent group plugdev | cut -d: -f3)
as_user() {
    user=$1
    shift
    uid=$(in_root id -u "$user")
    chroot --userspec="$uid:$uid" --groups="$plugdev" "$root" /usr/bin/env -i \
        PATH=/usr/bin:/bin HOME="/home/$user" LC_ALL=C.UTF-8 \
        sh -c "umask 077 && cd /tmp && $*"
}
day_status=0; night_status=0; next_status=0
day=$(as_user day velquist-cli --simulate bt-mac 11-22-33-44-55-66 2>&1) || day_status=$?
night=$(as_user night velquist-cli --simulate bt-mac 11-22-33-44-55-66 2>&1) || night_status=$?
next=$(as_user night velquist-cli --simulate bt-mac 11-22-33-44-55-67 2>&1) || next_status=$?
# (The write-ahead log is folded back when the last program closes.)
modes=$(stat_of /var/lib/velquist/ledger.db)
if [ "$day_status" -eq 0 ] && [ "$night_status" -eq 1 ] && [ "$next_status" -eq 0 ] \
        && [ "$modes" = "660 plugdev" ] \
        && printf '%s\n' "$day" | grep -q 'ledger sqlite:/var/lib/velquist/ledger.db' \
        && printf '%s\n' "$night" | grep -q '11-22-33-44-55-66 was given out before' \
        && ! printf '%s\n' "$day$night$next" | grep -q "machine's ledger is not installed"; then
    pass "two accounts (umask 077) share the machine's ledger ($modes)"
else
    fail "two accounts and the machine's ledger: $day_status/$night_status/$next_status $modes: $day / $night / $next"
fi

for page in velquist-cli velquist; do
    out=$(in_root man -w "$page") || true
    if [ "$out" = "/usr/share/man/man1/$page.1.gz" ]; then pass "man -w $page: $out"
    else fail "man -w $page printed '$out'"; fi
done

# Every command of the help text has its section in the manual page.
commands=$(in_root velquist-cli --help | sed -n '/^Commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
manual=$(in_root sh -c 'MANWIDTH=100 man -P cat velquist-cli 2>&1') || true
missing=
for c in $commands; do
    printf '%s\n' "$manual" | grep -q "^   $c\\b" || missing="$missing $c"
done
if [ -n "$commands" ] && [ -z "$missing" ]; then
    pass "man velquist-cli has a section for each command: $(echo $commands)"
else fail "man velquist-cli lacks a section for:$missing"; fi

# The window on the offscreen platform against the simulated device: it has to
# stay up (timeout ends it, status 124), and when asked to, report what it
# showed and quit by itself.
window_env="QT_QPA_PLATFORM=offscreen VELQUIST_SIMULATE=1"
status=0
in_root sh -c "mkdir -p /tmp/window && cd /tmp/window && $window_env timeout 5 velquist" \
    >"$run/window.log" 2>&1 || status=$?
if [ "$status" -eq 124 ]; then pass "velquist stays up for 5 s on the offscreen platform"
else fail "velquist ended with status $status within 5 s: $(cat "$run/window.log")"; fi
status=0
out=$(in_root sh -c "cd /tmp/window && $window_env VELQUIST_SELFTEST_QUIT_MS=2000 timeout 60 velquist" 2>&1) \
    || status=$?
if [ "$status" -eq 0 ] && printf '%s\n' "$out" | grep -q '^platform=offscreen' \
        && printf '%s\n' "$out" | grep -q '^title=.'; then
    pass "velquist showed its window: $(printf '%s\n' "$out" | grep -E '^(title|size)=' | tr '\n' ' ')"
else
    fail "velquist with VELQUIST_SELFTEST_QUIT_MS (status $status): $out"
fi

for f in /lib/udev/rules.d/60-velquist.rules /usr/share/applications/velquist.desktop \
        /lib/systemd/system/velquist-station@.service \
        /usr/share/doc/velquist/administration.md /usr/share/doc/velquist/example-job.ini \
        /usr/share/icons/hicolor/48x48/apps/velquist.png \
        /usr/share/icons/hicolor/256x256/apps/velquist.png \
        /usr/share/doc/velquist/copyright /usr/share/doc/velquist/changelog.gz \
        /usr/share/metainfo/org.velquist.velquist.metainfo.xml \
        /usr/share/bash-completion/completions/velquist-cli; do
    if [ -f "$root$f" ]; then pass "$f installed"; else fail "$f missing"; fi
done
if in_root dpkg-query -W -f '${Status}\n' fonts-wqy-microhei | grep -q 'install ok installed'; then
    pass "fonts-wqy-microhei installed for the Chinese captions"
else
    fail "fonts-wqy-microhei not installed"
fi

# udev reads the rule without complaint (udevadm names file:line for a bad
# key or value); the root has no udev until now, so the package cannot have
# relied on it.
in_root apt-get install -y -qq --no-install-recommends -o Dpkg::Use-Pty=0 udev >/dev/null
mount -t sysfs -o ro sysfs "$root/sys"
out=$(in_root udevadm test --action=add /devices/virtual/net/lo 2>&1) || true
if printf '%s\n' "$out" | grep -q '^Reading rules file: .*/60-velquist.rules$' \
        && ! printf '%s\n' "$out" | grep -q '60-velquist.rules:'; then
    pass "udev reads 60-velquist.rules without complaint"
else
    fail "udev and 60-velquist.rules: $(printf '%s\n' "$out" | grep 'velquist')"
fi

# The headless station: the unit as systemd reads it, then the unit's own
# command line (its ExecStart, %i and environment file as systemd gives them)
# run as the system user velquist, which has no home folder, over a simulated
# bench: its settings come from its state folder, its values from the
# machine's ledger, and the folder it starts in does not count.
in_root apt-get install -y -qq --no-install-recommends -o Dpkg::Use-Pty=0 systemd >/dev/null
unit=/lib/systemd/system/velquist-station@.service
out=$(in_root systemd-analyze verify "$unit" 2>&1) && status=0 || status=$?
if [ "$status" -eq 0 ] && [ -z "$out" ]; then pass "systemd-analyze verify $unit"
else fail "systemd-analyze verify $unit (status $status): $out"; fi
if in_root getent passwd velquist | grep -q ':/nonexistent:/usr/sbin/nologin$' \
        && [ "$(in_root id -gn velquist)" = plugdev ]; then
    pass "the system user velquist (group plugdev, no home)"
else
    fail "the system user velquist: $(in_root getent passwd velquist) $(in_root id -gn velquist)"
fi
mkdir -p "$root/etc/velquist/stations" "$root/var/lib/velquist-station/line1"
cat >"$root/etc/velquist/stations/line1.ini" <<'JOB'
[job]
steps = bt-mac, sn
record = /var/lib/velquist-station/line1/record.csv
[bt-mac]
start = 11-22-33-77-00-00
[sn]
start = B00000000000
JOB
echo '{"interfaces": [{}, {}]}' >"$root/etc/velquist/stations/bench.json"
printf '%s\n' 'VELQUIST_STATION_OPTIONS="--exit-after 2"' \
    'VELQUIST_SIMULATE=/etc/velquist/stations/bench.json' >"$root/etc/velquist/stations/line1.env"
# A settings file in the folder it starts in, which must not be taken.
printf '[SN1]\noffset=0x100\n' >"$root/ZK_SN.ini"
in_root chown velquist:plugdev /var/lib/velquist-station/line1
chmod 0750 "$root/var/lib/velquist-station/line1"
exec_start=$(sed -n 's/^ExecStart=//p' "$root$unit" | sed 's/%i/line1/g')
environment=$(sed -n 's/^Environment=//p' "$root$unit" | sed 's/%i/line1/g')
status=0
out=$(chroot --userspec=velquist:plugdev "$root" /usr/bin/env -i PATH=/usr/bin:/bin \
    LC_ALL=C.UTF-8 sh -c "cd / && export $environment && set -a \
        && . /etc/velquist/stations/line1.env && set +a && umask 0007 && exec $exec_start" \
    2>&1) || status=$?
# (The record's lines end in CR LF.)
written=$(tr -d '\r' <"$root/var/lib/velquist-station/line1/record.csv" 2>/dev/null \
    | grep -c ',written$' || true)
if [ "$status" -eq 0 ] && [ "$written" = 4 ] \
        && [ -f "$root/var/lib/velquist-station/line1/ZK_SN.ini" ] \
        && printf '%s\n' "$out" | grep -q 'ledger sqlite:/var/lib/velquist/ledger.db' \
        && ! printf '%s\n' "$out" | grep -q 'nonexistent'; then
    pass "the unit's command line as the user velquist: 2 units, 4 values written"
else
    fail "the unit's command line as the user velquist (status $status, $written written): $out"
fi

t3=$(now)
in_root apt-get purge -y -q -o Dpkg::Use-Pty=0 velquist >/dev/null
if in_root dpkg-query -W -f '${Status}' velquist 2>/dev/null | grep -q 'ok installed'; then
    fail "velquist still installed after apt-get purge"
elif [ -e "$root/usr/bin/velquist" ] || [ -e "$root/lib/udev/rules.d/60-velquist.rules" ] \
        || [ -e "$root/lib/systemd/system/velquist-station@.service" ]; then
    fail "files left behind after apt-get purge"
else
    pass "apt-get purge removes the package"
fi
echo "purge: $(($(now) - t3)) s; whole test: $(($(now) - t0)) s"

if [ "$failed" -ne 0 ]; then
    echo "$failed checks failed" >&2
    exit 1
fi
