/*
 * Reads data back from the connected interfaces and shows it as text and as a QR picture.
 * readData() builds one request in the session's command buffer, then scans the interfaces; each
 * answer goes through showAnswer(), and the result is recorded in the session's outcomes. Those
 * outcomes decide which interfaces are skipped, when the scan stops and what status is returned,
 * so a run nested through the `again` callback affects the outer scan too.
 */
#include "sn/readout.h"

#include "protocol/readback.h"

#include <QDebug>
#include <QTextCodec>

namespace velquist {

namespace {

quint8 offsetByte(const QByteArray &snOffset, int i) {
    // Missing offset bytes count as zero: the two bytes 12 34 give the address 0x00123400 in
    // buildReadRequest(). The cast keeps bytes from 0x80 up from being sign-extended.
    return i < snOffset.size() ? quint8(snOffset[i]) : 0;
}

// The caller treats the two failures differently: NoData moves on to the next interface,
// NotEncodable ends the run.
enum class AnswerOutcome { Shown, NoData, NotEncodable };

AnswerOutcome showAnswer(const HidReport &answer, LogPane &pane, ReadoutView &view) {
    qDebug(
        "%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-"
        "%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x",
        0xa5, 0x5a, 0x20, 0x21, answer[5], answer[6], answer[7], answer[8], answer[9], answer[10],
        answer[11], answer[12], answer[13], answer[14], answer[15], answer[16], answer[17],
        answer[18], answer[19], answer[20], answer[21], answer[22], answer[23], answer[24]);
    const QByteArray data = readoutData(answer);
    // Logs the length as the device claims it, before the cut: 01 2C prints 300 although
    // readoutData() returns 244 bytes.
    qDebug("%d", (int(answer[11]) << 8) | answer[12]);
    if (data.isEmpty()) {
        pane.append(QStringLiteral("获取数据 :NO data erro"));
        return AnswerOutcome::NoData;
    }
    const QString text = decodeReadout(data);
    view.setText(text);
    // Hides the previous picture before encoding, so a failure cannot leave an old code beside the
    // new text.
    view.clearPicture(true);
    // Encodes the text as shown, not the raw bytes, so an invalid sequence goes into the code as
    // U+FFFD.
    const std::optional<QrSymbol> symbol = encodeQr(text.toUtf8());
    if (!symbol)
        return AnswerOutcome::NotEncodable;
    view.showPicture(drawQrSymbol(*symbol, view.pictureSize()));
    return AnswerOutcome::Shown;
}

}  // namespace

void buildReadRequest(HidReport &buffer, const QByteArray &snOffset, int snLength) {
    // The target field carries o3 o0 o1 o2: the offset, most significant byte first.
    const quint32 address = quint32(offsetByte(snOffset, 3)) << 24 |
                            quint32(offsetByte(snOffset, 0)) << 16 |
                            quint32(offsetByte(snOffset, 1)) << 8 | offsetByte(snOffset, 2);
    buildReadFrame(buffer, address, snLength);
}

QByteArray readoutData(const HidReport &answer) {
    // A device that claims more than fits must not make us read past the report.
    const int n = qMin((int(answer[11]) << 8) | answer[12], kMaxReadBytes);
    // At most 13 + 244 = 257 bytes are touched, the end of the report. The result is a copy and
    // does not depend on `answer` staying alive.
    return QByteArray(reinterpret_cast<const char *>(answer.data()) + 13, n);
}

QString decodeReadout(const QByteArray &data) {
    QTextCodec *codec = QTextCodec::codecForName("UTF-8");
    return codec->toUnicode(data);
}

OpStatus readData(DeviceSession &session, LogPane &pane, LogPane &noDevicePane,
                  const ReadoutInputs &in, ReadoutView &view) {
    session.startRun(QStringLiteral("read"));
    view.clearPicture(false);
    if (!noDeviceGuard(session, noDevicePane))
        return OpStatus::NoDevice;

    HidReport &request = session.commandBuffer;
    // Built once, before the scan, and after the guard, so a run without a device leaves the
    // command buffer as it was here.
    buildReadRequest(request, in.snOffset, in.snLength);
    qDebug("offset :%02x-%02x-%02x-%02x", request[7], request[8], request[9], request[10]);
    qDebug("length:%02x-%02x", request[11], request[12]);

    OperationOutcomes &outcomes = session.outcomes;
    session.link().scanHidInterfaces(pane, [&](HidDevice &device) {
        // An interface that already has an outcome is not read again, for instance when the outer
        // scan resumes after a nested run.
        if (outcomes.has(device.info.path))
            return ScanStep::Next;
        // Checked before each exchange, so an interrupt takes effect between interfaces and
        // records nothing for the ones not reached.
        if (outcomes.ended || session.interruptedNow())
            return ScanStep::Stop;
        HidReport answer;
        // The readout does not wait after its nested run.
        const auto again = [&] { readData(session, pane, noDevicePane, in, view); };
        const auto failed = [&](const QString &detail) {
            outcomes.record(device.info, DeviceResult::Failed, QString(), detail);
        };
        switch (handshakeAndExchange(session, device, pane, answer, again, false)) {
            case TurnResult::Next:
                failed(QStringLiteral("no answer"));
                return ScanStep::Next;
            case TurnResult::Stop:
                failed(QStringLiteral("wrong protocol"));
                // Returning Stop ends only this scan; the flag also stops an outer scan that
                // started this run through `again`.
                outcomes.ended = true;
                return ScanStep::Stop;
            case TurnResult::Answered:
                break;
        }
        switch (showAnswer(answer, pane, view)) {
            case AnswerOutcome::Shown:
                outcomes.record(device.info, DeviceResult::Written,
                                decodeReadout(readoutData(answer)));
                return ScanStep::Next;
            case AnswerOutcome::NoData:
                failed(QStringLiteral("no data"));
                return ScanStep::Next;
            case AnswerOutcome::NotEncodable:
                failed(QStringLiteral("too long for a QR code"));
                // The text is already in the view at this point; only the picture is missing, and
                // the device still counts as failed.
                outcomes.ended = true;
                return ScanStep::Stop;
        }
        return ScanStep::Next;
    });
    return outcomes.status();
}

}  // namespace velquist
