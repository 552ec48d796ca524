#include "production/station.h"

#include "hid/hidlink.h"
#include "hid/interfaces.h"
#include "package/packagefile.h"
#include "package/upgrade.h"
#include "package/usbidentity.h"
#ifdef VELQUIST_HAVE_LEDGER
#include "production/ledger.h"
#include "production/ledgerlocation.h"
#endif
#include "production/record.h"
#include "production/runowner.h"
#include "production/stationvalues.h"
#include "protocol/parameters.h"
#include "protocol/readback.h"
#include "settings/safefile.h"
#include "sn/snwrite.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUuid>
#include <algorithm>
#include <thread>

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
    // The worker holds the interface for its whole unit (Station::poll); its
    // steps' own opens need no lock of their own.
    std::unique_ptr<HidHandle> openOwned(const HidInterfaceInfo &info, QString *) override {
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
    std::atomic<bool> again{false};  // not programmed: start it again when the ledger answers
    // The interface, this station's for as long as the unit is plugged in: a
    // unit that passed is not taken by another program (or a second station)
    // while it waits to be taken out.
    std::shared_ptr<HidHandle> claim;
    HidInterfaceInfo info;
    QString label;
    std::atomic<bool> passed{false};
    QString values;                 // what the unit received, once it passed (set by its worker)
    QString unit;                   // its unit's key (set by its worker)
    QString code;                   // the code scanned for the unit (under scanMutex_)
    std::atomic<bool> gone{false};  // taken out while its worker still runs
    bool reworked = false;          // the engineer asked for it: programmed whatever it carries
};

QString portKey(const HidInterfaceInfo &info) {
    return info.location.isEmpty() ? info.path : info.location;
}

bool portOrder(const QString &a, const QString &b) {
    // Numbers as numbers: port 2.10 after 2.9.
    int i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            int ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit())
                ++ei;
            while (ej < b.size() && b[ej].isDigit())
                ++ej;
            const qulonglong x = a.mid(i, ei - i).toULongLong();
            const qulonglong y = b.mid(j, ej - j).toULongLong();
            if (x != y)
                return x < y;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

QString unitStateName(UnitState state) {
    switch (state) {
        case UnitState::Programming:
            return QStringLiteral("programming");
        case UnitState::Waiting:
            return QStringLiteral("waiting");
        case UnitState::Gone:
            return QStringLiteral("gone");
        case UnitState::Passed:
            return QStringLiteral("passed");
        case UnitState::Failed:
            return QStringLiteral("failed");
        case UnitState::Stopped:
            return QStringLiteral("stopped");
        case UnitState::NotStarted:
            return QStringLiteral("not-started");
    }
    return QString();
}

UnitState unitStateOf(const QString &verdict) {
    if (verdict == QLatin1String("passed"))
        return UnitState::Passed;
    if (verdict == QLatin1String("failed"))
        return UnitState::Failed;
    if (verdict == QLatin1String("stopped"))
        return UnitState::Stopped;
    return UnitState::NotStarted;
}

Station::Station(HidBackend &backend, const StationJob &job,
                 std::function<std::unique_ptr<Pacer>()> makePacer)
    : backend_(backend), job_(job), makePacer_(std::move(makePacer)) {}

