// The Linux backend: interfaces are hidraw nodes, described from sysfs and
// driven with the hidraw report ioctls.
//
// Instance IDs take the Windows shape so the VID/PID rule applies unchanged:
//   HID\VID_<vendor>&PID_<product>\<NODE>&<HID DEVICE>
// with vendor and product from HID_ID in upper-case hex (at least 4 digits),
// <NODE> the hidraw node name in upper case (HIDRAW3) and <HID DEVICE> the
// basename of the HID device directory the node belongs to, ':' and '.' kept
// (0003:8888:1234.0007). The node name keeps the ID unique even where the
// device directory is not named after the device; both stay the same for as
// long as the device is plugged in.
#pragma once

#include "hid/hidbackend.h"

#include <QHash>

#include <mutex>
#include <optional>

namespace velquist {

// Who holds an flock() on `path`: "velquist-cli (process 4242)", from
// /proc/locks and the holder's comm; "another program" when it cannot be told.
QString lockHolder(const QString &path);

class HidrawBackend : public HidBackend {
public:
    // The roots are parameters so tests can point the backend at a fixture tree.
    explicit HidrawBackend(const QString &sysRoot = QStringLiteral("/sys"),
                           const QString &devRoot = QStringLiteral("/dev"));

    // <sysRoot>/class/hidraw/hidrawN in numeric order. Nodes whose uevent,
    // HID_ID or report descriptor cannot be read or make no sense, including
    // nodes that vanish while being read, are left out. A node seen by the
    // previous call that still belongs to the same HID device (its `device`
    // link names the same bus:vendor:product.sequence directory) is not read
    // again.
    QList<HidInterfaceInfo> enumerate() override;
    // Opens the path read-write; nullptr when that fails.
    std::unique_ptr<HidHandle> open(const HidInterfaceInfo &info) override;
    // open(), then an exclusive flock() on the node, given up with the handle
    // (and by the kernel when the process dies). Another holder, any program
    // that takes the same lock, is named from /proc/locks.
    std::unique_ptr<HidHandle> openOwned(const HidInterfaceInfo &info, QString *owner) override;
    // Opens the path read-write as open() does; the reason is errno's text.
    HidAccess checkAccess(const HidInterfaceInfo &info) override;

    // Opens any path as a hidraw handle; lets tests exercise the report calls
    // on files that are not hidraw nodes.
    static std::unique_ptr<HidHandle> openPath(const QString &path);

private:
    // `node` is the name of an entry of the open class directory `classDir`,
    // `deviceName` that of the HID device it belongs to.
    std::optional<HidInterfaceInfo> describeNode(int classDir, const QByteArray &node,
                                                 const QString &deviceName) const;

    QString sysRoot_;
    QString devRoot_;

    // What the last enumeration read per node (by class entry name), kept
    // while the node's `device` link names the same HID device.
    struct KnownNode {
        QString device;
        HidInterfaceInfo info;
    };
    std::mutex knownMutex_;
    QHash<QByteArray, KnownNode> known_;
};

}  // namespace velquist
