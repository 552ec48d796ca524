# Sourced by the qemu tests (run-kernel-tests.sh, tests/powercut): Debian's
# kernel and busybox, unpacked once into CACHE, and an initramfs in
# RUN/initrd.gz whose /init is guest-init.sh. Needs SRC, BUILD, CACHE, RUN
# (made), GUEST (the read-write work folder) and say(); MODULES may name more
# modules and GUEST_CONF more lines of the guest's configuration. Sets
# KVER and VMLINUZ.

# --- Debian packages, unpacked once into the cache ---------------------------

# Unpacks the candidate version of Debian package $1 into the cache unless it
# is there already; prints the folder.
fetch_package() {
    local pkg version dir
    pkg=$1
    version=$(apt-cache show --no-all-versions "$pkg" 2>/dev/null | sed -n 's/^Version: //p' |
        head -n 1)
    [ -n "$version" ] || { say "apt knows no $pkg" >&2; return 1; }
    dir=$CACHE/${pkg}_$(echo "$version" | tr ':' '_')
    if [ ! -e "$dir/.unpacked" ]; then
        say "fetching $pkg $version" >&2
        rm -rf "$dir" "$dir.download"
        mkdir -p "$dir.download"
        # apt's download user must be able to write there when we are root.
        chown _apt "$dir.download" 2>/dev/null || true
        (cd "$dir.download" && apt-get download -q "$pkg=$version") >&2
        dpkg-deb -x "$dir.download"/*.deb "$dir"
        rm -rf "$dir.download"
        touch "$dir/.unpacked"
    fi
    echo "$dir"
}

# The kernel of the installed suite: what linux-image-amd64 depends on.
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[^ ]*-amd64\)$/\1/p' | head -n 1
}

mkdir -p "$CACHE"
KPKG=$(kernel_package)
if [ -z "$KPKG" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    KPKG=$(kernel_package)
fi
[ -n "$KPKG" ] || { say "cannot find Debian's linux-image-amd64 (run apt-get update)"; exit 1; }
KDIR=$(fetch_package "$KPKG")
KVER=${KPKG#linux-image-}
VMLINUZ=$KDIR/boot/vmlinuz-$KVER
MODDIR=$KDIR/lib/modules/$KVER
# Older kernels in the cache are of no further use.
for old in "$CACHE"/linux-image-*; do
    [ "$old" = "$KDIR" ] || rm -rf "$old"
done

if [ -x /bin/busybox ] && ! ldd /bin/busybox >/dev/null 2>&1; then
    BUSYBOX=/bin/busybox # busybox-static is installed
else
    BUSYBOX=$(fetch_package busybox-static)/bin/busybox
fi

# --- The initramfs ------------------------------------------------------------

# 9p over virtio for the shared folders; uhid and hid-generic (hidraw is part
# of hid) for the device.
WANTED="virtio_pci 9pnet_virtio 9p uhid hid_generic ${MODULES:-}"

find "$MODDIR/kernel" -name '*.ko' -o -name '*.ko.xz' >"$RUN/all-modules"
: >"$RUN/modules.seen"
: >"$RUN/modules.order"

# The file of module $1 (dashes and underscores alike).
module_path() {
    awk -v want="$(echo "$1" | tr - _)" '{
        name = $0; sub(/.*\//, "", name); sub(/\.ko(\.xz)?$/, "", name); gsub(/-/, "_", name)
        if (name == want) { print; exit }
    }' "$RUN/all-modules"
}

# The modules that module file $1 needs, from its .modinfo strings.
module_depends() {
    case $1 in
        *.xz) xz -dc "$1" ;;
        *) cat "$1" ;;
    esac | tr '\0' '\n' | sed -n 's/^depends=//p' | head -n 1 | tr ',' ' '
}

# Appends module $1 to the load order, after everything it needs.
add_module() {
    local name path dep
    name=$(echo "$1" | tr - _)
    grep -qx "$name" "$RUN/modules.seen" && return 0
    echo "$name" >>"$RUN/modules.seen"
    path=$(module_path "$name")
    [ -n "$path" ] || { say "kernel $KVER has no module $name"; return 1; }
    for dep in $(module_depends "$path"); do
        add_module "$dep" || return 1
    done
    echo "$path" >>"$RUN/modules.order"
}

for module in $WANTED; do
    add_module "$module"
done

ROOTFS=$RUN/initramfs
mkdir -p "$ROOTFS/bin" "$ROOTFS/etc" "$ROOTFS/lib/modules" "$ROOTFS/proc" "$ROOTFS/sys" \
    "$ROOTFS/dev" "$ROOTFS/newroot"
cp "$BUSYBOX" "$ROOTFS/bin/busybox"
cp "$SRC/tests/kernel/guest-init.sh" "$ROOTFS/init"
chmod 755 "$ROOTFS/init" "$ROOTFS/bin/busybox"
n=0
while read -r path; do
    n=$((n + 1))
    file=$(printf '%02d-%s' "$n" "$(basename "$path" .xz)")
    case $path in
        *.xz) xz -dc "$path" >"$ROOTFS/lib/modules/$file" ;;
        *) cp "$path" "$ROOTFS/lib/modules/$file" ;;
    esac
    echo "$file" >>"$ROOTFS/etc/modules"
done <"$RUN/modules.order"
cat >"$ROOTFS/etc/velquist-kernel.conf" <<EOF
WORK='$GUEST'
BUILD='$BUILD'
SRC='$SRC'
${GUEST_CONF:-}
EOF
(cd "$ROOTFS" && find . | "$BUSYBOX" cpio -o -H newc 2>/dev/null) | gzip -1 >"$RUN/initrd.gz"
say "kernel $KVER, modules: $(tr '\n' ' ' <"$ROOTFS/etc/modules")"
