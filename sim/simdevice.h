// The simulated device: one model per interface that answers every command of
// the parameter and upgrade channels, keeps what is written, and fails on cue.
#pragma once

#include "hid/hidbackend.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QVector>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace velquist {

// Which reports a fault applies to.
enum class SimReportKind {
    Any,
    Handshake,      // 20 10
    Write,          // 20 30
    Read,           // 20 20
    UpgradeStart,   // 21 10
    UpgradeData,    // 21 30
    UpgradeFinish,  // 21 40
    Raw,            // anything else
};

struct SimFault {
    SimReportKind on = SimReportKind::Any;
    int nth = 0;     // 1-based among the reports of kind `on`; 0 = every one
    int report = 0;  // 1-based among all reports sent to the interface; 0 = any
    bool failSend = false;
    bool failReceive = false;
    // A data write is answered as written, but the device stores its first
    // byte inverted (a flash cell that did not take the value).
    bool corrupt = false;
    QMap<int, quint8> answerBytes;  // offsets overwritten in the answer
};

struct SimUpgrade {
    quint32 announcedSize = 0;
    QByteArray image;
    bool started = false;
    bool finished = false;
    quint8 verdict = 0;
};

// The state a device keeps, and how it answers.
class SimDeviceModel {
public:
    HidInterfaceInfo info;
    QList<SimFault> faults;
    int unplugAfterReports = 0;  // 0 = never
    qint64 plugInAfterMs = 0;
    // Present, but this process may not open it (a node without permission).
    bool noAccess = false;
    // Another program has the interface (its name, as the owner is named):
    // openOwned refuses it; open() still works, as for a node another holds.
    QString heldBy;
    int owners = 0;  // openOwned handles of this process that are open
    // Pulls the cable (false) or plugs it back in (true) between two ticks.
    void setPresent(bool present) { pulled_ = !present; }
    bool pulled() const { return pulled_.load(); }

    // What was written.
    QByteArray btMac, bleMac, btName, bleName;
    std::map<quint32, quint8> flash;  // unset bytes read as 0xFF (erased)
    SimUpgrade upgrade;
    QList<HidReport> received;  // every output report that arrived
    // Told of every data write the device took, with its target (B1B5B681..84
    // or a flash offset) and bytes, before the answer can go out: a watcher
    // outside the program learns what reached the device even when the host
    // never hears the answer.
    std::function<void(quint32 target, const QByteArray &data)> stored;

    int reportsSent = 0;

    QByteArray readFlash(quint32 offset, int length) const;
    void writeFlash(quint32 offset, const QByteArray &bytes);

    // Called by the handle; false = the report did not go out.
    bool acceptOutput(const HidReport &report);
    // False = nothing to read (failed receive or silence).
    bool produceInput(HidReport &answer);

    bool unplugged() const { return unplugAfterReports > 0 && reportsSent >= unplugAfterReports; }

private:
    void corruptStored(const HidReport &report);
    HidReport answerFor(const HidReport &request, SimReportKind kind);
    QList<const SimFault *> faultsFor(SimReportKind kind, int nthOfKind) const;

    std::optional<HidReport> pending_;
    std::atomic<bool> pulled_{false};
    QMap<SimReportKind, int> countByKind_;
};

SimReportKind classifyReport(const HidReport &report);
// The device's own CRC-16/XMODEM (bitwise; it checks the received image).
quint16 simCrc16Xmodem(const QByteArray &bytes);

class SimBackend : public HidBackend {
public:
    SimBackend();
    // One SDK_USB device.
    static std::unique_ptr<SimBackend> withOneDevice();
    // nullptr and *error set when the scenario cannot be read.
    static std::unique_ptr<SimBackend> fromScenario(const QJsonObject &scenario, QString *error);
    static std::unique_ptr<SimBackend> fromScenarioFile(const QString &path, QString *error);
    // VELQUIST_SIMULATE: "1" = one device, otherwise a scenario file.
    static std::unique_ptr<SimBackend> fromSwitch(const QString &value, QString *error);

    SimDeviceModel &addDevice(const QString &kind, int index = -1);
    SimDeviceModel &device(int i) { return *devices_[i]; }
    int deviceCount() const { return devices_.size(); }

    // The sim's clock: real time since construction plus what advanceClock added.
    qint64 nowMs() const { return clock_.elapsed() + offsetMs_; }
    void advanceClock(qint64 ms) { offsetMs_ += ms; }

    QList<HidInterfaceInfo> enumerate() override;
    std::unique_ptr<HidHandle> open(const HidInterfaceInfo &info) override;
    // As the hidraw backend's lock: one owned handle at a time per interface.
    std::unique_ptr<HidHandle> openOwned(const HidInterfaceInfo &info, QString *owner) override;
    HidAccess checkAccess(const HidInterfaceInfo &info) override;

private:
    bool present(const SimDeviceModel &d) const;

    QVector<std::shared_ptr<SimDeviceModel>> devices_;
    // Station workers use different devices from several threads while the
    // bus is watched: every look at a device model goes through this lock.
    std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
    QElapsedTimer clock_;
    std::atomic<qint64> offsetMs_{0};
};

}  // namespace velquist