std::unique_ptr<Station> Station::open(HidBackend &backend, const StationJob &job,
                                       const StationSettings &settings, QStringList *skipped,
                                       QString *error, OpenFailure *failure) {
    *failure = OpenFailure::Job;
    // The whole job is checked before the ledger is opened (or created).
#ifdef VELQUIST_HAVE_LEDGER
    const bool onLedger = !settings.noLedger;
#else
    const bool onLedger = false;
#endif
    if (!checkStationJob(job, settings.snOffset, settings.snLength, error, onLedger))
        return nullptr;
    auto station = std::make_unique<Station>(backend, job, settings.makePacer);
    station->snOffset = settings.snOffset;
    station->snLength = settings.snLength;
    station->transcriptPath = settings.transcriptPath;
    if (!settings.program.isEmpty())
        station->program = settings.program;
    station->onWarning = settings.onWarning;
    station->labels = settings.labels;
    if (settings.announceMs > 0)
        station->announceMs = settings.announceMs;
    // A record that is not one is the job's fault, found before any ledger
    // is opened or made.
    if (!job.recordPath.isEmpty()) {
        ProductionRecord record(job.recordPath, station->program, QStringLiteral(VELQUIST_VERSION));
        if (record.check() != RecordStatus::Ok) {
            *error = QStringLiteral("cannot use the production record %1: %2")
                         .arg(job.recordPath, record.error());
            return nullptr;
        }
    }
#ifdef VELQUIST_HAVE_LEDGER
    if (!settings.noLedger) {
        const QString location = !settings.ledgerLocation.isEmpty() ? settings.ledgerLocation
                                 : !job.database.isEmpty()          ? job.database
                                                                    : defaultLedger().location;
        std::unique_ptr<Ledger> ledger = Ledger::open(location, error);
        if (!ledger) {
            *failure = OpenFailure::Ledger;
            return nullptr;
        }
        station->ledger = std::move(ledger);
    }
#endif
    if (!station->start(skipped, error)) {
        *failure = station->ledger ? OpenFailure::Ledger : OpenFailure::Job;
        return nullptr;
    }
    *failure = OpenFailure::None;
    return station;
}

Station::~Station() {
    stop();
}

bool Station::start(QStringList *skipped, QString *error) {
    // Everything the job needs is checked before the first file is created.
#ifdef VELQUIST_HAVE_LEDGER
    const bool onLedger = ledger != nullptr;
#else
    const bool onLedger = false;
#endif
    if (!checkStationJob(job_, snOffset, snLength, error, onLedger))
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
    // The record first: one that is not a record, or cannot take a line,
    // stops the job before any other file is touched.
    if (!job_.recordPath.isEmpty()) {
        record_ = std::make_unique<ProductionRecord>(job_.recordPath, programColumn(),
                                                     QStringLiteral(VELQUIST_VERSION));
        if (record_->check() != RecordStatus::Ok) {
            *error = QStringLiteral("cannot use the production record %1: %2")
                         .arg(job_.recordPath, record_->error());
            return false;
        }
    }
    const QString unitsPath = job_.unitsFile();
    if (!unitsPath.isEmpty()) {
        unitsFile_ = std::make_unique<ProductionRecord>(unitsPath, programColumn(),
                                                        QStringLiteral(VELQUIST_VERSION),
                                                        ProductionRecord::unitsLayout());
        if (unitsFile_->check() != RecordStatus::Ok) {
            *error = QStringLiteral("cannot use the units file %1: %2")
                         .arg(unitsPath, unitsFile_->error());
            return false;
        }
    }
    StationValues::Hooks hooks{[this](const QString &text) { warn(text); },
                               [this](const QString &why) { halt(why); }};
#ifdef VELQUIST_HAVE_LEDGER
    if (ledger)
        values_ = makeLedgerValues(ledger, job_, hooks);
#endif
    if (!values_)
        values_ = makeStateFileValues(job_, hooks);
    if (!values_->open(skipped, error))
        return false;
    if (labels)
        labels->done = [this](const LabelOutcome &o) { recordLabel(o); };
    // Its row in the ledger, for the line to see: now, every announceMs, and
    // when it stops.
    stationId_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    started_ = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    if (ledger) {
        announce(QString());
        announcer_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(schedulerMutex_);
            while (!stopping_.load()) {
                schedulerWake_.wait_for(lock, std::chrono::milliseconds(announceMs),
                                        [this] { return stopping_.load(); });
                if (stopping_.load())
                    break;
                lock.unlock();
                announce(QString());
                lock.lock();
            }
        });
    }
    return true;
}

void Station::announce(const QString &state) {
    LedgerStation s;
    s.id = stationId_;
    s.host = QSysInfo::machineHostName();
    s.program = program;
    s.owner = RunOwner::here().tag();
    s.job = job_.jobName;
    s.jobHash = job_.contentHash;
    const QString why = halted();
    s.state = !state.isEmpty() ? state
              : !why.isEmpty() ? QStringLiteral("halted")
              : paused_.load() ? QStringLiteral("paused")
                               : QStringLiteral("running");
    s.reason = why;
    s.started = started_;
    s.seen = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        s.lastUnit = lastUnit_;
    }
    s.units = finished_.load();
    s.passed = passed_.load();
    s.failed = failedCount_.load();
    values_->announce(s);
}

