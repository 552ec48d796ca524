#include "production/station.h"

#include "hid/hidlink.h"
#include "hid/interfaces.h"
#include "package/packagefile.h"
#include "package/upgrade.h"
#include "package/usbidentity.h"
#include "production/allocator.h"
#ifdef VELQUIST_HAVE_LEDGER
#include "production/ledger.h"
#include "production/ledgerspool.h"
#endif
#include "production/record.h"
#include "protocol/parameters.h"
#include "sn/snwrite.h"

#include "settings/safefile.h"
#include "sn/snfile.h"

#include <QFileInfo>
#include <QTextStream>
#include <limits>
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
};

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
    if (!checkStationJob(job, settings.snOffset, settings.snLength, error))
        return nullptr;
    auto station = std::make_unique<Station>(backend, job, settings.makePacer);
    station->snOffset = settings.snOffset;
    station->snLength = settings.snLength;
    station->transcriptPath = settings.transcriptPath;
    if (!settings.program.isEmpty())
        station->program = settings.program;
    station->onWarning = settings.onWarning;
#ifdef VELQUIST_HAVE_LEDGER
    const QString location = !settings.ledgerLocation.isEmpty() ? settings.ledgerLocation
                             : !job.database.isEmpty()          ? job.database
                                                                : Ledger::defaultPath();
    std::unique_ptr<Ledger> ledger = Ledger::open(location, error);
    if (!ledger) {
        *failure = OpenFailure::Ledger;
        return nullptr;
    }
    station->ledger = std::move(ledger);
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
    // The record first: one that is not a record, or cannot take a line,
    // stops the job before any other file is touched.
    if (!job_.recordPath.isEmpty()) {
        record_ = std::make_unique<ProductionRecord>(job_.recordPath, program,
                                                     QStringLiteral(VELQUIST_VERSION));
        if (record_->check() != RecordStatus::Ok) {
            *error = QStringLiteral("cannot use the production record %1: %2")
                         .arg(job_.recordPath, record_->error());
            return false;
        }
    }
#ifdef VELQUIST_HAVE_LEDGER
    if (ledger) {
        return openLedgerPools(skipped, error);
    }
#endif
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
    return true;
}

#ifdef VELQUIST_HAVE_LEDGER
namespace {

// Counters that stop before they would wrap onto values already handed out.
// The ledger keeps addresses as the record shows them (11-22-33-44-55-66), so
// that a station's values and a single command's meet in one unique key.
QString macAfter(const QString &v) {
    const QString digits = QString(v).remove(QLatin1Char('-'));
    return digits.right(6).compare(QLatin1String("FFFFFF"), Qt::CaseInsensitive) == 0
               ? QString()
               : normalisedMacAddress(nextMacAddress(digits));
}

QString serialAfter(const QString &v) {
    return v.compare(QLatin1String("FFFFFFFFFFFF"), Qt::CaseInsensitive) == 0 ? QString()
                                                                              : countUpSerial(v);
}

// The state file's "name.next=" values, from before the ledger took over.
QMap<QString, QString> stateFileCounters(const QString &path) {
    QMap<QString, QString> next;
    QByteArray state;
    if (readRegularFile(path, 1 << 20, &state) != FileStatus::Ok)
        return next;
    for (const QByteArray &raw : state.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.section(QLatin1Char('='), 0, 0).endsWith(QLatin1String(".next")))
            next.insert(line.section(QLatin1Char('.'), 0, 0), line.section(QLatin1Char('='), 1));
    }
    return next;
}

}  // namespace

