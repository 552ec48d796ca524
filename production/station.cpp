#include "production/station.h"

#include "hid/hidlink.h"
#include "hid/interfaces.h"
#include "package/packagefile.h"
#include "package/upgrade.h"
#include "package/usbidentity.h"
#include "production/allocator.h"
#include "production/record.h"
#include "protocol/parameters.h"
#include "sn/snwrite.h"

#include <QFileInfo>

namespace velquist {

namespace {

// The one interface a worker owns, over the shared backend: its enumeration
// names only that interface, so the operations' scans never touch another.
class SingleInterfaceBackend : public HidBackend {
public:
    SingleInterfaceBackend(HidBackend &shared, HidInterfaceInfo info)
        : shared_(shared), info_(std::move(info)) {}
    QList<HidInterfaceInfo> enumerate() override { return {info_}; }
    std::unique_ptr<HidHandle> open(const HidInterfaceInfo &info) override {
        return shared_.open(info);
    }

private:
    HidBackend &shared_;
    HidInterfaceInfo info_;
};

// Boxes become the step's result; nothing waits for an operator.
class QuietOperator : public Operator {
public:
    void showBox(BoxKind, const QString &, const QString &text) override { last = text; }
    QString openFileName(const QString &, const QString &) override { return QString(); }
    QString last;
};

class NoLog : public LogPane {
public:
    void append(const QString &) override {}
};

class EventProgress : public ProgressSink {
public:
    explicit EventProgress(std::function<void(int)> f) : f_(std::move(f)) {}
    void setValue(int percent) override {
        if (percent != last_) {
            last_ = percent;
            f_(percent);
        }
    }

private:
    std::function<void(int)> f_;
    int last_ = -1;
};

// Upgrade first: new firmware may reset what the parameter writes store, and a
// device that fails it has consumed no address, name or serial.
const QStringList kStepOrder{QStringLiteral("upgrade"), QStringLiteral("usb-identity"),
                             QStringLiteral("bt-mac"),  QStringLiteral("ble-mac"),
                             QStringLiteral("bt-name"), QStringLiteral("ble-name"),
                             QStringLiteral("sn")};

}  // namespace

struct Station::Port {
    std::thread thread;
    std::atomic<bool> done{false};
};

Station::Station(HidBackend &backend, const StationJob &job,
                 std::function<std::unique_ptr<Pacer>()> makePacer)
    : backend_(backend), job_(job), makePacer_(std::move(makePacer)) {}

Station::~Station() {
    stop();
}

bool Station::start(QStringList *skipped, QString *error) {
    allocator_ = std::make_unique<ValueAllocator>(job_.statePath);
    for (const QString &s : {QStringLiteral("bt-mac"), QStringLiteral("ble-mac")}) {
        if (job_.steps.contains(s))
            allocator_->addCounter(s, job_.macStart.value(s), nextMacAddress);
    }
    for (const QString &s : {QStringLiteral("bt-name"), QStringLiteral("ble-name")}) {
        if (job_.steps.contains(s) && job_.nameCounted.value(s)) {
            const int max =
                nameMaxLength(s == QLatin1String("bt-name") ? NameKind::Bt : NameKind::Ble);
            allocator_->addCounter(s, job_.name.value(s),
                                   [max](const QString &v) { return nextName(v, max); });
        }
    }
    if (job_.steps.contains(QStringLiteral("sn"))) {
        if (!job_.snList.isEmpty()) {
            if (!allocator_->addList(QStringLiteral("sn"), job_.snList, error))
                return false;
        } else {
            allocator_->addCounter(QStringLiteral("sn"), job_.snStart, countUpSerial);
        }
    }
    if (!allocator_->open(skipped, error))
        return false;
    if (job_.steps.contains(QStringLiteral("upgrade"))) {
        const PackageCheck check = checkPackageFile(job_.packagePath);
        if (check.status != PackageStatus::Valid) {
            *error =
                QStringLiteral("%1: %2").arg(job_.packagePath, packageFailureText(check.status));
            return false;
        }
        package_ = check.data;
        packageName_ = QFileInfo(job_.packagePath).fileName();
    }
    if (!job_.recordPath.isEmpty()) {
        record_ = std::make_unique<ProductionRecord>(
            job_.recordPath, QStringLiteral("velquist-cli"), QStringLiteral(VELQUIST_VERSION));
        if (record_->check() != RecordStatus::Ok) {
            *error = QStringLiteral("cannot use the production record %1: %2")
                         .arg(job_.recordPath, record_->error());
            return false;
        }
    }
    return true;
}

void Station::emitEvent(const StationEvent &e) {
    std::lock_guard<std::mutex> guard(eventMutex_);
    if (onEvent)
        onEvent(e);
}

bool Station::recordFailed() const {
    std::lock_guard<std::mutex> guard(recordMutex_);
    return record_ && record_->failed();
}

bool Station::busy() const {
    for (const auto &p : ports_) {
        if (!p->done.load())
            return true;
    }
    return false;
}

int Station::poll() {
    QMap<QString, HidInterfaceInfo> present;
    if (!stopping_.load()) {
        for (const HidInterfaceInfo &info : backend_.enumerate()) {
            if (isUsableKind(classifyInterface(info)))
                present.insert(info.path, info);
        }
    }
    for (auto it = ports_.begin(); it != ports_.end();) {
        Port &port = *it.value();
        if (port.done.load() && port.thread.joinable())
            port.thread.join();
        // A finished port is free again once its device has gone.
        if (port.done.load() && !present.contains(it.key())) {
            emitEvent({it.key(), QStringLiteral("gone"), QString(), -1, QString()});
            it = ports_.erase(it);
        } else {
            ++it;
        }
    }
    if (stopping_.load())
        return finished_.load();
    for (const HidInterfaceInfo &info : present) {
        if (ports_.contains(info.path))
            continue;
        auto port = std::make_shared<Port>();
        ports_.insert(info.path, port);
        Port *raw = port.get();
        port->thread = std::thread([this, raw, info] { runDevice(raw, info); });
    }
    return finished_.load();
}

void Station::stop() {
    stopping_ = true;
    for (auto &p : ports_) {
        if (p->thread.joinable())
            p->thread.join();
    }
}

void Station::runDevice(Port *port, const HidInterfaceInfo &info) {
    SingleInterfaceBackend backend(backend_, info);
    std::unique_ptr<Pacer> pacer = makePacer_();
    HidLink link(backend, *pacer);
    if (!transcriptPath.isEmpty())
        link.setTranscriptFile(transcriptPath);
    link.presence.sdkUsbLinked = true;
    QuietOperator op;
    NoLog pane;
    DeviceSession session(link, op);
    session.processEvents = nullptr;
    session.interruptRequested = [this] { return stopping_.load(); };
    session.verifyAfterWrite = job_.verify;
    session.outcomes.recorded = [this](const DeviceOutcome &d) {
        std::lock_guard<std::mutex> guard(recordMutex_);
        if (record_ && ProductionRecord::isRecorded(d.operation))
            record_->append(d);
    };

    StationEvent event{info.path, QStringLiteral("programming"), QString(), -1, QString()};
    emitEvent(event);
    const auto outcomeText = [&session, &op](OpStatus status) {
        const QList<DeviceOutcome> &d = session.outcomes.devices();
        if (status == OpStatus::Succeeded)
            return QStringLiteral("written");
        if (!d.isEmpty() && !d.first().detail.isEmpty())
            return d.first().detail;
        if (!d.isEmpty())
            return deviceResultName(d.first().result);
        return op.last.isEmpty() ? QStringLiteral("device gone") : op.last;
    };

    bool ok = true;
    for (const QString &step : kStepOrder) {
        if (!ok || !job_.steps.contains(step) || stopping_.load())
            continue;
        event.step = step;
        event.percent = -1;
        event.result.clear();
        emitEvent(event);
        OpStatus status = OpStatus::Failed;
        QString value;
        const bool counted =
            step == QLatin1String("bt-mac") || step == QLatin1String("ble-mac") ||
            step == QLatin1String("sn") ||
            (step.endsWith(QLatin1String("-name")) && job_.nameCounted.value(step));
        if (counted) {
            QString error;
            value = allocator_->reserve(step, &error);
            if (value.isEmpty()) {
                event.result = error;
                ok = false;
                break;
            }
        }
        if (step == QLatin1String("upgrade")) {
            PackageStore store;
            store.replace(package_, packageName_);
            EventProgress progress([&](int percent) {
                event.percent = percent;
                emitEvent(event);
            });
            status = upgradeDevices(session, store, pane, pane, progress);
        } else if (step == QLatin1String("usb-identity")) {
            const ValueField pid(job_.identity.value(QStringLiteral("pid"))),
                vid(job_.identity.value(QStringLiteral("vid"))),
                serial(job_.identity.value(QStringLiteral("serial"))),
                product(job_.identity.value(QStringLiteral("product"))),
                manufacturer(job_.identity.value(QStringLiteral("manufacturer"))),
                offset(job_.identity.value(QStringLiteral("offset")));
            status = writeUsbIdentity(session, pane, pane,
                                      {pid, vid, serial, product, manufacturer, offset});
        } else if (step.endsWith(QLatin1String("-mac"))) {
            ValueField field(dashedMacAddress(value));
            ValueToggle off(false);
            status = writeMacAddress(session, pane,
                                     step == QLatin1String("bt-mac") ? MacKind::Bt : MacKind::Ble,
                                     field, off);
        } else if (step.endsWith(QLatin1String("-name"))) {
            ValueField field(counted ? value : job_.name.value(step));
            ValueToggle off(false);
            status = writeName(session, pane,
                               step == QLatin1String("bt-name") ? NameKind::Bt : NameKind::Ble,
                               field, off);
        } else if (step == QLatin1String("sn")) {
            ValueField serial(value), noList;
            ValueToggle off(false);
            status = writeSn(session, pane,
                             SnWriteInputs{snOffset, snLength, serial, off, noList, nullptr});
        }
        if (counted) {
            QString error;
            const QList<DeviceOutcome> &d = session.outcomes.devices();
            const bool landed = !d.isEmpty() && d.first().mayHaveLanded;
            // Written, or possibly written: gone for good. Certainly not
            // written: the next device takes it.
            if (status == OpStatus::Succeeded || landed)
                allocator_->consume(step, value, &error);
            else
                allocator_->release(step, value, &error);
        }
        event.result = outcomeText(status);
        if (!value.isEmpty())
            event.result =
                (step.endsWith(QLatin1String("-mac")) ? dashedMacAddress(value) : value) +
                QLatin1Char(' ') + event.result;
        ok = status == OpStatus::Succeeded;
    }
    if (stopping_.load() && ok)
        ok = false;
    event.state = ok ? QStringLiteral("done") : QStringLiteral("failed");
    event.percent = -1;
    if (!ok)
        failedCount_++;
    finished_++;
    emitEvent(event);
    port->done = true;
}

}  // namespace velquist
