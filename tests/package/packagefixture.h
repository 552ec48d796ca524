// Package bytes with a correct trailing CRC, and the shared bench with its
// presence probed.
#pragma once

#include "common/simbench.h"
#include "package/crc16.h"
#include "package/packagefile.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

namespace velquist {

// A body that is not the same in every packet, then its CRC low byte first
// and two arbitrary trailing bytes.
inline QByteArray makePackage(int size) {
    QByteArray p(size, Qt::Uninitialized);
    quint32 x = 0x12345678u ^ quint32(size);
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        p[i] = char(x >> 24);
    }
    const quint16 crc = crc16Xmodem(p.left(size - 4));
    p[size - 4] = char(crc & 0xFF);
    p[size - 3] = char(crc >> 8);
    p[size - 2] = char(0x5A);
    p[size - 1] = char(0xC3);
    return p;
}

inline bool writeBytes(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The package operations meet interfaces as the connection monitor saw them,
// so the presence flags come from the probe (a FlashBoot form included).
struct DeviceBench : SimBench {
    explicit DeviceBench(const QStringList &kinds = {QStringLiteral("SDK_USB")})
        : SimBench(kinds, Presence::Probed) {}
};

inline QString hex(const HidReport &r, int from, int count) {
    return QByteArray(reinterpret_cast<const char *>(r.data()) + from, count).toHex(' ').toUpper();
}

// A fault on the n-th report of one kind (nth 0 = every one).
inline SimFault fault(SimReportKind on, int nth, QMap<int, quint8> bytes = {},
                      bool failSend = false, bool failReceive = false) {
    SimFault f;
    f.on = on;
    f.nth = nth;
    f.answerBytes = bytes;
    f.failSend = failSend;
    f.failReceive = failReceive;
    return f;
}

}  // namespace velquist
