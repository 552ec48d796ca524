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

// Nothing waits for an operator: a unit's results come from the operations'
// outcomes, and the job was checked whole before the first unit.
class DiscardingOperator : public Operator {
public:
    void showBox(BoxKind, const QString &, const QString &) override {}
    QString openFileName(const QString &, const QString &) override { return QString(); }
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
    // Everything the job needs is checked before the first file is created.
    if (!checkStationJob(job_, snOffset, snLength, error))
        return false;
    if (job_.has(StepKind::Upgrade)) {
        const PackageCheck check = checkPackageFile(job_.packagePath);
        if (check.status != PackageStatus::Valid) {
            *error =
                QStringLiteral("%1: %2").arg(job_.packagePath, packageFailureText(check.status));
            return false;
        }
        package_ = check.data;
        packageName_ = QFileInfo(job_.packagePath).fileName();
    }
    allocator_ = std::make_unique<ValueAllocator>(job_.statePath);
    for (StepKind s : job_.steps) {
        if (!job_.takesValue(s))
            continue;
        const QString name = stepName(s);
        switch (s) {
            case StepKind::BtMac:
            case StepKind::BleMac:
                allocator_->addCounter(name, job_.macStart.value(s), nextMacAddress);
                break;
            case StepKind::BtName:
            case StepKind::BleName: {
                const int max = nameMaxLength(s == StepKind::BtName ? NameKind::Bt : NameKind::Ble);
                allocator_->addCounter(name, job_.name.value(s),
                                       [max](const QString &v) { return nextName(v, max); });
                break;
            }
            case StepKind::Sn:
                if (!job_.snList.isEmpty()) {
                    if (!allocator_->addList(name, job_.snList, error))
                        return false;
                } else {
                    allocator_->addCounter(name, job_.snStart, countUpSerial);
                }
                break;
            case StepKind::Upgrade:
            case StepKind::UsbIdentity:
                break;
        }
    }
    if (!allocator_->open(skipped, error))
        return false;
    if (!job_.recordPath.isEmpty())
        record_ = std::make_unique<ProductionRecord>(job_.recordPath, program,
                                                     QStringLiteral(VELQUIST_VERSION));
    return true;
}

void Station::emitEvent(const StationEvent &e) {
    std::lock_guard<std::mutex> guard(eventMutex_);
    if (onEvent)
        onEvent(e);
}

void Station::halt(const QString &why) {
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        if (halting_.load())
            return;
        haltReason_ = why;
        halting_ = true;
    }
    std::lock_guard<std::mutex> guard(eventMutex_);
    if (onHalt)
        onHalt(why);
}

QString Station::halted() const {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return haltReason_;
}

void Station::record(const DeviceOutcome &d) {
    if (!record_ || !ProductionRecord::isRecorded(d.operation))
        return;
    QString error;
    {
        std::lock_guard<std::mutex> guard(recordMutex_);
        if (record_->append(d))
            return;
        error = record_->error();
    }
    halt(QStringLiteral("the production record %1 cannot be written: %2")
             .arg(job_.recordPath, error));
}

bool Station::recordFailed() const {
    std::lock_guard<std::mutex> guard(recordMutex_);
    return record_ && record_->failed();
}

QList<StationUnit> Station::units() const {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return units_;
}

bool Station::busy() const {
    for (const auto &p : ports_) {
        if (!p->done.load())
            return true;
    }
    return false;
}