void Station::emitEvent(const StationEvent &e) {
    std::lock_guard<std::mutex> guard(eventMutex_);
    if (onEvent)
        onEvent(e);
}

void Station::halt(const QString &why, bool intakeOnly) {
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        // A fault that stops the units too outranks one that stops intake only.
        if (!intakeOnly)
            intakeOnly_ = false;
        if (halting_.load())
            return;
        haltReason_ = why;
        intakeOnly_ = intakeOnly;
        halting_ = true;
    }
    {
        // Units waiting for their code wait no more.
        std::lock_guard<std::mutex> guard(scanMutex_);
        scanWake_.notify_all();
    }
    std::lock_guard<std::mutex> guard(eventMutex_);
    if (onHalt)
        onHalt(why);
}

QString Station::halted() const {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return haltReason_;
}

StationValues::Taken Station::takeValue(StepKind step, const HidInterfaceInfo &info,
                                        QString *error) {
    return values_->take(step, info, error);
}

QString Station::settleValue(StepKind step, const StationValues::Taken &taken,
                             StationValues::Fate fate, const QString &why,
                             const DeviceOutcome &outcome, const QStringList &fields) {
    // A written value's record row goes in with it: the record file's line.
    QStringList row;
    if (fate == StationValues::Fate::Written && outcome.operation == stepName(step) &&
        outcome.result == DeviceResult::Written)
        row = fields.isEmpty() ? recordFields(outcome) : fields;
    return values_->settle(step, taken, fate, why, row);
}

void Station::warn(const QString &text) {
    std::lock_guard<std::mutex> guard(eventMutex_);
    if (onWarning)
        onWarning(text);
}

QString Station::programColumn() const {
#ifdef VELQUIST_HAVE_LEDGER
    return recordProgram(program, ledger ? ledger->id() : QString());
#else
    return recordProgram(program, QString());
#endif
}

QStringList Station::recordFields(const DeviceOutcome &d) const {
    return record_ ? record_->fields(d)
                   : ProductionRecord(QString(), programColumn(), QStringLiteral(VELQUIST_VERSION))
                         .fields(d);
}

QStringList Station::record(const DeviceOutcome &d, const QString &unit) {
    if (!ProductionRecord::isRecorded(d.operation))
        return QStringList();
    // One row, one time: the record file's line and the ledger's row (which
    // also names the unit).
    const QStringList fields = recordFields(d) << unit;
    // A written value's row goes in with the value itself (settleValue).
    const StepInfo *step = findStep(d.operation);
    const bool withValue = step && job_.takesValue(step->kind) && d.result == DeviceResult::Written;
    if (!withValue)
        values_->addRow(fields);
    if (!record_)
        return fields;
    QString error;
    {
        std::lock_guard<std::mutex> guard(recordMutex_);
        if (record_->append(d, fields))
            return fields;
        error = record_->error();
    }
    halt(QStringLiteral("the production record %1 cannot be written: %2")
             .arg(job_.recordPath, error));
    return fields;
}

void Station::recordLabel(const LabelOutcome &o) {
    const ProductionRecord none(QString(), programColumn(), QStringLiteral(VELQUIST_VERSION));
    const QStringList fields = labelRecordRow(record_ ? *record_ : none, job_.label, o);
    values_->addRow(fields);
    if (record_) {
        QString error;
        {
            std::lock_guard<std::mutex> guard(recordMutex_);
            if (!record_->appendLine(fields))
                error = record_->error();
        }
        if (!error.isEmpty())
            halt(QStringLiteral("the production record %1 cannot be written: %2")
                     .arg(job_.recordPath, error));
    }
    if (onLabel)
        onLabel(o);
}

