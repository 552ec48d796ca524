/*
 * Writes the stored package to the HID devices a scan finds and records how it went for them.
 * run() locks the store and starts the scan, whose callback passes a device to transfer(): a start
 * command with the size, the data packets in order, then a finish command whose answer holds the
 * verdict. Data and finish commands share session_.commandBuffer with their answers.
 * session_.outcomes carries results between devices and between nested runs, and its ended flag
 * stops the scan.
 */
#include "package/upgrade.h"

#include "package/crc16.h"

#include <QDebug>

namespace velquist {

namespace {

// A device answers a command with that command's code plus one; hasHeader() is given these to tell
// the right answer from another.
constexpr quint8 kStartAnswer = kStartCommand + 1;
constexpr quint8 kDataAnswer = kDataCommand + 1;
constexpr quint8 kFinishAnswer = kFinishCommand + 1;

// One upgrade operation over a scan. It keeps references, so the session, store, panes and
// progress sink must outlive it. run() sets device_ and value_ before transfer() starts, because
// the helpers that record a failure read both.
class Upgrade {
public:
    Upgrade(DeviceSession &session, PackageStore &store, LogPane &pane, LogPane &scanPane,
            ProgressSink &progress)
        : session_(session),
          link_(session.link()),
          store_(store),
          pane_(pane),
          scanPane_(scanPane),
          progress_(progress) {}

    // May run nested: transfer() hands run() to restartAfterLostAnswer() as its retry. The store's
    // lock is a counter, so a second Lock on top of the first works, and the inner release leaves
    // the store locked for the outer run.
    OpStatus run() {
        session_.startRun(QStringLiteral("upgrade"));
        if (!noDeviceGuard(session_, pane_))
            return OpStatus::NoDevice;
        PackageStore::Lock lock(store_);
        // A shared copy: whatever happens while events run between packets,
        // these bytes stay alive until the transfer ends.
        const QByteArray data = store_.image().data;
        if (data.isEmpty()) {
            // Announcing a size of 0 would only confuse the device.
            session_.op().warning(QStringLiteral("warning"),
                                  QStringLiteral("No valid package is loaded; import a package "
                                                 "first. Nothing was sent."));
            return OpStatus::Failed;
        }
        const QString name = store_.image().fileName;
        // The CRC covers the same range as the import check, everything but the last four bytes,
        // and is padded to four digits: 0x3b shows as 003b.
        value_ = QStringLiteral("%1%2 bytes, CRC %3")
                     .arg(name.isEmpty() ? QString() : name + QStringLiteral(", "))
                     .arg(data.size())
                     .arg(crc16Xmodem(data.left(data.size() - 4)), 4, 16, QLatin1Char('0'));
        OperationOutcomes &outcomes = session_.outcomes;
        // A device with an outcome is passed over, so a nested run and the scan it returns to
        // don't send the package to it twice.
        link_.scanHidInterfaces(scanPane_, [&](HidDevice &device) {
            if (outcomes.has(device.info.path))
                return ScanStep::Next;
            if (outcomes.ended || session_.interruptedNow())
                return ScanStep::Stop;
            device_ = &device;
            const ScanStep step = transfer(device, data);
            // Every way out of transfer() has settled the device; this only
            // catches one that has not.
            fail();
            return step;
        });
        return outcomes.status();
    }

private:
    ScanStep fail(const char *line = nullptr) {
        if (line)
            pane_.append(QString::fromUtf8(line));
        session_.outcomes.record(device_->info, DeviceResult::Failed, value_,
                                 line ? QString::fromUtf8(line) : QStringLiteral("failed"));
        return ScanStep::Next;
    }
    // A start or data answer with the wrong header ends the whole operation, not just this device:
    // the ended flag makes the scan callback stop here and in an outer run.
    ScanStep endOperation() {
        session_.outcomes.record(device_->info, DeviceResult::Failed, value_,
                                 QStringLiteral("wrong answer"));
        session_.outcomes.ended = true;
        return ScanStep::Stop;
    }
    // The device went away (or stopped answering) part-way through: say so
    // where the operator looks, with where it stopped; the bar stays there.
    ScanStep lost(const char *line, int packet, int packets) {
        // packet is the zero-based index of the failing one and so the number answered before it:
        // failing at index 3 of 8 gives "3 of 8" and 300 / 8 = 37%.
        const ScanStep step = fail(line);
        session_.op().warning(
            QStringLiteral("warning"),
            QStringLiteral("The upgrade of %1 stopped after %2 of %3 packets (%4%); the device "
                           "must be upgraded again.")
                .arg(device_->info.path)
                .arg(packet)
                .arg(packets)
                .arg(packets > 0 ? packet * 100 / packets : 0));
        return step;
    }

