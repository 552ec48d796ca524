/*
 * Turns a temporary folder into a tree that reads like the kernel's view of hidraw devices. The
 * constructor lays down the class and dev folders, then each add() hangs one node into the tree,
 * so a test can change it between readings. add() stops at the first failure it checks for and
 * leaves what is already built.
 */
#include "sysfsfixture.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace velquist {

namespace {

bool writeFile(const QString &path, const QByteArray &data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// The target is stored as given and need not exist. An existing link makes this fail, so a class
// entry must be removed before its name is used again.
bool makeLink(const QString &target, const QString &link) {
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) ==
           0;
}

}  // namespace

QByteArray hidUevent(quint32 vendor, quint32 product, quint32 bus) {
    const QString hex = QStringLiteral("%1").arg(vendor, 8, 16, QLatin1Char('0')).toUpper();
    const QString phex = QStringLiteral("%1").arg(product, 8, 16, QLatin1Char('0')).toUpper();
    const QString bhex = QStringLiteral("%1").arg(bus, 4, 16, QLatin1Char('0')).toUpper();
    return QStringLiteral(
               "DRIVER=hid-generic\n"
               "HID_ID=%1:%2:%3\n"
               "HID_NAME=Velquist Test Adapter\n"
               "HID_PHYS=usb-0000:00:14.0-1/input0\n"
               "HID_UNIQ=\n"
               "MODALIAS=hid:b%1g0001v%2p%3\n")
        .arg(bhex, hex, phex)
        .toLatin1();
}

SysfsFixture::SysfsFixture(const QString &root) : root_(root) {
    QDir().mkpath(sysRoot() + QStringLiteral("/class/hidraw"));
    QDir().mkpath(devRoot());
}

bool SysfsFixture::add(const FixtureNode &node) {
    const QString classEntry = sysRoot() + QStringLiteral("/class/hidraw/") + node.name;
    const QString devicesRel =
        QStringLiteral("devices/") + node.parent + QLatin1Char('/') + node.deviceName;
    const QString deviceDir = sysRoot() + QLatin1Char('/') + devicesRel;
    const QString nodeDir = deviceDir + QStringLiteral("/hidraw/") + node.name;
    if (!QDir().mkpath(nodeDir)) {
        return false;
    }
    if (!makeLink(QStringLiteral("../../") + devicesRel + QStringLiteral("/hidraw/") + node.name,
                  classEntry)) {
        return false;
    }
    QString attributes = deviceDir;
    if (node.linked) {
        // The link resolves from the node's own folder: three steps up pass hidraw and the device
        // folder and land in the parent, hence the device name again.
        if (!makeLink(QStringLiteral("../../../") + node.deviceName,
                      nodeDir + QStringLiteral("/device"))) {
            return false;
        }
    } else {
        attributes = nodeDir + QStringLiteral("/device");
        QDir().mkpath(attributes);
    }
    // An unset optional writes no file, an empty byte array writes an empty one.
    if (node.uevent && !writeFile(attributes + QStringLiteral("/uevent"), *node.uevent)) {
        return false;
    }
    if (node.descriptor &&
        !writeFile(attributes + QStringLiteral("/report_descriptor"), *node.descriptor)) {
        return false;
    }
    // Comes last, as it deletes the node's folder and attributes too and leaves the class link
    // pointing at nothing.
    if (node.dangling) {
        return QDir(deviceDir).removeRecursively();
    }
    return true;
}

}  // namespace velquist