void Station::keepUnitLine(const LedgerUnit &u) {
    if (!unitsFile_)
        return;
    const auto local = [](const QString &utc) {
        return ProductionRecord::timeText(QDateTime::fromString(utc, Qt::ISODateWithMs));
    };
    QString error;
    {
        std::lock_guard<std::mutex> guard(recordMutex_);
        if (unitsFile_->appendLine({local(u.ended), u.unit, u.port, u.place, u.station, u.program,
                                    u.job, u.jobHash,
                                    u.operatorName.isEmpty() ? u.account : u.operatorName, u.code,
                                    u.values, u.verdict, u.reason, local(u.started)}))
            return;
        error = unitsFile_->error();
    }
    halt(QStringLiteral("the units file %1 cannot be written: %2").arg(unitsFile_->path(), error));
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
    std::lock_guard<std::mutex> guard(scanMutex_);
    for (const auto &p : ports_) {
        // (A unit that waits for its code has not started.)
        if (!p->done.load() && !waitingForCode_.contains(p.get()))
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
    QMap<QString, QString> rework;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        rework.swap(rework_);
    }
    for (auto it = ports_.begin(); it != ports_.end();) {
        Port &port = *it.value();
        if (port.done.load() && port.thread.joinable())
            port.thread.join();
        // A passed unit the engineer re-works is taken again, as a new unit.
        if (port.done.load() && port.passed.load() && rework.contains(it.key()) &&
            present.contains(it.key())) {
            DeviceOutcome asked;
            asked.path = it.key();
            asked.instanceId = port.info.instanceId;
            asked.operation = QStringLiteral("rework");
            asked.value = port.values;
            asked.verification = rework.value(it.key());
            asked.result = DeviceResult::Failed;
            asked.detail = QStringLiteral("requested");
            record(asked, port.unit);
            reworked_.insert(it.key());
            it = ports_.erase(it);
            continue;
        }
        // A unit that waited for the ledger is started again while present.
        if (port.done.load() && port.again.load() && !values_->away()) {
            it = ports_.erase(it);
            continue;
        }
        // A unit taken out while it waits for its code stops waiting.
        if (!port.done.load() && !present.contains(it.key()) && !port.gone.exchange(true)) {
            std::lock_guard<std::mutex> guard(scanMutex_);
            scanWake_.notify_all();
        }
        // A finished port is free again once its device has gone.
        if (port.done.load() && !present.contains(it.key())) {
            StationEvent gone;
            gone.device = it.key();
            gone.label = port.label;
            gone.state = UnitState::Gone;
            emitEvent(gone);
            it = ports_.erase(it);
        } else {
            ++it;
        }
    }
    if (stopRequested() || paused_.load())
        return finished_.load();
    // While the ledger is away no unit starts; it is asked again about once a second.
    if (values_->away() && !values_->recover())
        return finished_.load();
    // Ports are named where they are: by the job's [ports], else P1, P2, … in
    // the order of the USB tree, each port keeping its label while the
    // station runs, whatever node its unit gets.
    QList<HidInterfaceInfo> unnamed;
    for (const HidInterfaceInfo &info : present) {
        if (!labels_.contains(portKey(info)))
            unnamed << info;
    }
    std::sort(unnamed.begin(), unnamed.end(),
              [](const HidInterfaceInfo &a, const HidInterfaceInfo &b) {
                  return portOrder(portKey(a), portKey(b));
              });
    for (const HidInterfaceInfo &info : unnamed) {
        QString label = job_.ports.key(info.location);
        if (label.isEmpty() && !job_.ports.isEmpty())
            label = QStringLiteral("?") + portKey(info);  // not a port of the fixture's map
        if (label.isEmpty())
            label = QStringLiteral("P%1").arg(++numbered_);
        labels_.insert(portKey(info), label);
    }
    for (const HidInterfaceInfo &info : present) {
        if (ports_.contains(info.path))
            continue;
        const QString label = labels_.value(portKey(info));
        // The unit's interface is this station's alone while it is programmed:
        // one that another program (or this program's window) is using waits,
        // said once per owner, and starts when it is let go.
        QString owner;
        std::shared_ptr<HidHandle> claim(backend_.openOwned(info, &owner));
        if (!claim && !owner.isEmpty()) {
            if (busy_.value(info.path) != owner) {
                busy_.insert(info.path, owner);
                StationEvent waiting;
                waiting.device = info.path;
                waiting.label = label;
                waiting.state = UnitState::Waiting;
                waiting.reason =
                    QStringLiteral("in use by %1; the unit starts when it lets go").arg(owner);
                emitEvent(waiting);
            }
            continue;
        }
        busy_.remove(info.path);
        auto port = std::make_shared<Port>();
        port->claim = claim;
        port->info = info;
        port->label = label;
        port->reworked = reworked_.remove(info.path);
        ports_.insert(info.path, port);
        Port *raw = port.get();
        ++working_;
        port->thread = std::thread([this, raw, info, label] {
            runDevice(raw, info, label);
            --working_;
        });
    }
    for (auto it = busy_.begin(); it != busy_.end();)
        it = present.contains(it.key()) ? std::next(it) : busy_.erase(it);
    return finished_.load();
}

