// CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final XOR), the check
// a firmware package carries over its body.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace velquist {

// Continues from `crc`, so a body can be fed in pieces.
quint16 crc16Xmodem(const quint8 *data, qint64 size, quint16 crc = 0);
inline quint16 crc16Xmodem(const QByteArray &bytes, quint16 crc = 0) {
    return crc16Xmodem(reinterpret_cast<const quint8 *>(bytes.constData()), bytes.size(), crc);
}

}  // namespace velquist
