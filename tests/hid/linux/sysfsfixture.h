// Builds a sysfs-like tree of hidraw nodes under a directory, laid out as the
// kernel does it:
//   sys/devices/virtual/misc/uhid/<device>/{uevent,report_descriptor}
//   sys/devices/virtual/misc/uhid/<device>/hidraw/hidrawN/device -> ../../../<device>
//   sys/class/hidraw/hidrawN -> ../../devices/virtual/misc/uhid/<device>/hidraw/hidrawN
// plus an empty dev/ directory for the device nodes.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace velquist {

struct FixtureNode {
    QString name;        // class entry, normally hidrawN
    QString deviceName;  // HID device directory, e.g. 0003:8888:1234.0001
    std::optional<QByteArray> uevent;
    std::optional<QByteArray> descriptor;
    // False: `device` is a plain directory holding the attributes, not a link.
    bool linked = true;
    // True: the class entry points at a device directory that is gone.
    bool dangling = false;
    // Where under sys/devices the HID device sits: uhid's folder, or a USB
    // interface such as pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0.
    QString parent = QStringLiteral("virtual/misc/uhid");
};

// A uevent of a USB HID device with the given IDs.
QByteArray hidUevent(quint32 vendor, quint32 product, quint32 bus = 0x0003);

class SysfsFixture {
public:
    explicit SysfsFixture(const QString &root);
    QString sysRoot() const { return root_ + QStringLiteral("/sys"); }
    QString devRoot() const { return root_ + QStringLiteral("/dev"); }
    bool add(const FixtureNode &node);

private:
    QString root_;
};

}  // namespace velquist