bool Station::openLedgerPools(QStringList *skipped, QString *error) {
    // First what killed runs left in their spools (their values are written
    // after all), then their reservations are spoiled.
    spool_ = std::make_unique<LedgerSpool>(LedgerSpool::defaultFolder(), ledger->name());
    ledger->setWaitNotice([this](const QString &text) { warn(text); });
    SpoolReplay report;
    const bool replayed = spool_->replayLeftovers(*ledger, &report, error);
    reportReplay(report);
    if (!replayed)
        return false;
    if (report.applied > 0)
        warn(QStringLiteral("%1 entries a run left in its spool went into the ledger")
                 .arg(report.applied));
    QStringList spoiled;
    if (!ledger->spoilLeftovers(&spoiled, error))
        return false;
    for (const QString &s : spoiled)
        *skipped << s;
    // A job that ran on the state file before goes on where it stopped.
    const QMap<QString, QString> state = stateFileCounters(job_.statePath);
    for (StepKind s : job_.steps) {
        if (!job_.takesValue(s))
            continue;
        const QString kind = stepName(s);
        LedgerPool &p = ledgerPools_[s];
        QString start;
        switch (s) {
            case StepKind::BtMac:
            case StepKind::BleMac:
                p.pool = kind + QLatin1Char(':') + job_.macStart.value(s);
                p.advance = macAfter;
                start = normalisedMacAddress(job_.macStart.value(s));
                break;
            case StepKind::BtName:
            case StepKind::BleName: {
                const int max = nameMaxLength(s == StepKind::BtName ? NameKind::Bt : NameKind::Ble);
                p.pool = kind + QLatin1Char(':') + job_.name.value(s);
                p.advance = [max](const QString &v) {
                    const QString n = nextName(v, std::numeric_limits<int>::max());
                    return n.size() > max ? QString() : n;
                };
                start = job_.name.value(s);
                break;
            }
            case StepKind::Sn:
                p.advance = serialAfter;
                if (!job_.snStart.isEmpty()) {
                    p.pool = kind + QLatin1Char(':') + job_.snStart;
                    start = job_.snStart;
                } else if (!job_.snPool.isEmpty()) {
                    p.pool = job_.snPool;
                } else {
                    p.pool = kind + QStringLiteral(":list:") +
                             QFileInfo(job_.snList).canonicalFilePath();
                }
                break;
            case StepKind::Upgrade:
            case StepKind::UsbIdentity:
                break;
        }
        if (!start.isEmpty()) {
            if (!state.value(kind).isEmpty())
                start = kind.endsWith(QLatin1String("-mac"))
                            ? normalisedMacAddress(state.value(kind))
                            : state.value(kind);
            if (!ledger->addCounter(p.pool, kind, start, error))
                return false;
        } else if (!job_.snList.isEmpty()) {
            QByteArray bytes;
            if (readRegularFile(job_.snList, kSnFileMaxBytes, &bytes) != FileStatus::Ok) {
                *error = QStringLiteral("cannot read the SN list %1").arg(job_.snList);
                return false;
            }
            QStringList lines;
            QTextStream stream(bytes);
            stream.setCodec("UTF-8");
            while (!stream.atEnd())
                lines << stream.readLine();
            QStringList repeats;
            int added = 0;
            if (!ledger->importList(p.pool, kind, lines, &repeats, &added, error))
                return false;
            for (const QString &r : repeats)
                warn(QStringLiteral("the SN list %1: %2; not used").arg(job_.snList, r));
        }
    }
    // A pool with nothing left would fail every unit: the job is refused
    // before the first one.
    const QList<LedgerPoolStatus> status = ledger->status(error);
    if (!error->isEmpty())
        return false;
    for (auto it = ledgerPools_.cbegin(); it != ledgerPools_.cend(); ++it) {
        const QString &pool = it.value().pool;
        bool found = false, left = false;
        for (const LedgerPoolStatus &p : status) {
            if (p.pool != pool)
                continue;
            found = true;
            left = p.states.value(QStringLiteral("free")) > 0 || !p.next.isEmpty();
        }
        if (!found && it.key() == StepKind::Sn && !job_.snList.isEmpty()) {
            *error = QStringLiteral(
                         "the SN list %1 has no serial left that the ledger has not "
                         "seen")
                         .arg(job_.snList);
            return false;
        }
        if (!found) {
            *error = QStringLiteral(
                         "the ledger has no pool %1 (fill it with velquist-cli db "
                         "import-list %1 FILE, or db add-range)")
                         .arg(pool);
            return false;
        }
        if (!left) {
            *error = QStringLiteral("the pool %1 has no value left").arg(pool);
            return false;
        }
    }
    return true;
}
#endif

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