void Station::rework(const QString &device, const QString &engineer) {
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        rework_.insert(device, engineer);
    }
    schedulerWake_.notify_all();
}

QList<Station::PassedUnit> Station::passedUnits() const {
    QList<PassedUnit> out;
    for (const auto &port : ports_) {
        if (port->done.load() && port->passed.load())
            out << PassedUnit{port->info, port->label, port->values};
    }
    return out;
}

void Station::keepPassed(const QList<PassedUnit> &units) {
    for (const PassedUnit &u : units) {
        auto port = std::make_shared<Port>();
        QString owner;
        port->claim = std::shared_ptr<HidHandle>(backend_.openOwned(u.info, &owner));
        port->info = u.info;
        port->label = u.label;
        port->values = u.values;
        port->passed = true;
        port->done = true;
        ports_.insert(u.info.path, port);
        labels_.insert(portKey(u.info), u.label);
        StationEvent e;
        e.device = u.info.path;
        e.label = u.label;
        e.state = UnitState::Passed;
        e.reason = u.values;
        e.carried = true;
        emitEvent(e);
    }
}

QMap<QString, qint64> Station::valuesLeft() {
    return values_ ? values_->left() : QMap<QString, qint64>();
}

void Station::runScheduler(int intervalMs) {
    if (scheduler_.joinable())
        return;
    scheduler_ = std::thread([this, intervalMs] {
        QElapsedTimer sinceLeft;
        std::unique_lock<std::mutex> lock(schedulerMutex_);
        while (!stopping_.load()) {
            lock.unlock();
            poll();
            if (onValuesLeft && (!sinceLeft.isValid() || sinceLeft.elapsed() >= 5000)) {
                sinceLeft.start();
                onValuesLeft(valuesLeft());
            }
            lock.lock();
            schedulerWake_.wait_for(lock, std::chrono::milliseconds(intervalMs),
                                    [this] { return stopping_.load(); });
        }
    });
}