    // Sends commandBuffer, waits, clears it and reads the answer into it.
    ExchangeResult exchangeInPlace(HidDevice &device) {
        HidReport &buffer = session_.commandBuffer;
        if (!link_.sendReport(device, buffer))
            return ExchangeResult::SendFailed;
        link_.pacer().wait(kReportWaitMs);
        // The buffer still holds the command; without the reset its bytes could pass for part of
        // an answer.
        buffer = makeReport();
        if (!link_.receiveReport(device, buffer))
            return ExchangeResult::ReceiveFailed;
        return ExchangeResult::Success;
    }

    // Takes one device through the upgrade. A failed data exchange gives up on this device, a
    // wrong header in a start or data answer ends the operation, and a refused packet is counted
    // while the transfer goes on.
    ScanStep transfer(HidDevice &device, const QByteArray &data) {
        const quint32 size = quint32(data.size());
        HidReport answer = makeReport();
        switch (link_.exchangeReport(device, upgradeStartCommand(size), answer)) {
            case ExchangeResult::SendFailed:
                return fail("hand Error1");
            case ExchangeResult::ReceiveFailed: {
                HidDevice &self = device;
                restartAfterLostAnswer(
                    session_, self, pane_, [this] { run(); }, true);
                // The nested run's scan points device_ at the devices it visits; it is put back so
                // that the fail() after transfer() concerns this one.
                device_ = &self;
                return session_.outcomes.ended ? ScanStep::Stop : ScanStep::Next;
            }
            case ExchangeResult::Success:
                break;
        }
        if (!hasHeader(answer, kUpgradeChannel, kStartAnswer))
            return endOperation();
        if (!sizeEchoAccepted(answer, size)) {
            qDebug("%02X-%02X-%02X-%02X", answer[7], answer[8], answer[9], answer[10]);
            qDebug("%u", size);
            return fail("hand  Error3");
        }

        const int fullPackets = int(size / kUpgradePacketSize);
        const int remainder = int(size % kUpgradePacketSize);
        qDebug("%d-%d", fullPackets, remainder);
        const int packets = fullPackets + (remainder != 0 ? 1 : 0);
        HidReport &buffer = session_.commandBuffer;
        bool lastConfirmed = false;
        int refusedPackets = 0;
        for (int i = 0; i < fullPackets; ++i) {
            // Events run before the interrupt test, so a stop asked for during them takes effect
            // before the next packet goes out.
            if (session_.processEvents)
                session_.processEvents();
            // Stopping between packets leaves no report half-sent; the
            // device keeps its running firmware until a finish command.
            if (session_.interruptedNow()) {
                session_.outcomes.record(device.info, DeviceResult::Failed, value_,
                                         QStringLiteral("interrupted"));
                return ScanStep::Stop;
            }
            buildUpgradePacket(buffer, data.constData() + qint64(i) * kUpgradePacketSize,
                               kUpgradePacketSize);
            switch (exchangeInPlace(device)) {
                case ExchangeResult::SendFailed:
                    return lost("SendData Error1", i, packets);
                case ExchangeResult::ReceiveFailed:
                    return lost("GetData Error2", i, packets);
                case ExchangeResult::Success:
                    break;
            }
            if (!hasHeader(buffer, kUpgradeChannel, kDataAnswer))
                return endOperation();
            lastConfirmed = buffer[7] == 0x01;
            // A refused packet is not sent again; the count keeps the final outcome from being
            // Written.
            if (!lastConfirmed)
                ++refusedPackets;
            if (lastConfirmed) {
                // Multiplying comes first, in 64 bits, because i / size alone would round down to
                // 0: i = 100 and size = 1000000 give 2480000 / 1000000 = 2.
                progress_.setValue(int(qint64(i) * 24800 / size));
                pane_.append(QStringLiteral("烧写成功！！！"));
            } else {
                progress_.setValue(0);
                pane_.append(QStringLiteral("烧写失败！！！"));
            }
        }

        if (remainder != 0) {
            buildUpgradePacket(buffer, data.constData() + qint64(fullPackets) * kUpgradePacketSize,
                               remainder);
            switch (exchangeInPlace(device)) {
                case ExchangeResult::SendFailed:
                    return lost("余包SendData Error1", fullPackets, packets);
                case ExchangeResult::ReceiveFailed:
                    return lost("余包GetData Error2", fullPackets, packets);
                case ExchangeResult::Success:
                    break;
            }
            if (!hasHeader(buffer, kUpgradeChannel, kDataAnswer))
                return endOperation();
            if (buffer[7] == 0x01) {
                pane_.append(QStringLiteral("余包烧写成功！！！"));
                progress_.setValue(100);
            } else {
                ++refusedPackets;
                pane_.append(QStringLiteral("余包烧写失败！！！"));
                progress_.setValue(0);
            }
        } else if (fullPackets == 0) {
            // Nothing was sent (no package held), so there is nothing to finish.
            return fail();
        } else if (lastConfirmed) {
            // Without a remainder the last full packet completes the transfer;
            // the bar would otherwise stop short of 100 before the verdict.
            progress_.setValue(100);
        }

        // A package of whole packets still gets its finish command and
        // verdict, or the device would be left waiting with a complete image.
        buildUpgradeFinish(buffer);
        if (exchangeInPlace(device) != ExchangeResult::Success)
            return fail();
        // A verdict counts only in a finish answer.
        const bool recognised = hasHeader(buffer, kUpgradeChannel, kFinishAnswer);
        // Here a nonzero byte is success, whereas a data answer must hold exactly 0x01. Zero is
        // recorded as Refused; an answer with another header counts as Failed, since it holds no
        // verdict.
        if (recognised && buffer[7] != 0x00) {
            pane_.append(QStringLiteral("升级成功！"));
            // The image cannot be read back; the device checked it itself. An
            // image with refused packets is not the package, whatever the
            // device says of it.
            if (refusedPackets == 0)
                session_.outcomes.record(device.info, DeviceResult::Written, value_, QString(),
                                         QStringLiteral("device verdict"));
            else
                session_.outcomes.record(
                    device.info, DeviceResult::Failed, value_,
                    QStringLiteral("%1 of %2 packets refused").arg(refusedPackets).arg(packets));
            session_.op().about(QStringLiteral("About"), QStringLiteral("升级成功"));
        } else {
            pane_.append(QStringLiteral("升级失败！"));
            progress_.setValue(0);
            if (recognised)
                session_.outcomes.record(device.info, DeviceResult::Refused, value_);
            else
                session_.outcomes.record(device.info, DeviceResult::Failed, value_,
                                         QStringLiteral("finish answer not recognised"));
            session_.op().warning(QStringLiteral("warning"), QStringLiteral("升级失败"));
        }
        return ScanStep::Next;
    }

