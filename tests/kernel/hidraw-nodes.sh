# Sourced by the guest scripts (kernel tests, power cuts).
# hidraw_nodes N TRIES: waits, 0.1 s a try, until exactly N hidraw nodes are
# there with their sysfs attributes complete (a node can appear a moment
# before its links); 1 when they are not, with $have set to how many were.
hidraw_nodes() {
    want=$1
    for _ in $(seq 1 "$2"); do
        have=0
        for node in /sys/class/hidraw/hidraw*; do
            [ -e "$node/device/report_descriptor" ] && [ -e "$node/device/uevent" ] &&
                [ -c "/dev/${node##*/}" ] && have=$((have + 1))
        done
        [ "$have" -eq "$want" ] && return 0
        sleep 0.1
    done
    return 1
}
