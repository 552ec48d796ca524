/*
 * Composes five identity values into one text record, turns it into bytes and writes those to
 * flash through each HID interface the scan reports, chunk by chunk. Both writeUsbIdentity
 * functions end in one IdentityWrite, whose run() scans the interfaces and has writeTo() do
 * handshake and transfer. Outcomes collect in session.outcomes, which also decides which devices a
 * repeated scan passes over and when the scan ends. The free functions below turn values into
 * bytes, flash ranges and error texts without a session, so a job can be checked before a device
 * is touched.
 */
#include "package/usbidentity.h"

#include <QRegularExpression>

#include "protocol/readback.h"

#include <QDebug>

namespace velquist {

namespace {

// One write operation over all interfaces. It keeps references to the session, panes and fields,
// so these must outlive it. run() may be entered again from inside its own scan when a handshake
// asks to start over, which is why value_ and refused_ are members and not locals.
class IdentityWrite {
public:
    IdentityWrite(DeviceSession &session, LogPane &pane, LogPane &recordPane,
                  const UsbIdentityFields &fields)
        : session_(session),
          link_(session.link()),
          pane_(pane),
          recordPane_(recordPane),
          fields_(fields) {}

    // Does one full pass: the record is composed afresh from the fields, so a start over picks up
    // what they hold by then. The record text also becomes value_, the value stored with each
    // device's outcome.
    OpStatus run() {
        session_.startRun(QStringLiteral("usb-identity"));
        if (!noDeviceGuard(session_, pane_))
            return OpStatus::NoDevice;
        const QString record =
            composeUsbIdentityRecord(fields_.pid.text(), fields_.vid.text(), fields_.serial.text(),
                                     fields_.product.text(), fields_.manufacturer.text());
        recordPane_.append(record);
        const QByteArray bytes = identityRecordBytes(record);
        const quint32 offset = parseIdentityOffset(fields_.offset.text());
        value_ = record;
        OperationOutcomes &outcomes = session_.outcomes;
        link_.scanHidInterfaces(pane_, [&](HidDevice &device) {
            // A device with an outcome is passed over. After a start over the nested scan may
            // already have settled devices that the outer scan still has ahead of it.
            if (outcomes.has(device.info.path))
                return ScanStep::Next;
            // The ended flag stops the outer scan too when a nested run has set it. An
            // interruption here leaves the remaining devices without an outcome.
            if (outcomes.ended || session_.interruptedNow())
                return ScanStep::Stop;
            const ScanStep step = writeTo(device, bytes, offset);
            // A record with every chunk written; the ways out above have
            // settled the device otherwise.
            if (refused_ || outcomes.has(device.info.path)) {
                // One refused chunk makes the whole device Refused, even when the other chunks
                // were accepted, and no read-back follows. The flag is cleared so that the next
                // device starts without it.
                outcomes.record(device.info, DeviceResult::Refused, value_);
                refused_ = false;
                return step;
            }
            QString verification = QStringLiteral("off");
            if (session_.verifyAfterWrite) {
                QByteArray read;
                QString why;
                // The comparison runs only after a successful read, over exactly as many bytes as
                // were written at the same offset. An empty reason then stands for differing
                // content, and the mismatch text is made from both byte arrays.
                if (!readBack(session_, device, pane_, offset, bytes.size(), &read, &why) ||
                    read != bytes) {
                    if (why.isEmpty())
                        why = verifyMismatchText(bytes, read);
                    pane_.append(why);
                    outcomes.record(device.info, DeviceResult::Failed, value_, why,
                                    QStringLiteral("failed"));
                    return step;
                }
                verification = QStringLiteral("passed");
            }
            outcomes.record(device.info, DeviceResult::Written, value_, QString(), verification);
            return step;
        });
        return outcomes.status();
    }

private:
    // Settles the device as Failed and lets the scan go on with the next one. An empty line means
    // nothing is added to the pane here, and the outcome gets "handshake failed" as its reason.
    ScanStep fail(HidDevice &device, const QString &line) {
        if (!line.isEmpty())
            pane_.append(line);
        session_.outcomes.record(device.info, DeviceResult::Failed, value_,
                                 line.isEmpty() ? QStringLiteral("handshake failed") : line);
        return ScanStep::Next;
    }

