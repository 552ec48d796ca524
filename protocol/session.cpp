/*
 * Runs one command against the usable interfaces in turn and keeps a single outcome for each.
 * DeviceSession holds the busy gate, the shared commandBuffer and the restart counters;
 * writeToDevices does the handshake, takes a value, exchanges the command and records the result.
 * A lost handshake answer starts the operation again from inside the running scan, and the outer
 * scan then skips what the nested run settled. That depends on both runs sharing the outcomes, so
 * startRun clears them only when it is not nested. The order is tryBegin, startRun, the scan, then
 * settleNotReached.
 */
#include "protocol/session.h"

#include "hid/access.h"

#include <QCoreApplication>

namespace velquist {

const char *const kRestartLimitLine = "No handshake answer after 3 restarts; skipping this device";

// The operation name and the recorded callback survive a clear; startRun sets the new name right
// after it.
void OperationOutcomes::clear() {
    devices_.clear();
    lost_.clear();
    landed_.clear();
    ended = false;
    interrupted = false;
}

bool OperationOutcomes::has(const QString &path) const {
    for (const DeviceOutcome &d : devices_) {
        if (d.path == path)
            return true;
    }
    return false;
}

void OperationOutcomes::record(const HidInterfaceInfo &info, DeviceResult result,
                               const QString &value, const QString &detail,
                               const QString &verification) {
    // Because the first outcome stands, restartAfterLostAnswer can record a failure after its
    // nested run without overwriting a success.
    if (has(info.path))
        return;
    DeviceOutcome d;
    d.path = info.path;
    d.instanceId = info.instanceId;
    d.result = result;
    d.value = value;
    d.detail = detail;
    // Both marks are copied at this moment, so noteLostAnswer and noteMayHaveLanded have to come
    // before record() for the same path. A later note leaves the stored outcome as it is.
    d.retried = lost_.contains(info.path);
    d.mayHaveLanded = landed_.contains(info.path);
    d.verification = verification;
    d.operation = operation;
    devices_.append(d);
    // Called after the append, so a callback that asks has() or status() already sees this
    // outcome.
    if (recorded)
        recorded(d);
}

int OperationOutcomes::count(DeviceResult result) const {
    int n = 0;
    for (const DeviceOutcome &d : devices_)
        n += d.result == result ? 1 : 0;
    return n;
}

OpStatus OperationOutcomes::status() const {
    // With no outcomes, an early end is what tells a failed operation from one that found nothing
    // to work on.
    if (devices_.isEmpty())
        return ended ? OpStatus::Failed : OpStatus::NoDevice;
    if (ended)
        return OpStatus::Failed;
    // Two written and one refused give Failed, and so do two written and one not reached.
    return count(DeviceResult::Written) == devices_.size() ? OpStatus::Succeeded : OpStatus::Failed;
}

QString deviceResultName(DeviceResult result) {
    switch (result) {
        case DeviceResult::Written:
            return QStringLiteral("written");
        case DeviceResult::Refused:
            return QStringLiteral("refused");
        case DeviceResult::NotReached:
            return QStringLiteral("not-reached");
        case DeviceResult::Failed:
            break;
    }
    return QStringLiteral("failed");
}

QString outcomeName(const DeviceOutcome &outcome) {
    switch (outcome.result) {
        case DeviceResult::Written:
            return outcome.operation == QLatin1String("read") ? QStringLiteral("read")
                                                              : QStringLiteral("written");
        case DeviceResult::Failed:
            // Tested before mayHaveLanded: a read-back mismatch in writeToDevices sets both, and
            // the other order would name it "lost".
            if (outcome.verification == QLatin1String("failed"))
                return QStringLiteral("verify-failed");
            if (outcome.mayHaveLanded)
                return QStringLiteral("lost");
            return QStringLiteral("failed");
        case DeviceResult::Refused:
        case DeviceResult::NotReached:
            break;
    }
    return deviceResultName(outcome.result);
}

// The default handler pumps the Qt event loop. It may be replaced or emptied, since restart()
// tests it before the call.
DeviceSession::DeviceSession(HidLink &link, Operator &op)
    : processEvents([] { QCoreApplication::processEvents(QEventLoop::AllEvents); }),
      link_(link),
      op_(op) {}

// The depth only goes from 0 to 1 here, so a second start is turned away until end(), even one
// from an event handler that runs in the middle of a restart.
bool DeviceSession::tryBegin() {
    if (busyDepth_ > 0)
        return false;
    ++busyDepth_;
    restartsInOperation_ = 0;
    if (busyChanged)
        busyChanged(true);
    return true;
}

void DeviceSession::end() {
    // An extra end() is ignored, which keeps the depth from going below zero and blocking no later
    // start by a wrong count.
    if (busyDepth_ == 0)
        return;
    --busyDepth_;
    if (busyDepth_ == 0 && busyChanged)
        busyChanged(false);
}

// The request is latched: once seen, this stays true until the outcomes are cleared, even if
// interruptRequested turns false again. Setting ended as well makes status() Failed although every
// device handled so far was written.
bool DeviceSession::interruptedNow() {
    if (outcomes.interrupted)
        return true;
    if (!interruptRequested || !interruptRequested())
        return false;
    outcomes.interrupted = true;
    outcomes.ended = true;
    return true;
}

void DeviceSession::startRun(const QString &operation) {
    // A nested run keeps the outcomes and the restart count of its outer run. Clearing them would
    // handle finished devices a second time and lift the restart bound.
    if (nested())
        return;
    outcomes.clear();
    outcomes.operation = operation;
    restartsInOperation_ = 0;
    // settleNotReached reads the last scan, so interfaces from an earlier operation must not
    // linger in it.
    link_.forgetLastScan();
}

// Busy interfaces are recorded first, so one that also turns up in the scan list keeps its "in use
// by" text. Once recorded, such an interface makes status() Failed, even when it is the only one.
void DeviceSession::settleNotReached() {
    // What another program had got nothing from this operation.
    for (const auto &busy : link_.busyInterfaces()) {
        if (!outcomes.has(busy.first.path))
            outcomes.record(
                busy.first, DeviceResult::NotReached, QString(),
                QStringLiteral("in use by %1; nothing was sent to it").arg(busy.second));
    }
    // After a run that went through to its end, the scan list is not turned into outcomes.
    if (!outcomes.ended && !outcomes.interrupted)
        return;
    const QString why = outcomes.interrupted ? QStringLiteral("interrupted")
                                             : QStringLiteral("the operation ended before it");
    for (const HidInterfaceInfo &info : link_.lastScanned()) {
        if (!outcomes.has(info.path))
            outcomes.record(info, DeviceResult::NotReached, QString(), why);
    }
}

// With the bound at 3 and one silent device, the first run and three nested ones each try a
// handshake. The fourth lost answer logs the limit line, and the innermost run records the
// failure. A second silent device in that operation then gets no restart of its own.
bool DeviceSession::restart(LogPane &pane, const std::function<void()> &startOver, bool waitAfter) {
    if (interruptedNow())
        return false;
    if (restartDepth_ >= maxRestartDepth || restartsInOperation_ >= maxRestartDepth) {
        pane.append(QString::fromLatin1(kRestartLimitLine));
        return false;
    }
    if (processEvents)
        processEvents();
    // This count is not lowered after the nested run, unlike the depth. The depth alone would let
    // each silent interface restart again once the runs unwind.
    ++restartsInOperation_;
    ++restartDepth_;
    startOver();
    --restartDepth_;
    // The wait follows the nested run, so with several levels the pauses come one after another as
    // the runs return.
    if (waitAfter)
        link_.pacer().wait(kRestartWaitMs);
    return true;
}

bool noDeviceGuard(DeviceSession &session, LogPane &pane) {
    if (session.link().presence.any())
        return true;
    const QString text = QStringLiteral("No USB Device is linked!");
    pane.append(text);
    // A device that is there but may not be opened would otherwise look
    // exactly like no device: name it and say how to get access.
    const QList<InaccessibleInterface> denied = findInaccessible(session.link().backend());
    // The operator gets a single box either way: the plain text here, or below the same text with
    // the access lines added.
    if (denied.isEmpty()) {
        session.op().warning(QStringLiteral("Warning"), text);
        return false;
    }
    const QStringList lines = accessProblemLines(denied) << accessFixText();
    for (const QString &line : lines)
        pane.append(line);
    session.op().warning(QStringLiteral("Warning"),
                         text + QLatin1Char('\n') + lines.join(QLatin1Char('\n')));
    return false;
}

// A request that cannot be sent skips this device, while an answer that cannot be read asks the
// caller to start over. The function records no outcome; that is left to the caller.
HandshakeResult runHandshake(DeviceSession &session, HidDevice &device, LogPane &pane,
                             HeaderMismatch onMismatch) {
    HidReport answer = makeReport();
    switch (session.link().exchangeReport(device, handshakeRequest(), answer)) {
        case ExchangeResult::SendFailed:
            pane.append(QStringLiteral("hand Error1"));
            return HandshakeResult::NextDevice;
        case ExchangeResult::ReceiveFailed:
            return HandshakeResult::StartOver;
        case ExchangeResult::Success:
            break;
    }
    // A wrong header ends the operation for the remaining devices too. onMismatch only decides
    // whether the box appears; the result is the same.
    if (!hasHeader(answer, kParameterChannel, kHandshakeCommand + 1)) {
        if (onMismatch == HeaderMismatch::WarningBox)
            session.op().warning(QStringLiteral("warning"),
                                 QStringLiteral("没有相关协议请使用新SDK"));
        return HandshakeResult::EndOperation;
    }
    if (answer[7] != 0x4F && answer[8] != 0x4B) {
        pane.append(QStringLiteral("hand  Error3"));
        return HandshakeResult::NextDevice;
    }
    if (answer[13] != 0x01 && answer[14] != 0x01 && answer[15] != 0x00) {
        pane.append(QStringLiteral("hand  Error4"));
        return HandshakeResult::NextDevice;
    }
    return HandshakeResult::Passed;
}

CommandResult exchangeCommand(DeviceSession &session, HidDevice &device, LogPane &pane,
                              HidReport &answer) {
    // Bytes that the exchange leaves untouched read as BB, so they cannot pass for the 0x00 that
    // writeToDevices takes as a successful write.
    answer.fill(0xBB);
    answer[0] = 0x00;
    answer[256] = 0x00;
    switch (session.link().exchangeReport(device, session.commandBuffer, answer)) {
        case ExchangeResult::SendFailed:
            pane.append(QStringLiteral("SendData Error1"));
            return CommandResult::NotSent;
        case ExchangeResult::ReceiveFailed:
            pane.append(QStringLiteral("GetData Error2"));
            return CommandResult::AnswerLost;
        case ExchangeResult::Success:
            break;
    }
    const HidReport &request = session.commandBuffer;
    // A command 0x20 must be answered with 0x21 on the same channel. The cast keeps the sum in one
    // byte, so 0xFF would expect 0x00.
    if (!hasHeader(answer, request[3], static_cast<quint8>(request[4] + 1)))
        return CommandResult::EndOperation;
    return CommandResult::Answered;
}

void restartAfterLostAnswer(DeviceSession &session, HidDevice &device, LogPane &pane,
                            const std::function<void()> &startOver, bool waitAfter) {
    // Noted before the restart, so that whatever outcome the nested run records for this device is
    // marked as retried.
    session.outcomes.noteLostAnswer(device.info.path);
    // The nested run retries this device (and every other one without an
    // outcome); once the bound is reached the device is given up.
    // Whatever the nested run did not settle for this device (the bound was
    // reached, or the run ended before it) is a failure.
    session.restart(pane, startOver, waitAfter);
    session.outcomes.record(device.info, DeviceResult::Failed, QString(),
                            QStringLiteral("no handshake answer"));
}

// commandBuffer must hold the finished command before the call. Except on the lost-handshake path
// no outcome is recorded here, so the caller records what became of the device.
TurnResult handshakeAndExchange(DeviceSession &session, HidDevice &device, LogPane &pane,
                                HidReport &answer, const std::function<void()> &startOver,
                                bool waitAfterRestart) {
    switch (runHandshake(session, device, pane)) {
        case HandshakeResult::NextDevice:
            return TurnResult::Next;
        case HandshakeResult::EndOperation:
            return TurnResult::Stop;
        case HandshakeResult::StartOver:
            restartAfterLostAnswer(session, device, pane, startOver, waitAfterRestart);
            // The device has an outcome by now, from the nested run or from the failure recorded
            // after it, so its turn is over.
            return TurnResult::Next;
        case HandshakeResult::Passed:
            break;
    }
    switch (exchangeCommand(session, device, pane, answer)) {
        case CommandResult::NotSent:
        // Both become Next, so a caller that must know whether the command may have arrived has to
        // use exchangeCommand itself, as writeToDevices does.
        case CommandResult::AnswerLost:
            return TurnResult::Next;
        case CommandResult::EndOperation:
            return TurnResult::Stop;
        case CommandResult::Answered:
            break;
    }
    return TurnResult::Answered;
}

namespace {
// Values given out before are skipped, but not without end: a pool that is all
// used up ends the operation.
constexpr int kMaxSkippedValues = 100000;
}  // namespace

OpStatus writeToDevices(DeviceSession &session, LogPane &pane,
                        const std::function<void()> &startOver, const WriteValues &values) {
    OperationOutcomes &outcomes = session.outcomes;
    // A copy, because the buffer is rebuilt for each device. It starts as the frame present on
    // entry, so that frame is not logged again for the first device.
    HidReport lastLogged = session.commandBuffer;
    const auto fail = [&](HidDevice &device, const QString &value, const QString &detail) {
        outcomes.record(device.info, DeviceResult::Failed, value, detail);
        return ScanStep::Next;
    };
    session.link().scanHidInterfaces(pane, [&](HidDevice &device) {
        // If A loses its handshake answer, the nested run handles both A and B. When the outer
        // scan goes on to B, this test keeps B from being written twice and using up a second
        // value.
        if (outcomes.has(device.info.path))
            return ScanStep::Next;
        if (outcomes.ended || session.interruptedNow())
            return ScanStep::Stop;
        switch (runHandshake(session, device, pane)) {
            case HandshakeResult::NextDevice:
                return fail(device, QString(), QStringLiteral("handshake failed"));
            case HandshakeResult::EndOperation:
                outcomes.record(device.info, DeviceResult::Failed, QString(),
                                QStringLiteral("wrong protocol"));
                // Stops the outer runs as well, since they share this flag.
                outcomes.ended = true;
                return ScanStep::Stop;
            case HandshakeResult::StartOver:
                restartAfterLostAnswer(session, device, pane, startOver, true);
                // The nested run may have ended the whole operation, in which case this scan must
                // not go on to another device.
                return outcomes.ended ? ScanStep::Stop : ScanStep::Next;
            case HandshakeResult::Passed:
                break;
        }
        // Asked again after the handshake, while no value has been prepared or claimed yet, so
        // stopping here leaves nothing to give back.
        if (session.interruptedNow())
            return ScanStep::Stop;
        QString value;
        if (values.prepare) {
            QString why;
            // Each round prepares one value and leaves the loop once that value may be sent. A
            // value given out before is dropped and the next one tried.
            for (int skipped = 0;; ++skipped) {
                if (!values.prepare(&value, &why)) {
                    fail(device, QString(), why);
                    // Without a value for this device there is none for the next:
                    // the devices after it are not reached.
                    outcomes.ended = true;
                    return ScanStep::Stop;
                }
                // Without a keeper or a kind the value goes out unclaimed, and the same one may
                // reach several devices.
                if (!session.keeper || values.uniqueKind.isEmpty())
                    break;
                const ValueKeeper::Claim claim =
                    session.keeper->claim(values.uniqueKind, value, device.info, &why);
                if (claim == ValueKeeper::Claim::Claimed)
                    break;
                if (claim == ValueKeeper::Claim::Held) {
                    why = QStringLiteral("%1 was given out before (%2)").arg(value, why);
                    // skip() drops the value, so it is called last, once the limit allows it.
                    // After 100000 skips the next held value ends the operation instead.
                    if (skipped < kMaxSkippedValues && values.skip && values.skip()) {
                        pane.append(why + QStringLiteral("; skipped"));
                        continue;
                    }
                    pane.append(why + QStringLiteral("; nothing was sent"));
                } else {
                    pane.append(why);
                }
                // The value did not go out: a list keeps its line.
                if (values.refused)
                    values.refused();
                fail(device, QString(), why);
                outcomes.ended = true;
                return ScanStep::Stop;
            }
            // Devices that are sent the same frame share one log line; a changed value gives a new
            // one.
            if (values.logLine && session.commandBuffer != lastLogged) {
                pane.append(values.logLine(session.commandBuffer));
                lastLogged = session.commandBuffer;
            }
        }
        const auto release = [&] {
            if (values.refused)
                values.refused();
        };
        HidReport answer;
        // From here on the value meets exactly one of written, refused or lost, where that
        // callback is set. A new branch must keep to this, or a value is used twice or dropped.
        switch (exchangeCommand(session, device, pane, answer)) {
            case CommandResult::NotSent:
                release();
                return fail(device, value, QStringLiteral("not sent"));
            case CommandResult::AnswerLost:
                if (values.lost)
                    values.lost();
                // Has to precede the record, which copies the mark into the outcome.
                outcomes.noteMayHaveLanded(device.info.path);
                return fail(device, value, QStringLiteral("no answer"));
            case CommandResult::EndOperation:
                if (values.lost)
                    values.lost();
                outcomes.noteMayHaveLanded(device.info.path);
                outcomes.record(device.info, DeviceResult::Failed, value,
                                QStringLiteral("wrong answer"));
                // A wrong header stops the operation, while an answer that was merely lost lets
                // the scan go on.
                outcomes.ended = true;
                return ScanStep::Stop;
            case CommandResult::Answered:
                break;
        }
        // The answer names the target it concerns: "stored" for another
        // target is no write of this one, and this value may have gone
        // somewhere: it is not handed out again.
        if (answer[7] != session.commandBuffer[7] || answer[8] != session.commandBuffer[8] ||
            answer[9] != session.commandBuffer[9] || answer[10] != session.commandBuffer[10]) {
            if (values.lost)
                values.lost();
            outcomes.noteMayHaveLanded(device.info.path);
            // The target is shown as the answer gave it, for example 00-01-23-45 for the bytes 00
            // 01 23 45.
            return fail(device, value,
                        QStringLiteral("the answer is for another target (%1)")
                            .arg(QString::fromLatin1(
                                QByteArray(reinterpret_cast<const char *>(&answer[7]), 4)
                                    .toHex('-')
                                    .toUpper())));
        }
        // Reached only when the answer names this target, so a refusal can free the value for the
        // next device. The scan goes on, but the refusal makes the final status Failed.
        if (answer[13] != 0x00) {
            pane.append(QStringLiteral("烧写失败！！！"));
            release();
            outcomes.record(device.info, DeviceResult::Refused, value);
            return ScanStep::Next;
        }
        pane.append(QStringLiteral("烧写成功！！！"));
        QString verification = QStringLiteral("off");
        // A missing verify callback is reported as not possible even when verification is switched
        // off; "off" means it could have been done.
        if (!values.verify) {
            verification = QStringLiteral("not possible: this target cannot be read back");
        } else if (session.verifyAfterWrite) {
            // A callback that uses readBack overwrites commandBuffer, so the target comparison has
            // to come before this, while the buffer still holds the write command.
            const QString mismatch = values.verify(device, value);
            if (!mismatch.isEmpty()) {
                // What the device holds is not the value, and the value may
                // be partly there: it is not handed out again.
                pane.append(mismatch);
                if (values.lost)
                    values.lost();
                outcomes.noteMayHaveLanded(device.info.path);
                outcomes.record(device.info, DeviceResult::Failed, value, mismatch,
                                QStringLiteral("failed"));
                return ScanStep::Next;
            }
            verification = QStringLiteral("passed");
        }
        // Runs only after the read-back has passed or was not done, so a mismatch does not consume
        // the value as written. A text returned here turns the device into a failure, although its
        // verification may say "passed".
        const QString afterwards = values.written ? values.written() : QString();
        if (afterwards.isEmpty())
            outcomes.record(device.info, DeviceResult::Written, value, QString(), verification);
        else
            outcomes.record(device.info, DeviceResult::Failed, value, afterwards, verification);
        return ScanStep::Next;
    });
    // Computed from the shared outcomes, so the outer run's status also covers the devices its
    // nested runs handled.
    return outcomes.status();
}

}  // namespace velquist