Station::Taken Station::takeValue(StepKind step, const HidInterfaceInfo &info, QString *error) {
#ifdef VELQUIST_HAVE_LEDGER
    if (ledger) {
        const LedgerPool &p = ledgerPools_[step];
        LedgerClaim claim = ledgerClaimHere();
        claim.device = info.path;
        claim.instanceId = info.instanceId;
        LedgerReservation taken;
        QStringList skipped;
        const Ledger::Take take =
            ledger->reserve(p.pool, p.advance, claim, &taken, &skipped, error);
        for (const QString &s : skipped)
            warn(QStringLiteral("skipped %1").arg(s));
        if (take == Ledger::Take::Taken)
            return Taken{taken.value, taken.token};
        if (take == Ledger::Take::Failed)
            *error = ledgerFailed(*error);
        return Taken();
    }
#endif
    Q_UNUSED(info);
    return Taken{allocator_->reserve(stepName(step), error), QString()};
}

#ifdef VELQUIST_HAVE_LEDGER
QString Station::ledgerFailed(const QString &error) {
    if (Ledger::lastFault() == LedgerFault::Unreachable) {
        // No unit starts until the ledger answers again (poll() asks it).
        ledgerDown(error);
        return QStringLiteral("database unreachable: ") + error;
    }
    // It answers, and says no: waiting would not change that.
    const QString why =
        QStringLiteral("the ledger %1 cannot be used: %2").arg(ledger->name(), error);
    halt(why);
    return why;
}
#endif

QString Station::settleValue(StepKind step, const Taken &taken, Settle how, const QString &why,
                             const DeviceOutcome &outcome) {
    QString error;
    const QString kind = stepName(step);
#ifdef VELQUIST_HAVE_LEDGER
    if (ledger) {
        bool ok = true;
        // Read once: the scheduler may find the ledger back meanwhile.
        const bool down = ledgerDown_.load();
        SpoolEntry entry;
        entry.reservation = LedgerReservation{kind, taken.value, taken.token};
        entry.why = why;
        switch (how) {
            case Settle::Written:
                // The value and its record row in one transaction.
                if (outcome.operation == kind && outcome.result == DeviceResult::Written)
                    entry.row.fields = recordFields(outcome);
                entry.action = QStringLiteral("written");
                ok = !down && ledger->written(entry.reservation, entry.row, &error);
                break;
            case Settle::Spoiled:
                entry.action = QStringLiteral("spoiled");
                ok = !down && ledger->spoil(entry.reservation, why, &error);
                break;
            case Settle::Released:
                entry.action = QStringLiteral("released");
                ok = !down && ledger->release(entry.reservation, &error);
                break;
        }
        if (ok)
            return QString();
        // The device has its value: while the ledger is away its fate waits
        // in the spool, synced, and the worker goes on.
        if (down || Ledger::lastFault() == LedgerFault::Unreachable) {
            if (error.isEmpty())
                error = QStringLiteral("database unreachable");
            return spoolOrHalt(entry, error) ? QString() : error;
        }
        halt(QStringLiteral("the ledger %1 cannot be written: %2").arg(ledger->name(), error));
        return error;
    }
#endif
    Q_UNUSED(why);
    Q_UNUSED(outcome);
    const QString &value = taken.value;
    const bool saved = how == Settle::Released ? allocator_->release(kind, value, &error)
                                               : allocator_->consume(kind, value, &error);
    if (saved)
        return QString();
    halt(QStringLiteral("the station state %1 cannot be written: %2").arg(job_.statePath, error));
    return error;
}

#ifdef VELQUIST_HAVE_LEDGER
bool Station::spoolOrHalt(SpoolEntry entry, const QString &ledgerError) {
    ledgerDown(ledgerError);
    QString error;
    if (spool_ && spool_->append(std::move(entry), &error))
        return true;
    halt(QStringLiteral("the ledger %1 cannot be written (%2), nor the spool: %3")
             .arg(ledger->name(), ledgerError, error));
    return false;
}