void Station::stop() {
    {
        std::lock_guard<std::mutex> lock(schedulerMutex_);
        stopping_ = true;
    }
    schedulerWake_.notify_all();
    {
        std::lock_guard<std::mutex> guard(scanMutex_);
        scanWake_.notify_all();
    }
    // No port is added once the scheduler is gone.
    if (scheduler_.joinable())
        scheduler_.join();
    for (auto &p : ports_) {
        if (p->thread.joinable())
            p->thread.join();
    }
    // The labels of the units that passed, while the record is still open.
    if (labels) {
        labels->settle(labelSettleMs);
        labels->stop();
    }
    if (announcer_.joinable()) {
        announcer_.join();
        announce(QStringLiteral("stopped"));
    }
    if (values_)
        values_->close();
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
            return stepOutcome(session, name, normalisedMacAddress(value));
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

QString Station::carriedSerial(DeviceSession &session) {
    QString serial;
    NoLog pane;
    session.link().scanHidInterfaces(pane, [&](HidDevice &device) {
        QByteArray data;
        QString why;
        const int length = std::min(snLength, kMaxReadBackBytes);
        if (length > 0 &&
            readBack(session, device, pane, snFlashAddress(snOffset), length, &data, &why)) {
            int n = 0;
            while (n < data.size() && data.at(n) > 0x20 && data.at(n) < 0x7f)
                ++n;
            serial = QString::fromLatin1(data.left(n));
        }
        return ScanStep::Stop;
    });
    return serial;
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

    StationUnit unit;
    unit.key = QUuid::createUuid().toString(QUuid::WithoutBraces);
    port->unit = unit.key;
    unit.device = info.path;
    unit.label = label;
    unit.instanceId = info.instanceId;
    const QString started = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    QString code;  // scanned for it
    // The unit's row in the ledger, once the station is done with it.
    const auto keepUnit = [&](const QString &verdict, const QString &values,
                              const QString &reason) -> LedgerUnit {
        LedgerUnit row;
        row.unit = unit.key;
        row.port = label;
        row.place = info.location;
        row.station = QSysInfo::machineHostName();
        row.program = programColumn();
        row.job = job_.jobName;
        row.jobHash = job_.contentHash;
        row.account = currentAccountName();
        {
            std::lock_guard<std::mutex> guard(scanMutex_);
            row.operatorName = operatorName_;
        }
        row.code = code;
        row.values = values;
        row.verdict = verdict;
        row.reason = reason;
        row.started = started;
        row.ended = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        values_->addUnit(row);
        keepUnitLine(row);
        return row;
    };
    StationEvent event;
    event.device = info.path;
    event.label = label;
    event.state = UnitState::Programming;
    emitEvent(event);

    // A unit that already carries a serial the ledger holds as written was
    // programmed before, by a run that ended while it stayed plugged in (a
    // window or CLI station closed and started again): it is done. One that
    // carries a serial its last attempt left reserved or spoiled is the same
    // unit again after a cut step.
    // Only a ledger can tell a written serial: without one nothing is read.
    if (recogniseUnits && ledger && !port->reworked && !unitsMustStop() &&
        job_.takesValue(StepKind::Sn)) {
        const QString serial = carriedSerial(session);
        const QString state = serial.isEmpty() ? QString() : values_->stateOf(StepKind::Sn, serial);
        if (state == QLatin1String("written")) {
            port->values = QStringLiteral("sn ") + serial;
            port->passed = true;
            event.state = UnitState::Passed;
            event.step.clear();
            event.carried = true;
            event.reason = port->values;
            keepUnit(QStringLiteral("already"), port->values, QString());
            already_++;
            emitEvent(event);
            port->done = true;
            return;
        }
        if (state == QLatin1String("spoiled") || state == QLatin1String("reserved")) {
            event.again = true;
            emitEvent(event);
            event.again = false;
        }
    }

    // Its code, before any value is taken: a unit that must have one waits.
    code = takeCode(port, event);
    const auto releaseCode = [&] {
        std::lock_guard<std::mutex> guard(scanMutex_);
        codesInUse_.remove(code);
    };
    // Taken out, or the station stopped, before its code came: nothing was
    // done to it, so it has no row and counts for nothing; its tile says why.
    if (job_.scan == StationJob::Scan::Required && code.isEmpty()) {
        if (!port->gone.load()) {
            const QString why = halted();
            event.state = UnitState::NotStarted;
            event.reason = why.isEmpty() ? QStringLiteral("the station was stopped") : why;
            emitEvent(event);
        }
        port->done = true;
        return;
    }
    event.code = code;

    // The unit's values are taken before its first step: a unit that cannot
    // have all of them (a pool is used up) is not programmed at all.
    QMap<StepKind, StationValues::Taken> values;
    DeviceOutcome lastRecorded;
    QStringList lastFields;
    session.outcomes.recorded = [this, &lastRecorded, &lastFields, &unit](const DeviceOutcome &d) {
        lastRecorded = d;
        lastFields = record(d, unit.key);
    };
    const auto giveBack = [&](StepKind s, StationValues::Fate how, const QString &why) {
        if (!values.contains(s))
            return QString();
        const StationValues::Taken v = values.take(s);
        return settleValue(s, v, how, why, lastRecorded, lastFields);
    };
    QString failure;
    bool intakeStopped = false;
    if (!unitsMustStop()) {
        for (StepKind s : job_.steps) {
            if (!job_.takesValue(s))
                continue;
            QString error;
            const StationValues::Taken v = takeValue(s, info, &error);
            if (v.value.isEmpty() && v.usedUp) {
                // Not this unit's fault: intake stops with one message, and the
                // unit is left unprogrammed (not started) for the next list.
                halt(s == StepKind::Sn ? QStringLiteral("serial list exhausted: load a new list")
                                       : QStringLiteral("%1: no value left; give the job a "
                                                        "new range")
                                             .arg(stepName(s)),
                     true);
                intakeStopped = true;
                break;
            }
            if (v.value.isEmpty()) {
                failure = QStringLiteral("%1: %2").arg(stepName(s), error);
                break;
            }
            values.insert(s, v);
        }
    }
    if (!failure.isEmpty()) {
        for (StepKind s : values.keys())
            giveBack(s, StationValues::Fate::Released, QString());
        // The ledger does not answer: the unit waits on its port and starts
        // once it does, as if it had just been plugged in.
        if (values_->away()) {
            // Its code stays its port's, for when it starts again.
            if (!code.isEmpty()) {
                std::lock_guard<std::mutex> guard(scanMutex_);
                codesInUse_.remove(code);
                portCodes_.insert(label, code);
            }
            event.state = UnitState::Waiting;
            event.reason = failure;
            emitEvent(event);
            port->again = true;
            port->done = true;
            return;
        }
    }

    for (StepKind s : job_.steps) {
        if (!failure.isEmpty() || unitsMustStop() || intakeStopped) {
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
        StepOutcome out = runStep(session, s, values.value(s).value, event);
        if (job_.takesValue(s)) {
            const QList<DeviceOutcome> &d = session.outcomes.devices();
            // Written, or possibly written: gone for good. Certainly not
            // written: the next unit takes it.
            const StationValues::Fate how = fateOf(d.isEmpty() ? nullptr : &d.first());
            const QString error = giveBack(s, how, out.outcome + QStringLiteral(": ") + out.detail);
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
        giveBack(s, StationValues::Fate::Released, QString());
    // A step that failed because the unit was pulled out says so: the
    // operator plugs it back in rather than setting it aside.
    if (!failure.isEmpty() && !failure.contains(QLatin1String("device gone"))) {
        const QList<HidInterfaceInfo> present = backend_.enumerate();
        if (std::none_of(present.begin(), present.end(),
                         [&](const HidInterfaceInfo &i) { return i.path == info.path; }))
            failure += QStringLiteral("; device gone");
    }

    bool anyWritten = false, allWritten = true;
    for (const StepOutcome &o : unit.steps) {
        anyWritten = anyWritten || o.outcome == QLatin1String("written");
        allWritten = allWritten && o.outcome == QLatin1String("written");
    }
    // What the unit received: the values written into it, whatever its verdict.
    QStringList got;
    for (const StepOutcome &o : unit.steps) {
        if (!o.value.isEmpty() && o.outcome == QLatin1String("written"))
            got << o.step + QLatin1Char(' ') + o.value;
    }
    if (allWritten) {
        unit.verdict = QStringLiteral("passed");
        port->values = got.isEmpty() ? QStringLiteral("no values") : got.join(QStringLiteral(", "));
        port->passed = true;
    } else if (!failure.isEmpty()) {
        unit.verdict = QStringLiteral("failed");
        unit.reason = failure;
    } else {
        unit.verdict = anyWritten ? QStringLiteral("stopped") : QStringLiteral("not-started");
        const QString why = halted();
        unit.reason = why.isEmpty() ? QStringLiteral("the station was stopped") : why;
    }
    const LedgerUnit row = keepUnit(unit.verdict, got.join(QStringLiteral(", ")), unit.reason);
    releaseCode();
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        units_ << unit;
        lastUnit_ = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    }
    if (unit.verdict == QLatin1String("passed"))
        passed_++;
    else if (unit.verdict == QLatin1String("failed"))
        failedCount_++;
    finished_++;
    event.state = unitStateOf(unit.verdict);
    event.reason = unit.reason;
    event.percent = -1;
    emitEvent(event);
    // Its label once its verdict is told, so that what becomes of the label
    // is said after it (a tile's note on its label is not overwritten by the
    // verdict), and before the port counts as done (a run that ends then has
    // the label queued).
    if (labels && unit.verdict == QLatin1String("passed"))
        labels->print(LabelRequest{row.unit, info.path, label, labelFields(row), QString()});
    port->done = true;
}

QString Station::takeCode(Port *port, StationEvent &event) {
    if (job_.scan == StationJob::Scan::Off)
        return QString();
    std::unique_lock<std::mutex> lock(scanMutex_);
    QString code = portCodes_.take(port->label);
    if (code.isEmpty() && !nextCodes_.isEmpty())
        code = nextCodes_.takeFirst();
    if (!code.isEmpty() || job_.scan != StationJob::Scan::Required) {
        if (!code.isEmpty())
            codesInUse_.insert(code, port->label);
        return code;
    }
    waitingForCode_ << port;
    lock.unlock();
    event.state = UnitState::Waiting;
    event.reason = QStringLiteral("scan the unit's code");
    event.needsCode = true;
    emitEvent(event);
    event.state = UnitState::Programming;
    event.reason.clear();
    event.needsCode = false;
    lock.lock();
    scanWake_.wait(lock,
                   [&] { return !port->code.isEmpty() || port->gone.load() || stopRequested(); });
    waitingForCode_.removeAll(port);
    code = port->code;
    lock.unlock();
    if (!code.isEmpty())
        emitEvent(event);  // programming again, with its code
    return code;
}

bool Station::scan(const QString &scanned, const QString &port, QString *boundTo, QString *why) {
    boundTo->clear();
    const QString code = scanned.trimmed();
    if (code.isEmpty()) {
        *why = QStringLiteral("an empty code");
        return false;
    }
    if (job_.scan == StationJob::Scan::Off) {
        *why = QStringLiteral("the job takes no scanned codes ([unit] scan = off)");
        return false;
    }
    if (!job_.scanPattern.isEmpty() &&
        !QRegularExpression(QRegularExpression::anchoredPattern(job_.scanPattern))
             .match(code)
             .hasMatch()) {
        *why = QStringLiteral("%1 does not match the job's pattern %2").arg(code, job_.scanPattern);
        return false;
    }
    const auto taken = [&]() -> QString {
        if (codesInUse_.contains(code))
            return QStringLiteral("%1 is the code of the unit on %2").arg(code, codesInUse_[code]);
        if (nextCodes_.contains(code))
            return QStringLiteral("%1 was scanned already, for the next unit").arg(code);
        const QString at = portCodes_.key(code);
        if (!at.isEmpty())
            return QStringLiteral("%1 was scanned already, for %2").arg(code, at);
        if (!port.isEmpty() && portCodes_.contains(port))
            return QStringLiteral("%1 has its code already (%2)").arg(port, portCodes_[port]);
        return QString();
    };
    {
        std::lock_guard<std::mutex> guard(scanMutex_);
        *why = taken();
        if (!why->isEmpty())
            return false;
    }
    // The ledger keeps a code to one unit that passed.
    const QString owner = values_ ? values_->codeOwner(code) : QString();
    if (!owner.isEmpty()) {
        *why = QStringLiteral("%1 belongs to %2").arg(code, owner);
        return false;
    }
    std::lock_guard<std::mutex> guard(scanMutex_);
    *why = taken();  // (scanned twice at once)
    if (!why->isEmpty())
        return false;
    Port *waiting = nullptr;
    for (Port *p : waitingForCode_) {
        if (port.isEmpty() || p->label == port) {
            waiting = p;
            break;
        }
    }
    if (waiting) {
        waiting->code = code;
        codesInUse_.insert(code, waiting->label);
        *boundTo = waiting->label;
        scanWake_.notify_all();
    } else if (port.isEmpty()) {
        nextCodes_ << code;
    } else {
        portCodes_.insert(port, code);
    }
    return true;
}

QList<QPair<QString, QString>> Station::pendingCodes() const {
    std::lock_guard<std::mutex> guard(scanMutex_);
    QList<QPair<QString, QString>> out;
    for (const QString &c : nextCodes_)
        out << qMakePair(QString(), c);
    for (auto it = portCodes_.cbegin(); it != portCodes_.cend(); ++it)
        out << qMakePair(it.key(), it.value());
    return out;
}

void Station::setOperatorName(const QString &name) {
    std::lock_guard<std::mutex> guard(scanMutex_);
    operatorName_ = name.trimmed();
}

}  // namespace velquist
