// What a transcript (VELQUIST_TRANSCRIPT / --transcript) shows went out: the
// address or serial in each data-write frame, by interface path.
#pragma once

#include "common/testfiles.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

struct SentValues {
    QMap<QString, QStringList> macs;     // "11-22-33-44-55-66", by interface
    QMap<QString, QStringList> serials;  // any other data write (serials)

    QStringList allMacs() const { return joined(macs); }
    QStringList allSerials() const { return joined(serials); }

private:
    static QStringList joined(const QMap<QString, QStringList> &m) {
        QStringList out;
        for (const QStringList &v : m)
            out << v;
        return out;
    }
};

inline SentValues valuesSentIn(const QByteArray &transcript) {
    SentValues sent;
    for (const QByteArray &line : transcript.split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 3 || parts[1] != "OUT")
            continue;
        const QByteArray r = QByteArray::fromHex(parts[2]);
        if (r.size() < 20 || quint8(r[3]) != 0x20 || quint8(r[4]) != 0x30)
            continue;
        const int n = quint8(r[12]);
        const QString path = QString::fromUtf8(parts[0]);
        // The BT address's target B1 .. 81; everything else here is a serial.
        if (quint8(r[7]) == 0xB1 && quint8(r[10]) == 0x81)
            sent.macs[path] << QString::fromLatin1(r.mid(13, n).toHex('-').toUpper());
        else
            sent.serials[path] << QString::fromLatin1(r.mid(13, n));
    }
    return sent;
}
