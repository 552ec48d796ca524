// The HID link above the backend: the scan that hands usable interfaces to an
// operation, the send-wait-receive exchange, the presence probe, and the
// transcript of every report exchanged.
#pragma once

#include "hid/hidbackend.h"
#include "hid/interfaces.h"
#include "hid/logpane.h"
#include "hid/pacer.h"

#include <QFile>
#include <QHash>
#include <functional>

namespace velquist {

// The two flags the connection monitor keeps and every operation checks.
struct Presence {
    bool sdkUsbLinked = false;
    bool flashBootLinked = false;
    bool any() const { return sdkUsbLinked || flashBootLinked; }
};

// One opened interface for the length of one scan step.
struct HidDevice {
    HidInterfaceInfo info;
    InterfaceKind kind = InterfaceKind::Other;
    std::unique_ptr<HidHandle> handle;
};

enum class ExchangeResult { Success, SendFailed, ReceiveFailed };
enum class ScanStep { Next, Stop };

constexpr int kReportWaitMs = 50;

class HidLink {
public:
    HidLink(HidBackend &backend, Pacer &pacer);
    ~HidLink();

    HidBackend &backend() { return backend_; }
    Pacer &pacer() { return *pacer_; }
    void setPacer(Pacer &pacer) { pacer_ = &pacer; }

    // Appends "<path> OUT|IN <514 hex digits>" per report; empty path turns it off.
    bool setTranscriptFile(const QString &path, QString *reason = nullptr);
    // Told once, with the file and the system's reason, when a line cannot be written. The
    // transcript stops there: lines after a gap would pass for a whole record.
    std::function<void(const QString &file, const QString &reason)> onTranscriptWriteError;
    // A line could not be written since the last setTranscriptFile.
    bool transcriptWriteFailed() const { return transcriptWriteFailed_; }

    Presence presence;

    // Visits every present interface in order; usable ones are opened and handed
    // to `step`; FlashBoot ones note "GetData Erro2646" in `pane`.
    void scanHidInterfaces(LogPane &pane, const std::function<ScanStep(HidDevice &)> &step);
    // The usable interfaces the last scan found, reached or not: an operation
    // that ends early names the ones it never reached.
    const QList<HidInterfaceInfo> &lastScanned() const { return lastScanned_; }
    // The usable interfaces the last scan left alone because another program
    // (or another operation) had them, with the owner's name.
    const QList<QPair<HidInterfaceInfo, QString>> &busyInterfaces() const { return busy_; }
    void forgetLastScan() { lastScanned_.clear(); }

    // Send, wait 50 ms, read. `answer` keeps what the caller prepared except
    // byte 0, which is cleared before the read.
    ExchangeResult exchangeReport(HidDevice &device, const HidReport &request, HidReport &answer);
    // The two halves, for callers (the raw-report assistant) that pace themselves.
    bool sendReport(HidDevice &device, const HidReport &request);
    bool receiveReport(HidDevice &device, HidReport &answer);

    // 0xAA: an SDK_USB form is present; 0x55: a FlashBoot form is present.
    bool probeHidDevice(int kind);
    // Both probes, as one monitor tick runs them.
    Presence probePresence();

private:
    void logReport(const HidDevice &device, const char *direction, const HidReport &report);

    HidBackend &backend_;
    Pacer *pacer_;
    QFile transcript_;
    QString transcriptPath_;
    bool transcriptWriteFailed_ = false;
    QList<HidInterfaceInfo> lastScanned_;
    QList<QPair<HidInterfaceInfo, QString>> busy_;
    QHash<QString, int> held_;  // interfaces this link's scans have open, by path
};

constexpr int kProbeSdkUsb = 0xAA;
constexpr int kProbeFlashBoot = 0x55;

}  // namespace velquist