    // Performs the handshake, then sends the chunks one at a time, each waiting for its answer. A
    // failed send or receive gives up this device only, while a wrong header in an answer sets
    // ended and stops the whole scan. A refused chunk does neither: the remaining chunks are still
    // sent, and run() reads refused_ afterwards.
    ScanStep writeTo(HidDevice &device, const QByteArray &bytes, quint32 offset) {
        switch (runHandshake(session_, device, pane_, HeaderMismatch::Silent)) {
            case HandshakeResult::NextDevice:
                return fail(device, QString());
            case HandshakeResult::EndOperation:
                session_.outcomes.record(device.info, DeviceResult::Failed, value_,
                                         QStringLiteral("wrong protocol"));
                session_.outcomes.ended = true;
                return ScanStep::Stop;
            case HandshakeResult::StartOver: {
                // The restart handed over is the whole run(), not just this device. The scan that
                // called us is still active meanwhile, so ended has to be checked once the call
                // returns.
                restartAfterLostAnswer(
                    session_, device, pane_, [this] { run(); }, true);
                return session_.outcomes.ended ? ScanStep::Stop : ScanStep::Next;
            }
            case HandshakeResult::Passed:
                break;
        }

        const int fullChunks = bytes.size() / kIdentityChunkSize;
        const int remainder = bytes.size() % kIdentityChunkSize;
        qDebug("%d", remainder);
        HidReport &buffer = session_.commandBuffer;
        // The loop goes one past the full chunks to reach the remainder. A record of 300 bytes has
        // one full chunk, so i = 0 sends 242 bytes and i = 1 sends 58. With 484 bytes the
        // remainder is 0, and the pass with i = 2 breaks before sending an empty chunk.
        for (int i = 0; i <= fullChunks; ++i) {
            const bool last = i == fullChunks;
            const int count = last ? remainder : kIdentityChunkSize;
            if (count == 0)
                break;
            // Checked before every chunk, so an interruption never splits a send from its answer.
            // Chunks already sent stay in the flash, and the device counts as Failed.
            if (session_.interruptedNow()) {
                session_.outcomes.record(device.info, DeviceResult::Failed, value_,
                                         QStringLiteral("interrupted"));
                return ScanStep::Stop;
            }
            const QString label = last ? QStringLiteral("余包") : QStringLiteral("%1包").arg(i);
            buildIdentityChunk(buffer, offset + quint32(i) * kIdentityChunkSize,
                               bytes.constData() + i * kIdentityChunkSize, count);
            // The address and step marks trace the numbered chunks only.
            if (!last) {
                qDebug("%02X-%02X-%02X-%02X", buffer[7], buffer[8], buffer[9], buffer[10]);
                // The marks 1, 2 and 3 stand for frame built, send returned and send succeeded. A
                // trace that ends with 2 therefore points at a failed send.
                qDebug("1");
            }
            const bool sent = link_.sendReport(device, buffer);
            if (!last)
                qDebug("2");
            if (!sent)
                return fail(device, label + QStringLiteral("SendData Error1"));
            if (!last)
                qDebug("3");
            link_.pacer().wait(kReportWaitMs);
            // Command and answer share the session's buffer. Refilling it keeps bytes of the sent
            // frame from being taken for the answer.
            buffer = makeReport(0xBB);
            if (!link_.receiveReport(device, buffer))
                return fail(device, label + QStringLiteral("GetData Error2"));
            // The answer carries the command number plus one, so an echo of the command itself
            // does not pass.
            if (!hasHeader(buffer, kParameterChannel, kDataCommand + 1)) {
                session_.outcomes.record(device.info, DeviceResult::Failed, value_,
                                         QStringLiteral("wrong answer"));
                session_.outcomes.ended = true;
                return ScanStep::Stop;
            }
            // Only zero in byte 13 counts as written; any other value, the 0xBB fill included, is
            // a refusal.
            if (buffer[13] == 0x00) {
                pane_.append(label + QStringLiteral("烧写成功！！！"));
            } else {
                pane_.append(label + QStringLiteral("烧写失败！！！"));
                refused_ = true;
            }
        }
        return ScanStep::Next;
    }

