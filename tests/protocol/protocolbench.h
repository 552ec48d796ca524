// Report helpers for the protocol tests, which run on the shared SimBench.
#pragma once

#include "common/simbench.h"

#include <QByteArray>
#include <QStringList>

namespace velquist {

inline QByteArray reportHex(const HidReport &r) {
    return QByteArray(reinterpret_cast<const char *>(r.data()), kReportSize).toHex();
}

// `prefix` (hex) followed by zeros up to 257 bytes.
inline QByteArray paddedHex(const QByteArray &prefix) {
    return prefix + QByteArray(2 * kReportSize - prefix.size(), '0');
}

inline QByteArray handshakeHex() {
    return paddedHex("00a55a2010000181b1");
}

// "kind:send", "kind:receive" or "kind:OFF=VV OFF=VV" (decimal offsets, hex values),
// with kind one of handshake, write; an optional "#n" after the kind picks the
// n-th report of that kind only.
inline SimFault parseFault(const QString &text) {
    SimFault f;
    const int colon = text.indexOf(QLatin1Char(':'));
    QString kind = text.left(colon);
    const QString what = text.mid(colon + 1);
    const int hash = kind.indexOf(QLatin1Char('#'));
    if (hash >= 0) {
        f.nth = kind.mid(hash + 1).toInt();
        kind = kind.left(hash);
    }
    f.on = kind == QLatin1String("write") ? SimReportKind::Write : SimReportKind::Handshake;
    if (what == QLatin1String("send")) {
        f.failSend = true;
    } else if (what == QLatin1String("receive")) {
        f.failReceive = true;
    } else {
        for (const QString &pair : what.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const QStringList kv = pair.split(QLatin1Char('='));
            f.answerBytes.insert(kv[0].toInt(), quint8(kv[1].toUInt(nullptr, 16)));
        }
    }
    return f;
}

}  // namespace velquist