bool Station::replaySpool(QString *why) {
    if (!spool_ || !spool_->pending())
        return true;
    SpoolReplay report;
    const bool ok = spool_->replay(*ledger, &report, why);
    reportReplay(report);
    if (ok)
        warn(QStringLiteral("%1 entries of the spool %2 went into the ledger")
                 .arg(report.applied)
                 .arg(spool_->path()));
    return ok;
}

void Station::reportReplay(const SpoolReplay &report) {
    for (const QString &line : report.lines())
        warn(line);
}
#endif

void Station::ledgerDown(const QString &why) {
    if (ledgerDown_.exchange(true))
        return;
    warn(QStringLiteral("database unreachable (%1); no new unit starts until it answers").arg(why));
}

void Station::warn(const QString &text) {
    std::lock_guard<std::mutex> guard(eventMutex_);
    if (onWarning)
        onWarning(text);
}

QStringList Station::recordFields(const DeviceOutcome &d) const {
    return record_
               ? record_->fields(d)
               : ProductionRecord(QString(), program, QStringLiteral(VELQUIST_VERSION)).fields(d);
}

void Station::record(const DeviceOutcome &d) {
#ifdef VELQUIST_HAVE_LEDGER
    if (ledger && ProductionRecord::isRecorded(d.operation)) {
        // A written value's row goes in with the value itself (settleValue).
        const StepInfo *step = findStep(d.operation);
        const bool withValue =
            step && job_.takesValue(step->kind) && d.result == DeviceResult::Written;
        QString error;
        const bool down = ledgerDown_.load();
        if (!withValue && (down || !ledger->addRecord(LedgerRecordRow{recordFields(d)}, &error))) {
            if (down || Ledger::lastFault() == LedgerFault::Unreachable) {
                SpoolEntry entry;
                entry.action = QStringLiteral("row");
                entry.row.fields = recordFields(d);
                spoolOrHalt(entry,
                            error.isEmpty() ? QStringLiteral("database unreachable") : error);
            } else {
                halt(QStringLiteral("the ledger %1 cannot be written: %2")
                         .arg(ledger->name(), error));
            }
        }
    }
#endif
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
        // A unit that waited for the ledger is started again while present.
        if (port.done.load() && port.again.load() && !ledgerDown_.load()) {
            it = ports_.erase(it);
            continue;
        }
        // A finished port is free again once its device has gone.
        if (port.done.load() && !present.contains(it.key())) {
            StationEvent gone;
            gone.device = it.key();
            gone.label = labels_.value(it.key());
            gone.state = UnitState::Gone;
            emitEvent(gone);
            it = ports_.erase(it);
        } else {
            ++it;
        }
    }
    if (stopRequested() || paused_.load())
        return finished_.load();
#ifdef VELQUIST_HAVE_LEDGER
    if (ledgerDown_.load()) {
        if (!lastPing_.isValid() || lastPing_.elapsed() >= 1000) {
            lastPing_.start();
            QString why;
            if (ledger->ping(&why) && replaySpool(&why)) {
                ledgerDown_ = false;
                warn(QStringLiteral("database reachable again; units start again"));
            } else if (Ledger::lastFault() == LedgerFault::Lasting) {
                // It answers, and says no: waiting would not change that.
                halt(QStringLiteral("the ledger %1 cannot be used: %2").arg(ledger->name(), why));
            }
        }
        if (ledgerDown_.load())
            return finished_.load();
    }
#endif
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