    DeviceSession &session_;
    HidLink &link_;
    PackageStore &store_;
    LogPane &pane_;
    LogPane &scanPane_;
    ProgressSink &progress_;
    // Points at the device the scan callback was given; null until then, and the recording helpers
    // use it without a test.
    HidDevice *device_ = nullptr;
    QString value_;
};

// Fills the part of the report before the payload, which starts at byte 7; length counts payload
// bytes alone. Byte 0 is left as makeReport() set it.
void putHeader(HidReport &r, quint8 command, quint8 length) {
    r[1] = kSync1;
    r[2] = kSync2;
    r[3] = kUpgradeChannel;
    r[4] = command;
    putLength(r, length, LengthOrder::HighFirst);
}

}  // namespace

HidReport upgradeStartCommand(quint32 size) {
    HidReport r = makeReport();
    putHeader(r, kStartCommand, 4);
    // The size goes low byte first, unlike the header's length: 0x00012345 becomes 45 23 01 00 in
    // bytes 7 to 10.
    for (int i = 0; i < 4; ++i)
        r[7 + i] = quint8(size >> (8 * i));
    accumulateChecksum(r, 11, false);
    return r;
}

bool sizeEchoAccepted(const HidReport &answer, quint32 size) {
    for (int i = 0; i < 4; ++i) {
        if (quint32(answer[7 + i]) == (size >> (8 * i)))
            return true;
    }
    return false;
}

// Resets the whole report first, since buffer may hold the last answer. count must fit the
// one-byte length: 300 would be announced as 44.
void buildUpgradePacket(HidReport &buffer, const char *bytes, int count) {
    buffer = makeReport();
    putHeader(buffer, kDataCommand, quint8(count));
    for (int i = 0; i < count; ++i)
        buffer[7 + i] = quint8(bytes[i]);
    accumulateChecksum(buffer, 7 + count, false);
}

// No payload, so the length is 0 and the checksum index falls at 7, right after the header.
void buildUpgradeFinish(HidReport &buffer) {
    buffer = makeReport();
    putHeader(buffer, kFinishCommand, 0);
    accumulateChecksum(buffer, 7, false);
}

OpStatus upgradeDevices(DeviceSession &session, PackageStore &store, LogPane &pane,
                        LogPane &scanPane, ProgressSink &progress) {
    Upgrade upgrade(session, store, pane, scanPane, progress);
    return upgrade.run();
}

}  // namespace velquist