    DeviceSession &session_;
    HidLink &link_;
    LogPane &pane_;
    LogPane &recordPane_;
    const UsbIdentityFields &fields_;
    QString value_;
    bool refused_ = false;
};

}  // namespace

// Each value is closed by a semicolon, the last one too. With all values empty the labels and
// semicolons alone make 41 characters.
QString composeUsbIdentityRecord(const QString &pid, const QString &vid, const QString &serial,
                                 const QString &product, const QString &manufacturer) {
    return QStringLiteral("PID=") + pid + QStringLiteral(";VID=") + vid +
           QStringLiteral(";SERIAL=") + serial + QStringLiteral(";PRODUCT=") + product +
           QStringLiteral(";MANUFACTURER=") + manufacturer + QStringLiteral(";");
}

// Yields exactly one byte per UTF-16 unit, so the byte count equals record.size() and the flash
// ranges can rely on it. A character outside the basic plane takes two units and becomes two
// question marks.
QByteArray identityRecordBytes(const QString &record) {
    QByteArray bytes(record.size(), Qt::Uninitialized);
    for (int i = 0; i < record.size(); ++i) {
        const ushort c = record.at(i).unicode();
        bytes[i] = c > 0xFF ? '?' : char(c);
    }
    return bytes;
}

// The last address is inclusive: 41 bytes from 1FE000 end at 1FE028. An empty range shows its
// first address twice, which also avoids subtracting 1 from a first address of 0.
QString FlashRange::text() const {
    const quint64 last = count > 0 ? first + count - 1 : first;
    return QStringLiteral("%1-%2")
        .arg(first, 6, 16, QLatin1Char('0'))
        .arg(last, 6, 16, QLatin1Char('0'))
        .toUpper();
}

// Uses the same composing and parsing functions as the write, so the range matches what would be
// written, including an unreadable offset counting as 0.
FlashRange identityFlashRange(const QString &pid, const QString &vid, const QString &serial,
                              const QString &product, const QString &manufacturer,
                              const QString &offset) {
    const QByteArray bytes =
        identityRecordBytes(composeUsbIdentityRecord(pid, vid, serial, product, manufacturer));
    return {parseIdentityOffset(offset), quint64(bytes.size())};
}

FlashRange defaultIdentityFlashRange() {
    return {kDefaultIdentityOffset,
            quint64(identityRecordBytes(composeUsbIdentityRecord({}, {}, {}, {}, {})).size())};
}

QStringList usbIdentityKeys() {
    return {QStringLiteral("pid"),     QStringLiteral("vid"),          QStringLiteral("serial"),
            QStringLiteral("product"), QStringLiteral("manufacturer"), QStringLiteral("offset")};
}

// Length is checked first, for every key, and an unknown key gets the limit of 126. Empty values
// pass, except for the offset, which needs at least one digit.
QString usbIdentityProblem(const QString &key, const QString &value) {
    // The window's fields hold no more than this.
    const int maxLength = key == QLatin1String("pid") || key == QLatin1String("vid") ? 4
                          : key == QLatin1String("offset")                           ? 6
                                                                                     : 126;
    if (value.size() > maxLength)
        return QStringLiteral("%1 has %2 characters; at most %3 fit")
            .arg(key)
            .arg(value.size())
            .arg(maxLength);
    if (key == QLatin1String("offset")) {
        // The window quietly takes a mistyped offset for 0; a job or a script
        // is told instead of writing the record over the start of the flash.
        static const QRegularExpression hex(QStringLiteral("^(0[xX])?[0-9A-Fa-f]{1,6}$"));
        // The prefix counts towards the six characters checked above, so 0x1FE0 passes while
        // 0x1FE000 has already been turned away as too long.
        if (!hex.match(value).hasMatch())
            return QStringLiteral("offset '%1' is not a hexadecimal number").arg(value);
        return QString();
    }
    for (const QChar c : value) {
        if (c.unicode() > 0xFF)
            return QStringLiteral(
                       "%1 has characters a device cannot store (%2); only Latin-1 "
                       "characters fit")
                .arg(key, QString(c));
    }
    return QString();
}

// Accepts an optional 0x prefix. Empty text and numbers beyond 32 bits fail the conversion and
// also give 0.
quint32 parseIdentityOffset(const QString &text) {
    bool ok = false;
    const quint32 value = text.toUInt(&ok, 16);
    return ok ? value : 0;
}

// The second chunk at the default offset goes to 1FE000 + F2 = 1FE0F2, so bytes 7 to 10 hold 00 1F
// E0 F2. The count must stay within 242: the checksum then sits at index 13 + 242 = 255.
void buildIdentityChunk(HidReport &buffer, quint32 address, const char *bytes, int count) {
    buffer = makeReport(0xBB);
    buffer[1] = kSync1;
    buffer[2] = kSync2;
    buffer[3] = kParameterChannel;
    buffer[4] = kDataCommand;
    // The 7 covers four address bytes, two count bytes and the checksum. A full chunk gives 249,
    // which still fits the single byte passed here.
    putLength(buffer, quint8(count + 7), LengthOrder::HighFirst);
    // Every address goes most significant byte first, also outside the six
    // hexadecimal digits the offset field allows.
    for (int i = 0; i < 4; ++i)
        buffer[7 + i] = quint8(address >> (24 - 8 * i));
    buffer[11] = quint8(count >> 8);
    buffer[12] = quint8(count);
    for (int i = 0; i < count; ++i)
        buffer[13 + i] = quint8(bytes[i]);
    // The checksum byte still holds the 0xBB fill, which is its start value.
    accumulateChecksum(buffer, 13 + count, false);
}

OpStatus writeUsbIdentity(DeviceSession &session, LogPane &pane, LogPane &recordPane,
                          const UsbIdentityFields &fields) {
    IdentityWrite write(session, pane, recordPane, fields);
    return write.run();
}

OperationResult writeUsbIdentity(DeviceSession &session, LogPane &pane, LogPane &recordPane,
                                 const UsbIdentityRequest &request) {
    // The fields struct holds references only, so these objects have to be named locals that live
    // until the write returns.
    const ValueField pid(request.pid), vid(request.vid), serial(request.serial),
        product(request.product), manufacturer(request.manufacturer), offset(request.offset);
    OperationResult result;
    result.status = writeUsbIdentity(session, pane, recordPane,
                                     {pid, vid, serial, product, manufacturer, offset});
    // Read after the write has returned, since the outcomes are filled in during the scan.
    result.devices = session.outcomes.devices();
    return result;
}

}  // namespace velquist