QMap<QString, qint64> Station::valuesLeft() {
    QMap<QString, qint64> left;
#ifdef VELQUIST_HAVE_LEDGER
    if (!ledger)
        return left;
    QString error;
    const QList<LedgerPoolStatus> status = ledger->status(&error);
    for (auto it = ledgerPools_.cbegin(); it != ledgerPools_.cend(); ++it) {
        const QString kind = stepName(it.key());
        qint64 n = -1;
        for (const LedgerPoolStatus &p : status) {
            if (p.pool != it.value().pool)
                continue;
            n = p.states.value(QStringLiteral("free"));
            if (kind.endsWith(QLatin1String("-mac")) && !p.next.isNull()) {
                // An address counter runs to the end of its lower half.
                if (!p.next.isEmpty())
                    n += 0x1000000 -
                         QString(p.next).remove(QLatin1Char('-')).right(6).toLongLong(nullptr, 16);
            } else if (!p.next.isNull() && !p.next.isEmpty()) {
                n = -1;  // other counters have no end worth showing
            }
        }
        left.insert(kind, n);
    }
#endif
    return left;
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
    // No port is added once the scheduler is gone.
    if (scheduler_.joinable())
        scheduler_.join();
    for (auto &p : ports_) {
        if (p->thread.joinable())
            p->thread.join();
    }
#ifdef VELQUIST_HAVE_LEDGER
    // What waits in the spool goes in now if the ledger answers; otherwise
    // the next station on this ledger replays it.
    QString why;
    if (spool_ && spool_->pending() && !replaySpool(&why))
        warn(QStringLiteral("the ledger %1 does not answer (%2): the spool %3 keeps what it "
                            "could not take, for the next station on this ledger")
                 .arg(ledger->name(), why, spool_->path()));
    if (ledger)
        ledger->setWaitNotice(nullptr);
#endif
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
    unit.device = info.path;
    unit.label = label;
    unit.instanceId = info.instanceId;
    StationEvent event;
    event.device = info.path;
    event.label = label;
    event.state = UnitState::Programming;
    emitEvent(event);

    // The unit's values are taken before its first step: a unit that cannot
    // have all of them (a pool is used up) is not programmed at all.
    QMap<StepKind, Taken> values;
    DeviceOutcome lastRecorded;
    session.outcomes.recorded = [this, &lastRecorded](const DeviceOutcome &d) {
        lastRecorded = d;
        record(d);
    };
    const auto giveBack = [&](StepKind s, Settle how, const QString &why) {
        if (!values.contains(s))
            return QString();
        const Taken v = values.take(s);
        return settleValue(s, v, how, why, lastRecorded);
    };
    QString failure;
    if (!stopRequested()) {
        for (StepKind s : job_.steps) {
            if (!job_.takesValue(s))
                continue;
            QString error;
            const Taken v = takeValue(s, info, &error);
            if (v.value.isEmpty()) {
                failure = QStringLiteral("%1: %2").arg(stepName(s), error);
                break;
            }
            values.insert(s, v);
        }
    }
    if (!failure.isEmpty()) {
        for (StepKind s : values.keys())
            giveBack(s, Settle::Released, QString());
        // The ledger does not answer: the unit waits on its port and starts
        // once it does, as if it had just been plugged in.
        if (ledgerDown_.load()) {
            event.state = UnitState::Waiting;
            event.reason = failure;
            emitEvent(event);
#ifdef VELQUIST_HAVE_LEDGER
            if (ledger)
                ledger->closeThreadConnection();
#endif
            port->again = true;
            port->done = true;
            return;
        }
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
        StepOutcome out = runStep(session, s, values.value(s).value, event);
        if (job_.takesValue(s)) {
            const QList<DeviceOutcome> &d = session.outcomes.devices();
            // Written, or possibly written: gone for good. Certainly not
            // written: the next unit takes it.
            const Settle how = d.isEmpty()                                 ? Settle::Released
                               : d.first().result == DeviceResult::Written ? Settle::Written
                               : d.first().mayHaveLanded                   ? Settle::Spoiled
                                                                           : Settle::Released;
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
        giveBack(s, Settle::Released, QString());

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
    event.state = unitStateOf(unit.verdict);
    event.reason = unit.reason;
    event.percent = -1;
    emitEvent(event);
#ifdef VELQUIST_HAVE_LEDGER
    if (ledger)
        ledger->closeThreadConnection();
#endif
    port->done = true;
}

}  // namespace velquist
