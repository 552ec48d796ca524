/*
 * Fetches a byte range from the device in chunks and words the message for a mismatch. Each chunk
 * gets its own handshake, then its read frame is built in the session's shared commandBuffer, so a
 * command built there earlier is gone afterwards. A failed step ends the read with the reason in
 * *why, and *data keeps the chunks read so far.
 */
#include "protocol/readback.h"

namespace velquist {

namespace {

QString shown(const QByteArray &bytes) {
    for (const char c : bytes) {
        if (quint8(c) < 0x20 || quint8(c) > 0x7E)
            return QStringLiteral("0x") + QString::fromLatin1(bytes.toHex().toUpper());
    }
    return QString::fromLatin1(bytes);
}

}  // namespace

void buildReadFrame(HidReport &buffer, quint32 address, int length) {
    // The buffer is shared, so bytes of the previous command must not stay behind.
    buffer.fill(0x00);
    buffer[1] = kSync1;
    buffer[2] = kSync2;
    buffer[3] = kParameterChannel;
    buffer[4] = kReadCommand;
    putLength(buffer, 6, LengthOrder::LowFirst);
    // Address 0x00012345 goes out as 00 01 23 45.
    for (int i = 0; i < 4; ++i)
        buffer[7 + i] = quint8(address >> (24 - 8 * i));
    buffer[11] = quint8(length >> 8);
    buffer[12] = quint8(length);
    accumulateChecksum(buffer, 13, false);
}

bool readBack(DeviceSession &session, HidDevice &device, LogPane &pane, quint32 address, int length,
              QByteArray *data, QString *why) {
    data->clear();
    while (data->size() < length) {
        // 500 bytes take three rounds of 244, 244 and 12; a length of 0 sends nothing.
        const int n = qMin(length - data->size(), kMaxReadBackBytes);
        if (runHandshake(session, device, pane) != HandshakeResult::Passed) {
            *why = QStringLiteral("verify failed: no answer to the read-back");
            return false;
        }
        buildReadFrame(session.commandBuffer, address + quint32(data->size()), n);
        HidReport answer;
        if (exchangeCommand(session, device, pane, answer) != CommandResult::Answered) {
            *why = QStringLiteral("verify failed: no answer to the read-back");
            return false;
        }
        const int got = qMin((int(answer[11]) << 8) | answer[12], kMaxReadBackBytes);
        if (got < n) {
            *why = QStringLiteral("verify failed: the read-back returned %1 of %2 bytes")
                       .arg(data->size() + got)
                       .arg(length);
            return false;
        }
        // Copies n, not got, so a longer answer cannot push *data past length.
        data->append(reinterpret_cast<const char *>(answer.data()) + 13, n);
    }
    return true;
}

QString verifyMismatchText(const QByteArray &wrote, const QByteArray &read) {
    // The two-argument arg() fills both places at once, so a "%2" inside the first text is left
    // alone.
    return QStringLiteral("verify failed: wrote %1, read %2").arg(shown(wrote), shown(read));
}

}  // namespace velquist
