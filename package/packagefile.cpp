/*
 * Checks a firmware package and, if it passes, makes it the store's image. importPackage takes a
 * path from the operator and passes it to importPackageFile, which opens the file, has its size
 * and CRC checked and then either replaces the image or reports the failure in a box. The store's
 * lock is tested before the dialog and again after it, and replace() tests it once more, so an
 * image being sent stays as it is.
 */
#include "package/packagefile.h"

#include <QFileInfo>

#include "package/crc16.h"
#include "settings/safefile.h"

#include <QDebug>
#include <QFile>

namespace velquist {

const char *const kImportBusyText =
    "An upgrade is running; import the package after it has finished.";

namespace {

const QString kBoxTitle = QStringLiteral("温馨提示");

}  // namespace

PackageCheck checkPackage(QIODevice &file) {
    PackageCheck check;
    check.fileSize = file.size();
    qDebug(".ZKA file size = %d Bytes", int(check.fileSize));
    // Both limits are allowed sizes. Testing them before the allocation caps the buffer at 16 MiB,
    // keeps the int cast below in range and leaves crcAt at 252 or more.
    if (check.fileSize > kMaxPackageSize || check.fileSize < kMinPackageSize) {
        check.status = PackageStatus::BadSize;
        return check;
    }
    QByteArray data(int(check.fileSize), Qt::Uninitialized);
    file.seek(0);
    if (file.read(data.data(), check.fileSize) != check.fileSize) {
        check.status = PackageStatus::ShortRead;
        return check;
    }
    // For a 256-byte file the CRC runs over bytes 0 to 251; the stored value has its low byte at
    // 252 and its high byte at 253.
    const qint64 crcAt = check.fileSize - 4;
    const auto *bytes = reinterpret_cast<const quint8 *>(data.constData());
    check.computedCrc = crc16Xmodem(bytes, crcAt);
    check.storedCrc = quint16(bytes[crcAt] | (bytes[crcAt + 1] << 8));
    qDebug("Load ZKA File tempCRC = 0x%X ", unsigned(check.computedCrc));
    if (check.storedCrc != check.computedCrc) {
        check.status = PackageStatus::CrcMismatch;
        return check;
    }
    check.status = PackageStatus::Valid;
    check.data = data;
    return check;
}

PackageCheck checkPackageFile(const QString &path) {
    // A FIFO would block the open and a device has no size to check, so only a
    // regular file is a package; its size is checked before anything is read.
    QFile file;
    if (openRegularFile(file, path) != FileStatus::Ok) {
        PackageCheck check;
        check.status = PackageStatus::OpenFailed;
        return check;
    }
    return checkPackage(file);
}

QString packageFailureText(PackageStatus status) {
    switch (status) {
        case PackageStatus::Valid:
        case PackageStatus::Cancelled:
            break;
        case PackageStatus::Busy:
            return QString::fromLatin1(kImportBusyText);
        case PackageStatus::OpenFailed:
            return QStringLiteral("An error when opening file!");
        case PackageStatus::BadSize:
            return QStringLiteral(".ZKA File size is not right! (> 16M or < 256 Bytes)");
        case PackageStatus::ShortRead:
            return QStringLiteral("读 ZKA File warning!");
        case PackageStatus::CrcMismatch:
            return QStringLiteral("ZKA File CRC warning!");
    }
    return QString();
}

// clear() comes through here too, so emptying the store is refused under a lock as well, and the
// default argument drops the file name with the data.
bool PackageStore::replace(const QByteArray &data, const QString &fileName) {
    if (locked())
        return false;
    image_.data = data;
    image_.fileName = fileName;
    return true;
}

PackageStatus importPackage(PackageStore &store, Operator &op, LogPane &pane,
                            TextField &pathField) {
    if (store.locked()) {
        op.warning(kBoxTitle, QString::fromLatin1(kImportBusyText));
        return PackageStatus::Busy;
    }
    const QString path = op.openFileName(QStringLiteral("打开ZKA文件"),
                                         QStringLiteral("ZKA文件(*.ZKA);;ZKAX文件(*.ZKAX)"));
    // Nothing has changed yet: a cancelled dialog leaves both the path field and the store as they
    // were.
    if (path.isEmpty())
        return PackageStatus::Cancelled;
    pathField.setText(path);
    return importPackageFile(store, op, pane, path);
}

PackageStatus importPackageFile(PackageStore &store, Operator &op, LogPane &pane,
                                const QString &path) {
    // Events run inside the file dialog, so an upgrade may have begun since
    // the button was clicked.
    if (store.locked()) {
        op.warning(kBoxTitle, QString::fromLatin1(kImportBusyText));
        return PackageStatus::Busy;
    }
    PackageCheck check = checkPackageFile(path);
    if (check.status != PackageStatus::Valid) {
        // After the other failures the store is empty, so a later upgrade finds no data and sends
        // nothing.
        if (check.status != PackageStatus::OpenFailed)
            store.clear();
        op.critical(kBoxTitle, packageFailureText(check.status));
        return check.status;
    }
    store.replace(check.data, QFileInfo(path).fileName());
    pane.append(QStringLiteral("ZKA包导入成功"));
    return PackageStatus::Valid;
}

}  // namespace velquist