int Station::poll() {
    if (stopping_.load())
        return finished_.load();
    QMap<QString, HidInterfaceInfo> present;
    for (const HidInterfaceInfo &info : backend_.enumerate()) {
        if (isUsableKind(classifyInterface(info)))
            present.insert(info.path, info);
    }
    for (auto it = ports_.begin(); it != ports_.end();) {
        Port &port = *it.value();
        if (port.done.load() && port.thread.joinable())
            port.thread.join();
        // A finished port is free again once its device has gone.
        if (port.done.load() && !present.contains(it.key())) {
            StationEvent gone;
            gone.device = it.key();
            gone.label = labels_.value(it.key());
            gone.state = QStringLiteral("gone");
            emitEvent(gone);
            it = ports_.erase(it);
        } else {
            ++it;
        }
    }
    if (stopRequested())
        return finished_.load();
    for (const HidInterfaceInfo &info : present) {
        if (ports_.contains(info.path))
            continue;
        if (!labels_.contains(info.path))
            labels_.insert(info.path, QStringLiteral("P%1").arg(labels_.size() + 1));
        auto port = std::make_shared<Port>();
        ports_.insert(info.path, port);
        Port *raw = port.get();
        const QString label = labels_.value(info.path);
        port->thread = std::thread([this, raw, info, label] { runDevice(raw, info, label); });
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

namespace {

// One step's outcome for the worker's one interface, from the operation's outcomes.
StepOutcome stepOutcome(DeviceSession &session, const QString &step, const QString &value) {
    session.settleNotReached();
    StepOutcome out;
    out.step = step;
    out.value = value;
    const QList<DeviceOutcome> &devices = session.outcomes.devices();
    if (!devices.isEmpty()) {
        const DeviceOutcome &d = devices.first();
        out.outcome = outcomeName(d);
        out.detail = d.detail;
        out.verification = d.verification;
        if (out.value.isEmpty())
            out.value = d.value;
    } else if (session.outcomes.interrupted) {
        out.outcome = QStringLiteral("not-reached");
        out.detail = QStringLiteral("interrupted");
    } else {
        out.outcome = QStringLiteral("failed");
        out.detail = QStringLiteral("device gone");
    }
    return out;
}

bool isFailure(const QString &outcome) {
    return outcome != QLatin1String("written") && outcome != QLatin1String("not-reached") &&
           outcome != QLatin1String("skipped");
}

}  // namespace

StepOutcome Station::runStep(DeviceSession &session, StepKind step, const QString &value,
                             StationEvent &event) {
    NoLog pane;
    const QString name = stepName(step);
    switch (step) {
        case StepKind::Upgrade: {
            PackageStore store;
            store.replace(package_, packageName_);
            EventProgress progress([&](int percent) {
                event.percent = percent;
                emitEvent(event);
            });
            upgradeDevices(session, store, pane, pane, progress);
            return stepOutcome(session, name, packageName_);
        }
        case StepKind::UsbIdentity: {
            const QMap<QString, QString> &v = job_.identity;
            writeUsbIdentity(
                session, pane, pane,
                UsbIdentityRequest{
                    v.value(QStringLiteral("pid")), v.value(QStringLiteral("vid")),
                    v.value(QStringLiteral("serial")), v.value(QStringLiteral("product")),
                    v.value(QStringLiteral("manufacturer")), v.value(QStringLiteral("offset"))});
            return stepOutcome(session, name, QString());
        }
        case StepKind::BtMac:
        case StepKind::BleMac:
            writeMacAddress(session, pane,
                            MacWriteRequest{step == StepKind::BtMac ? MacKind::Bt : MacKind::Ble,
                                            value, false});
            return stepOutcome(session, name, dashedMacAddress(value));
        case StepKind::BtName:
        case StepKind::BleName: {
            const QString text = job_.takesValue(step) ? value : job_.name.value(step);
            writeName(session, pane,
                      NameWriteRequest{step == StepKind::BtName ? NameKind::Bt : NameKind::Ble,
                                       text, false});
            return stepOutcome(session, name, text);
        }
        case StepKind::Sn:
            writeSn(session, pane, SnWriteRequest{snOffset, snLength, value, false});
            return stepOutcome(session, name, value);
    }
    return stepOutcome(session, name, value);
}

void Station::runDevice(Port *port, const HidInterfaceInfo &info, const QString &label) {
    SingleInterfaceBackend backend(backend_, info);
    std::unique_ptr<Pacer> pacer = makePacer_();
    HidLink link(backend, *pacer);
    if (!transcriptPath.isEmpty())
        link.setTranscriptFile(transcriptPath);
    link.presence.sdkUsbLinked = true;
    DiscardingOperator op;
    DeviceSession session(link, op);
    session.processEvents = nullptr;
    session.interruptRequested = [this] { return stopping_.load(); };
    session.verifyAfterWrite = job_.verify;
    session.outcomes.recorded = [this](const DeviceOutcome &d) { record(d); };

    StationUnit unit;
    unit.device = info.path;
    unit.label = label;
    unit.instanceId = info.instanceId;
    StationEvent event;
    event.device = info.path;
    event.label = label;
    event.state = QStringLiteral("programming");
    emitEvent(event);

    // The unit's values are taken before its first step: a unit that cannot
    // have all of them (a pool is used up) is not programmed at all.
    QMap<StepKind, QString> values;
    const auto giveBack = [&](StepKind s, bool consumed) {
        if (!values.contains(s))
            return QString();
        QString error;
        const QString v = values.take(s);
        const bool saved = consumed ? allocator_->consume(stepName(s), v, &error)
                                    : allocator_->release(stepName(s), v, &error);
        if (saved)
            return QString();
        halt(QStringLiteral("the station state %1 cannot be written: %2")
                 .arg(job_.statePath, error));
        return error;
    };
    QString failure;
    if (!stopRequested()) {
        for (StepKind s : job_.steps) {
            if (!job_.takesValue(s))
                continue;
            QString error;
            const QString v = allocator_->reserve(stepName(s), &error);
            if (v.isEmpty()) {
                failure = QStringLiteral("%1: %2").arg(stepName(s), error);
                break;
            }
            values.insert(s, v);
        }
    }
    if (!failure.isEmpty()) {
        for (StepKind s : values.keys())
            giveBack(s, false);
    }

    for (StepKind s : job_.steps) {
        if (!failure.isEmpty() || stopRequested()) {
            StepOutcome skipped;
            skipped.step = stepName(s);
            skipped.outcome = QStringLiteral("skipped");
            unit.steps << skipped;
            continue;
        }
        event.step = stepName(s);
        event.percent = -1;
        event.last = StepOutcome();
        emitEvent(event);
        StepOutcome out = runStep(session, s, values.value(s), event);
        if (job_.takesValue(s)) {
            const QList<DeviceOutcome> &d = session.outcomes.devices();
            const bool landed = !d.isEmpty() && (d.first().result == DeviceResult::Written ||
                                                 d.first().mayHaveLanded);
            // Written, or possibly written: gone for good. Certainly not
            // written: the next unit takes it.
            const QString error = giveBack(s, landed);
            if (!error.isEmpty())
                out.detail += (out.detail.isEmpty() ? QString() : QStringLiteral("; ")) +
                              QStringLiteral("state not saved: ") + error;
        }
        unit.steps << out;
        event.last = out;
        event.percent = -1;
        emitEvent(event);
        if (isFailure(out.outcome))
            failure = QStringLiteral("%1 %2%3").arg(
                out.step, out.outcome,
                out.detail.isEmpty() ? QString() : QStringLiteral(": ") + out.detail);
    }
    // Values of steps that never ran go back to their pools.
    for (StepKind s : values.keys())
        giveBack(s, false);

    bool anyWritten = false, allWritten = true;
    for (const StepOutcome &o : unit.steps) {
        anyWritten = anyWritten || o.outcome == QLatin1String("written");
        allWritten = allWritten && o.outcome == QLatin1String("written");
    }
    if (allWritten) {
        unit.verdict = QStringLiteral("passed");
    } else if (!failure.isEmpty()) {
        unit.verdict = QStringLiteral("failed");
        unit.reason = failure;
    } else {
        unit.verdict = anyWritten ? QStringLiteral("stopped") : QStringLiteral("not-started");
        const QString why = halted();
        unit.reason = why.isEmpty() ? QStringLiteral("the station was stopped") : why;
    }
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        units_ << unit;
    }
    if (unit.verdict == QLatin1String("passed"))
        passed_++;
    else if (unit.verdict == QLatin1String("failed"))
        failedCount_++;
    finished_++;
    event.state = unit.verdict;
    event.reason = unit.reason;
    event.percent = -1;
    emitEvent(event);
    port->done = true;
}

}  // namespace velquist
