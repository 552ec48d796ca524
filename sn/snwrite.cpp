#include "sn/snwrite.h"

#include "sn/snfile.h"

#include <QDebug>

namespace velquist {

namespace {

quint8 offsetByte(const QByteArray &snOffset, int i) {
    return i < snOffset.size() ? quint8(snOffset[i]) : 0;
}

// A character outside 0-9, A-Z, a-z turns the whole half into all ones, so
// that the half plus one wraps to zero.
quint64 readHalf(const QString &half) {
    quint64 value = 0;
    for (const QChar c : half) {
        const ushort u = c.unicode();
        quint64 digit;
        if (u >= '0' && u <= '9')
            digit = u - '0';
        else if (u >= 'A' && u <= 'Z')
            digit = u - 'A' + 10;
        else if (u >= 'a' && u <= 'z')
            digit = u - 'a' + 10;
        else
            return ~quint64(0);
        value = value * 16 + digit;
    }
    return value;
}

QString lastSixDigits(quint64 value) {
    return QString::number(value, 16).toUpper().rightJustified(12, QLatin1Char('0')).right(6);
}

}  // namespace

void buildSnFrame(HidReport &buffer, const QByteArray &snOffset, const QString &serial) {
    const Target target{offsetByte(snOffset, 3), offsetByte(snOffset, 0), offsetByte(snOffset, 1),
                        offsetByte(snOffset, 2)};
    buildDataFrame(buffer, target, serial.toLatin1(), LengthOrder::LowFirst);
}

QString countUpSerial(const QString &serial) {
    const quint64 high = readHalf(serial.left(6));
    const quint64 low = readHalf(serial.right(6));
    if (low + 1 <= 0xFFFFFF)
        return serial.left(6) + lastSixDigits(low + 1);
    return lastSixDigits(high + 1) + lastSixDigits(low - 0xFFFFFE);
}

OpStatus writeSn(DeviceSession &session, LogPane &pane, const SnWriteInputs &in) {
    if (!noDeviceGuard(session, pane))
        return OpStatus::NoDevice;
    qDebug("%02X-%02X-%02X-%02X-", offsetByte(in.snOffset, 3), offsetByte(in.snOffset, 0),
           offsetByte(in.snOffset, 1), offsetByte(in.snOffset, 2));

    // A longer configured length would run the serial past the frame.
    if (in.snLength > kMaxSerialLength) {
        session.op().warning(
            QStringLiteral("Warning"),
            QStringLiteral(
                "The SN length in ZK_SN.ini is %1; at most %2 characters can be written.")
                .arg(in.snLength)
                .arg(kMaxSerialLength));
        return OpStatus::Failed;
    }
    const QString serial = in.serial.text();
    if (serial.size() != in.snLength) {
        session.op().warning(QStringLiteral("Warning"),
                             QStringLiteral("数据位请和ini里面配置的length一样"));
        return OpStatus::Failed;
    }

    HidReport &frame = session.commandBuffer;
    buildSnFrame(frame, in.snOffset, serial);
    QString line = QStringLiteral("写SN->: 0x");
    for (int i = 13; i <= 24; ++i) {
        if (i > 13)
            line += QLatin1Char('-');
        line += QStringLiteral("%1").arg(frame[i], 2, 16, QLatin1Char('0')).toUpper();
    }
    pane.append(line);

    const auto snFileStep = [&] {
        const QString path = in.snFilePath.text();
        if (path.isEmpty())
            return;
        in.autoIncrement.setChecked(false);
        advanceSnFile(path, session.op(), pane, in.serial);
    };
    const bool written = writeToDevices(
        session, pane, [&] { writeSn(session, pane, in); }, snFileStep);
    if (!written)
        return OpStatus::Failed;
    if (!in.serial.text().isEmpty() && in.autoIncrement.isChecked())
        in.serial.setText(countUpSerial(in.serial.text()));
    return OpStatus::Succeeded;
}

}  // namespace velquist
