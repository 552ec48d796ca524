#include "hid/hidlink.h"

#include "settings/safewrite.h"

#include <QByteArray>
#include <mutex>

namespace velquist {

namespace {

// The links of one process (a station's workers) write their transcript
// lines one at a time: each handle may only append, but wine does not make
// appends from threads at once whole (a line went missing with 32 workers).
std::mutex &transcriptWrites() {
    static std::mutex m;
    return m;
}

}  // namespace

HidLink::HidLink(HidBackend &backend, Pacer &pacer) : backend_(backend), pacer_(&pacer) {}

HidLink::~HidLink() = default;

bool HidLink::setTranscriptFile(const QString &path, QString *reason) {
    transcript_.close();
    transcriptWriteFailed_ = false;
    transcriptPath_ = path;
    if (path.isEmpty())
        return true;
    // A link another user placed there is not followed, a FIFO not waited on.
    QString real;
    return resolveOwnedLink(path, &real, reason) &&
           openFileForWriting(transcript_, real, WriteMode::Append, reason);
}

void HidLink::logReport(const HidDevice &device, const char *direction, const HidReport &report) {
    if (!transcript_.isOpen())
        return;
    QByteArray line = device.info.path.toUtf8();
    line += ' ';
    line += direction;
    line += ' ';
    line +=
        QByteArray::fromRawData(reinterpret_cast<const char *>(report.data()), kReportSize).toHex();
    line += '\n';
    {
        std::lock_guard<std::mutex> one(transcriptWrites());
        if (transcript_.write(line) == line.size() && transcript_.flush())
            return;
    }
    const QString file = transcriptPath_;
    const QString reason = transcript_.errorString();
    transcript_.close();
    transcriptWriteFailed_ = true;
    if (onTranscriptWriteError)
        onTranscriptWriteError(file, reason);
}

void HidLink::scanHidInterfaces(LogPane &pane, const std::function<ScanStep(HidDevice &)> &step) {
    const QList<HidInterfaceInfo> interfaces = backend_.enumerate();
    lastScanned_.clear();
    busy_.clear();
    for (const HidInterfaceInfo &info : interfaces) {
        if (isUsableKind(classifyInterface(info)))
            lastScanned_.append(info);
    }
    for (const HidInterfaceInfo &info : interfaces) {
        HidDevice device;
        device.info = info;
        device.kind = classifyInterface(info);
        QString owner;
        // A scan started over from inside a step (a lost answer) finds the
        // interface its outer scan holds: that is this operation's own.
        device.handle =
            held_.contains(info.path) ? backend_.open(info) : backend_.openOwned(info, &owner);
        if (!device.handle) {
            // Another program (or operation) is using it: nothing goes to it.
            if (!owner.isEmpty() && isUsableKind(device.kind))
                busy_.append({info, owner});
            continue;
        }
        if (device.kind == InterfaceKind::FlashBoot) {
            device.handle.reset();
            pane.append(QStringLiteral("GetData Erro2646"));
            continue;
        }
        if (!isUsableKind(device.kind))
            continue;
        ++held_[info.path];
        const ScanStep next = step(device);
        device.handle.reset();
        if (--held_[info.path] == 0)
            held_.remove(info.path);
        if (next == ScanStep::Stop)
            return;
    }
}

bool HidLink::sendReport(HidDevice &device, const HidReport &request) {
    if (!device.handle || !device.handle->sendOutputReport(request))
        return false;
    logReport(device, "OUT", request);
    return true;
}

bool HidLink::receiveReport(HidDevice &device, HidReport &answer) {
    answer[0] = 0x00;
    if (!device.handle || !device.handle->getInputReport(answer))
        return false;
    logReport(device, "IN", answer);
    return true;
}

ExchangeResult HidLink::exchangeReport(HidDevice &device, const HidReport &request,
                                       HidReport &answer) {
    if (!sendReport(device, request))
        return ExchangeResult::SendFailed;
    pacer_->wait(kReportWaitMs);
    if (!receiveReport(device, answer))
        return ExchangeResult::ReceiveFailed;
    return ExchangeResult::Success;
}

bool HidLink::probeHidDevice(int kind) {
    const QList<HidInterfaceInfo> interfaces = backend_.enumerate();
    for (const HidInterfaceInfo &info : interfaces) {
        // The monitor opens each interface as the operations do, so a node it
        // cannot open never counts as a present device.
        if (!backend_.open(info))
            continue;
        if (info.usagePage == kVendorUsagePage && info.usage == kUsageFlashBoot) {
            if (kind == kProbeFlashBoot)
                return true;
        } else if (info.usagePage == kVendorUsagePage && info.usage == kUsageSdkUsb) {
            if (kind == kProbeSdkUsb)
                return true;
        } else if (kind == kProbeSdkUsb && isSdkVidPid(info.instanceId)) {
            return true;
        }
    }
    return false;
}

Presence HidLink::probePresence() {
    Presence p;
    p.sdkUsbLinked = probeHidDevice(kProbeSdkUsb);
    p.flashBootLinked = probeHidDevice(kProbeFlashBoot);
    return p;
}

}  // namespace velquist
