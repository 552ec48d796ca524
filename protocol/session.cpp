#include "protocol/session.h"

#include <QCoreApplication>

namespace velquist {

const char *const kRestartLimitLine =
    "No handshake answer after 3 restarts; skipping this device";

DeviceSession::DeviceSession(HidLink &link, Operator &op)
    : processEvents([] { QCoreApplication::processEvents(QEventLoop::AllEvents); }),
      link_(link),
      op_(op)
{
}

bool DeviceSession::tryBegin()
{
    if (busyDepth_ > 0)
        return false;
    ++busyDepth_;
    restartsInOperation_ = 0;
    if (busyChanged)
        busyChanged(true);
    return true;
}

void DeviceSession::end()
{
    if (busyDepth_ == 0)
        return;
    --busyDepth_;
    if (busyDepth_ == 0 && busyChanged)
        busyChanged(false);
}

bool DeviceSession::restart(LogPane &pane, const std::function<void()> &startOver, bool waitAfter)
{
    if (restartDepth_ >= maxRestartDepth || restartsInOperation_ >= maxRestartDepth) {
        pane.append(QString::fromLatin1(kRestartLimitLine));
        return false;
    }
    if (processEvents)
        processEvents();
    ++restartsInOperation_;
    ++restartDepth_;
    startOver();
    --restartDepth_;
    if (waitAfter)
        link_.pacer().wait(kRestartWaitMs);
    return true;
}

bool noDeviceGuard(DeviceSession &session, LogPane &pane)
{
    if (session.link().presence.any())
        return true;
    const QString text = QStringLiteral("No USB Device is linked!");
    pane.append(text);
    session.op().warning(QStringLiteral("Warning"), text);
    return false;
}

HandshakeResult runHandshake(DeviceSession &session, HidDevice &device, LogPane &pane,
                             HeaderMismatch onMismatch)
{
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
                              HidReport &answer)
{
    answer.fill(0xBB);
    answer[0] = 0x00;
    answer[256] = 0x00;
    switch (session.link().exchangeReport(device, session.commandBuffer, answer)) {
    case ExchangeResult::SendFailed:
        pane.append(QStringLiteral("SendData Error1"));
        return CommandResult::NextDevice;
    case ExchangeResult::ReceiveFailed:
        pane.append(QStringLiteral("GetData Error2"));
        return CommandResult::NextDevice;
    case ExchangeResult::Success:
        break;
    }
    const HidReport &request = session.commandBuffer;
    if (!hasHeader(answer, request[3], static_cast<quint8>(request[4] + 1)))
        return CommandResult::EndOperation;
    return CommandResult::Answered;
}

TurnResult handshakeAndExchange(DeviceSession &session, HidDevice &device, LogPane &pane,
                                HidReport &answer, const std::function<void()> &startOver,
                                bool waitAfterRestart)
{
    switch (runHandshake(session, device, pane)) {
    case HandshakeResult::NextDevice:
        return TurnResult::Next;
    case HandshakeResult::EndOperation:
        return TurnResult::Stop;
    case HandshakeResult::StartOver:
        session.restart(pane, startOver, waitAfterRestart);
        return TurnResult::Next;
    case HandshakeResult::Passed:
        break;
    }
    switch (exchangeCommand(session, device, pane, answer)) {
    case CommandResult::NextDevice:
        return TurnResult::Next;
    case CommandResult::EndOperation:
        return TurnResult::Stop;
    case CommandResult::Answered:
        break;
    }
    return TurnResult::Answered;
}

bool writeToDevices(DeviceSession &session, LogPane &pane, const std::function<void()> &startOver,
                    const std::function<void()> &onWritten)
{
    bool written = false;
    bool ended = false;
    session.link().scanHidInterfaces(pane, [&](HidDevice &device) {
        HidReport answer;
        switch (handshakeAndExchange(session, device, pane, answer, startOver)) {
        case TurnResult::Next:
            return ScanStep::Next;
        case TurnResult::Stop:
            ended = true;
            return ScanStep::Stop;
        case TurnResult::Answered:
            break;
        }
        if (answer[13] == 0x00) {
            pane.append(QStringLiteral("烧写成功！！！"));
            written = true;
            if (onWritten)
                onWritten();
        } else {
            pane.append(QStringLiteral("烧写失败！！！"));
            written = false;
        }
        return ScanStep::Next;
    });
    return written && !ended;
}

}  // namespace velquist
