/*
 * Builds the command frames for a device, and tests and prints reports. Byte 0 stays zero and the
 * frame proper starts at byte 1. The other bytes must be in place before accumulateChecksum runs,
 * since it sums them as they stand.
 */
#include "protocol/frame.h"

#include <QString>

namespace velquist {

// With includeSelf the last pass adds the byte to itself, so one that began at zero ends as twice
// the sum of the others, modulo 256: a sum of 0x90 gives 0x20.
void accumulateChecksum(HidReport &frame, int position, bool includeSelf) {
    const int last = includeSelf ? position : position - 1;
    for (int i = 1; i <= last; ++i)
        frame[position] = static_cast<quint8>(frame[position] + frame[i]);
}

void putLength(HidReport &frame, quint8 length, LengthOrder order) {
    frame[5] = order == LengthOrder::HighFirst ? 0x00 : length;
    frame[6] = order == LengthOrder::HighFirst ? length : 0x00;
}

void buildDataFrame(HidReport &buffer, const Target &target, const QByteArray &data,
                    LengthOrder order) {
    buffer.fill(0x00);
    const int n = qMin(data.size(), kMaxDataBytes);
    buffer[1] = kSync1;
    buffer[2] = kSync2;
    buffer[3] = kParameterChannel;
    buffer[4] = kDataCommand;
    // Counts 4 target bytes, 2 count bytes, the data and the checksum: 13 for a six-byte address,
    // at most 250, so one byte holds it.
    putLength(buffer, static_cast<quint8>(n + 7), order);
    for (int i = 0; i < 4; ++i)
        buffer[7 + i] = target[i];
    buffer[11] = 0x00;
    buffer[12] = static_cast<quint8>(n);
    for (int i = 0; i < n; ++i)
        buffer[13 + i] = static_cast<quint8>(data[i]);
    accumulateChecksum(buffer, 13 + n, true);
}

const HidReport &handshakeRequest() {
    static const HidReport request = [] {
        HidReport r = makeReport();
        r[1] = kSync1;
        r[2] = kSync2;
        r[3] = kParameterChannel;
        r[4] = kHandshakeCommand;
        putLength(r, 1, LengthOrder::HighFirst);
        r[7] = 0x81;
        // The sum is 0x1B1, of which the byte keeps B1.
        accumulateChecksum(r, 8, false);
        return r;
    }();
    return request;
}

bool hasHeader(const HidReport &report, quint8 channel, quint8 command) {
    return report[1] == kSync1 && report[2] == kSync2 && report[3] == channel &&
           report[4] == command;
}

QString hexBytes(const HidReport &report, int from, int count) {
    QString out;
    for (int i = from; i < from + count && i < kReportSize; ++i) {
        if (!out.isEmpty())
            out += QLatin1Char(' ');
        out += QStringLiteral("%1").arg(report[i], 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

}  // namespace velquist
