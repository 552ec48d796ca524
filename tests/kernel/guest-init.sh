#!/bin/busybox sh
# /init of the test initramfs: loads the modules, mounts the host's root
# (read-only) and the work folder over 9p, and runs the guest tests in a
# chroot of the host's root. Powers the machine off whatever happens.
# The configuration may name another script (GUEST_SCRIPT) and a mount point
# (DISK, in the chroot) for an ext4 file system on the first virtio disk.
/bin/busybox --install -s /bin
export PATH=/bin

fail() {
    echo "velquist-kernel: $*"
    poweroff -f
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
. /etc/velquist-kernel.conf

for module in $(cat /etc/modules); do
    insmod "/lib/modules/$module" || fail "insmod $module failed"
done

# A large msize: every library the programs load crosses 9p.
p9="trans=virtio,version=9p2000.L,msize=262144"
mount -t 9p -o "$p9,ro,cache=loose" hostroot /newroot || fail "cannot mount the host's root"
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t devtmpfs devtmpfs /newroot/dev
# The guest gets a /tmp of its own; the sources and the build keep their
# host paths even when they lie under the host's /tmp (a clone made there),
# bound back in from a view of the host's /tmp taken before it is covered.
mkdir -p /hosttmp
mount -o bind /newroot/tmp /hosttmp
mount -t tmpfs tmpfs /newroot/tmp
mount -t tmpfs tmpfs /newroot/run
for dir in "$SRC" "$BUILD"; do
    case "$dir" in
    /tmp/*)
        mkdir -p "/newroot$dir"
        mount -o bind "/hosttmp${dir#/tmp}" "/newroot$dir" || fail "cannot reach $dir"
        ;;
    esac
done
# The work folder keeps its host path too.
mkdir -p "/newroot$WORK" 2>/dev/null
mount -t 9p -o "$p9" work "/newroot$WORK" || fail "cannot mount the work folder"

if [ -n "${DISK:-}" ]; then
    mkdir -p "/newroot$DISK"
    mount -t ext4 /dev/vda "/newroot$DISK" || fail "cannot mount the disk"
fi

echo "velquist-kernel: guest up after $(cut -d' ' -f1 /proc/uptime) s"
chroot /newroot /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp \
    LANG=C.UTF-8 /bin/sh "${GUEST_SCRIPT:-$SRC/tests/kernel/guest-tests.sh}" "$WORK" "$BUILD" "$SRC" \
    >"/newroot$WORK/guest.log" 2>&1
echo $? >"/newroot$WORK/guest-status"
echo "velquist-kernel: guest done after $(cut -d' ' -f1 /proc/uptime) s"
sync
[ -z "${DISK:-}" ] || umount "/newroot$DISK"
umount "/newroot$WORK"
poweroff -f
