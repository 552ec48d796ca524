// The ledger as a station's values: pools of addresses, names and serials
// shared by every station, each value reserved before its frame goes out and
// settled by its reservation's token from its unit's outcome. While the
// ledger does not answer, no unit starts, and what the units in flight could
// not put in waits in a synced spool until it does.
#include "production/job.h"
#include "production/ledger.h"
#include "production/ledgerspool.h"
#include "production/record.h"
#include "production/stationvalues.h"
#include "protocol/parameters.h"
#include "settings/safefile.h"
#include "sn/snfile.h"
#include "sn/snwrite.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QTextStream>
#include <atomic>
#include <limits>

namespace velquist {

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

// How many values a state file's counter may have handed out for its take-over
// to walk them: more than any line makes from one job, fewer than would make a
// start wait long.
constexpr int kMaxTakeOver = 1000000;

class LedgerValues : public StationValues {
public:
    LedgerValues(std::shared_ptr<Ledger> ledger, const StationJob &job, Hooks hooks)
        : ledger_(std::move(ledger)), job_(job), hooks_(std::move(hooks)) {}
    ~LedgerValues() override { ledger_->setWaitNotice(nullptr); }

    bool open(QStringList *skipped, QString *error) override {
        // First what killed runs left in their spools (their values are written
        // after all), then their reservations are spoiled.
        spool_ = std::make_unique<LedgerSpool>(LedgerSpool::defaultFolder(), ledger_->name());
        ledger_->setWaitNotice(hooks_.warn);
        SpoolReplay report;
        const bool replayed = spool_->replayLeftovers(*ledger_, &report, error);
        report_(report);
        if (!replayed)
            return false;
        if (report.applied > 0)
            hooks_.warn(QStringLiteral("%1 entries a run left in its spool went into the ledger")
                            .arg(report.applied));
        if (!settleFromRecord(error))
            return false;
        QStringList spoiled;
        if (!ledger_->spoilLeftovers(&spoiled, error))
            return false;
        for (const QString &s : spoiled)
            *skipped << s;
        // A job that ran on the state file before goes on where it stopped,
        // whichever copy of it starts first on the ledger.
        QString untrusted;
        const QMap<QString, StateFileStep> state = readStateFile(job_.statePath, &untrusted);
        if (!untrusted.isEmpty()) {
            *error =
                QStringLiteral("the state file %1 is not used: %2").arg(job_.statePath, untrusted);
            return false;
        }
        for (StepKind s : job_.steps) {
            if (!job_.takesValue(s))
                continue;
            const QString kind = stepName(s);
            Pool &p = pools_[s];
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
                    const int max =
                        nameMaxLength(s == StepKind::BtName ? NameKind::Bt : NameKind::Ble);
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
                if (!ledger_->addCounter(p.pool, kind, start, error) ||
                    !takeOver(s, p, start, state.value(kind), error))
                    return false;
            } else if (!job_.snList.isEmpty()) {
                QByteArray bytes;
                QString why;
                if (readRegularFile(job_.snList, kSnFileMaxBytes, &bytes, &why, FileTrust::Own) !=
                    FileStatus::Ok) {
                    *error = QStringLiteral("cannot read the SN list %1: %2").arg(job_.snList, why);
                    return false;
                }
                QStringList lines;
                QTextStream stream(bytes);
                stream.setCodec("UTF-8");
                while (!stream.atEnd())
                    lines << stream.readLine();
                QStringList repeats;
                int added = 0;
                if (!ledger_->importList(p.pool, kind, lines, &repeats, &added, error))
                    return false;
                for (const QString &r : repeats)
                    hooks_.warn(QStringLiteral("the SN list %1: %2; not used").arg(job_.snList, r));
            }
        }
        // A pool with nothing left would fail every unit: the job is refused
        // before the first one.
        const QList<LedgerPoolStatus> status = ledger_->status(error);
        if (!error->isEmpty())
            return false;
        for (auto it = pools_.cbegin(); it != pools_.cend(); ++it) {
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

    QString stateOf(StepKind step, const QString &value) override {
        if (away())
            return QString();
        QString error;
        const QString kind = ledgerKind(stepName(step));
        return ledger_->valueState(kind, ledgerValue(kind, value), &error);
    }

    Taken take(StepKind step, const HidInterfaceInfo &info, QString *error) override {
        const Pool p = qAsConst(pools_).value(step);
        LedgerClaim claim = ledgerClaimHere();
        claim.device = info.path;
        claim.instanceId = info.instanceId;
        LedgerReservation taken;
        QStringList skipped;
        const Ledger::Take take =
            ledger_->reserve(p.pool, p.advance, claim, &taken, &skipped, error);
        for (const QString &s : skipped)
            hooks_.warn(QStringLiteral("skipped %1").arg(s));
        if (take == Ledger::Take::Taken)
            return Taken{taken.value, taken.token};
        if (take == Ledger::Take::Failed)
            *error = failed(*error);
        Taken none;
        none.usedUp = take == Ledger::Take::Empty;
        return none;
    }

    QString settle(StepKind step, const Taken &taken, Fate fate, const QString &why,
                   const QStringList &row) override {
        QString error;
        bool ok = true;
        // Read once: the scheduler may find the ledger back meanwhile.
        const bool down = down_.load();
        SpoolEntry entry;
        entry.reservation = LedgerReservation{stepName(step), taken.value, taken.token};
        entry.why = why;
        switch (fate) {
            case Fate::Written:
                // The value and its record row in one transaction.
                entry.row.fields = row;
                entry.action = QStringLiteral("written");
                ok = !down && ledger_->written(entry.reservation, entry.row, &error);
                break;
            case Fate::Spoiled:
                entry.action = QStringLiteral("spoiled");
                ok = !down && ledger_->spoil(entry.reservation, why, &error);
                break;
            case Fate::Released:
                entry.action = QStringLiteral("released");
                ok = !down && ledger_->release(entry.reservation, &error);
                break;
        }
        if (ok)
            return QString();
        return keepOrHalt(std::move(entry), down, error);
    }

    void addRow(const QStringList &row) override {
        QString error;
        const bool down = down_.load();
        if (!down && ledger_->addRecord(LedgerRecordRow{row}, &error))
            return;
        SpoolEntry entry;
        entry.action = QStringLiteral("row");
        entry.row.fields = row;
        keepOrHalt(std::move(entry), down, error);
    }

    // While the ledger is away, or when the row cannot go in, the station
    // says so and goes on: the unit's values and record rows are kept as
    // ever; only its summary row is missing.
    void addUnit(const LedgerUnit &unit) override {
        QString error;
        if (down_.load())
            error = QStringLiteral("the ledger does not answer");
        else if (ledger_->addUnit(unit, &error))
            return;
        hooks_.warn(QStringLiteral("the unit %1 on %2 has no row in the ledger: %3")
                        .arg(unit.unit, unit.port, error));
    }

    // Said once when the row cannot go in; the station goes on either way.
    void announce(const LedgerStation &station) override {
        if (down_.load())
            return;
        QString error;
        if (ledger_->announceStation(station, &error)) {
            announceFailed_ = false;
            return;
        }
        if (!announceFailed_.exchange(true))
            hooks_.warn(
                QStringLiteral("the ledger does not take this station's row: %1").arg(error));
    }

    // A ledger that does not answer cannot tell: the code is taken, and the
    // ledger's own index keeps it to one unit that passed.
    QString codeOwner(const QString &code) override {
        if (down_.load())
            return QString();
        QString error;
        const QString owner = ledger_->unitWithCode(code, &error);
        if (!error.isEmpty())
            hooks_.warn(QStringLiteral("the ledger could not say whether %1 was scanned before: %2")
                            .arg(code, error));
        return owner;
    }

    bool away() const override { return down_.load(); }

    bool recover() override {
        if (!down_.load())
            return true;
        if (lastPing_.isValid() && lastPing_.elapsed() < 1000)
            return false;
        lastPing_.start();
        QString why;
        if (ledger_->ping(&why) && replaySpool(&why)) {
            down_ = false;
            hooks_.warn(QStringLiteral("database reachable again; units start again"));
            return true;
        }
        if (Ledger::lastFault() == LedgerFault::Lasting) {
            // It answers, and says no: waiting would not change that.
            hooks_.halt(
                QStringLiteral("the ledger %1 cannot be used: %2").arg(ledger_->name(), why));
        }
        return false;
    }

    QMap<QString, qint64> left() override {
        QMap<QString, qint64> left;
        QString error;
        const QList<LedgerPoolStatus> status = ledger_->status(&error);
        for (auto it = pools_.cbegin(); it != pools_.cend(); ++it) {
            const QString kind = stepName(it.key());
            qint64 n = -1;
            for (const LedgerPoolStatus &p : status) {
                if (p.pool != it.value().pool)
                    continue;
                n = p.states.value(QStringLiteral("free"));
                if (kind.endsWith(QLatin1String("-mac")) && !p.next.isNull()) {
                    // An address counter runs to the end of its lower half.
                    if (!p.next.isEmpty())
                        n += 0x1000000 - QString(p.next)
                                             .remove(QLatin1Char('-'))
                                             .right(6)
                                             .toLongLong(nullptr, 16);
                } else if (!p.next.isNull() && !p.next.isEmpty()) {
                    n = -1;  // other counters have no end worth showing
                }
            }
            left.insert(kind, n);
        }
        return left;
    }

    void close() override {
        // What waits in the spool goes in now if the ledger answers; otherwise
        // the next station on this ledger replays it.
        QString why;
        if (spool_ && spool_->pending() && !replaySpool(&why))
            hooks_.warn(
                QStringLiteral("the ledger %1 does not answer (%2): the spool %3 keeps what it "
                               "could not take, for the next station on this ledger")
                    .arg(ledger_->name(), why, spool_->path()));
        ledger_->setWaitNotice(nullptr);
    }

private:
    // The record this job appends to, against the ledger, before any leftover
    // is spoiled: a value it shows written whose run ended before it could
    // settle it (killed between the record's line and the ledger's row) is
    // written, with that row, however many rows other stations added since.
    // Any other value the record shows written since the ledger's newest
    // row, which the ledger does not hold as written or in flight, means the
    // ledger is older than the record (restored from a copy): it would hand
    // that value out again, so the station refuses it.
    bool settleFromRecord(QString *error) {
        if (job_.recordPath.isEmpty())
            return true;
        error->clear();
        const QString newestText = ledger_->newestRecordTime(error);
        if (!error->isEmpty())
            return false;
        const QDateTime newest = QDateTime::fromString(newestText, Qt::ISODateWithMs);
        QList<LedgerLeftover> leftovers;
        if (!ledger_->leftovers(&leftovers, error))
            return false;
        QHash<QString, LedgerLeftover> gone;
        QDateTime since = newest;
        for (const LedgerLeftover &l : leftovers) {
            if (!l.gone)
                continue;
            gone.insert(l.kind + QLatin1Char(' ') + l.value, l);
            const QDateTime reserved = QDateTime::fromString(l.reservedAt, Qt::ISODateWithMs);
            if (!reserved.isValid() || (since.isValid() && reserved < since))
                since = reserved;
        }
        const QList<QStringList> rows = ProductionRecord::rowsAfter(
            job_.recordPath, QStringLiteral("ledger=") + ledger_->id(), since);
        for (const QStringList &f : rows) {
            if (f.at(9) != QLatin1String("written") || !isValueOperation(f.at(6)))
                continue;
            const QString kind = ledgerKind(f.at(6)), value = ledgerValue(kind, f.at(7));
            const auto left = gone.constFind(kind + QLatin1Char(' ') + value);
            if (left != gone.cend()) {
                QString now;
                if (!ledger_->settleLeftover(*left, true,
                                             QStringLiteral("its run ended after the record %1 "
                                                            "showed it written")
                                                 .arg(job_.recordPath),
                                             f, &now, error))
                    return false;
                if (now == QLatin1String("written"))
                    hooks_.warn(QStringLiteral("%1 %2 is written: the record shows it, its run "
                                               "ended before it could say so")
                                    .arg(f.at(6), f.at(7)));
                gone.erase(left);
                continue;
            }
            const QDateTime at = QDateTime::fromString(f.at(0), Qt::ISODateWithMs);
            if (newest.isValid() && at <= newest)
                continue;
            const QString state = ledger_->valueState(kind, value, error);
            if (!error->isEmpty())
                return false;
            // Written, or reserved by a run at work (its row follows).
            if (state == QLatin1String("written") || state == QLatin1String("reserved"))
                continue;
            // Spoiled as a leftover by a station that started before this one
            // could read its record: it is on a device, so it is written.
            if (state == QLatin1String("spoiled")) {
                LedgerReconcile mended;
                if (!ledger_->reconcile({f}, job_.recordPath, &mended, error))
                    return false;
                hooks_.warn(QStringLiteral("%1 %2 is written: the record shows it, its run "
                                           "ended before it could say so")
                                .arg(f.at(6), f.at(7)));
                continue;
            }
            *error = QStringLiteral(
                         "the ledger %1 is older than the production record %2 (its newest row "
                         "is from %3, the record shows %4 %5 written at %6, which the ledger "
                         "holds %7): it was restored from a copy; run velquist-cli db reconcile "
                         "%2 on it first")
                         .arg(ledger_->name(), job_.recordPath,
                              newestText.isEmpty() ? QStringLiteral("nothing") : newestText,
                              f.at(6), f.at(7), f.at(0),
                              state.isEmpty() ? QStringLiteral("not at all")
                                              : QStringLiteral("as ") + state);
            return false;
        }
        return true;
    }

    std::atomic<bool> announceFailed_{false};

    struct Pool {
        QString pool;
        std::function<QString(const QString &)> advance;
    };

    // The values a state file shows handed out by this counter (from the
    // job's start up to its next value, less those it gave back, and those a
    // killed run held) are marked in the ledger, and the counter goes on from
    // the state's next value. The job checks have passed that value.
    bool takeOver(StepKind s, const Pool &p, const QString &start, const StateFileStep &state,
                  QString *error) {
        if (state.next.isEmpty() && state.reserved.isEmpty())
            return true;
        const bool mac = s == StepKind::BtMac || s == StepKind::BleMac;
        const auto form = [mac](const QString &v) { return mac ? normalisedMacAddress(v) : v; };
        const QString next = form(state.next);
        QStringList issued;
        for (const QString &v : state.reserved)
            issued << form(v);
        QSet<QString> released;
        for (const QString &v : state.released)
            released.insert(ledgerValue(stepName(s), form(v)));
        QString v = start;
        int walked = 0;
        while (!next.isEmpty() && ledgerValue(stepName(s), v) != ledgerValue(stepName(s), next)) {
            if (v.isEmpty() || ++walked > kMaxTakeOver) {
                *error = QStringLiteral(
                             "the state file %1 shows %2 as the next %3, which the job's counter "
                             "does not reach from %4; give the job the start that file was "
                             "counted from, or move the file away if its values never went out")
                             .arg(job_.statePath, next, stepName(s), start);
                return false;
            }
            if (!released.contains(ledgerValue(stepName(s), v)))
                issued << v;
            v = p.advance(v);
        }
        return ledger_->takeOverIssued(
            p.pool, stepName(s), issued, next,
            QStringLiteral("handed out by the state file %1 before the ledger").arg(job_.statePath),
            error);
    }

    // A failed reservation: waited out when the ledger is away, the station
    // halted when it answers and says no.
    QString failed(const QString &error) {
        if (Ledger::lastFault() == LedgerFault::Unreachable) {
            // No unit starts until the ledger answers again (recover() asks it).
            goneAway(error);
            return QStringLiteral("database unreachable: ") + error;
        }
        // It answers, and says no: waiting would not change that.
        const QString why =
            QStringLiteral("the ledger %1 cannot be used: %2").arg(ledger_->name(), error);
        hooks_.halt(why);
        return why;
    }

    void goneAway(const QString &why) {
        if (down_.exchange(true))
            return;
        hooks_.warn(QStringLiteral("database unreachable (%1); no new unit starts until it answers")
                        .arg(why));
    }

    // What the ledger did not take: while it is away (`down`, or the call
    // found it so) the entry waits in the spool, synced, and the worker goes
    // on; a ledger that answers and says no halts the station. Empty, or
    // what went wrong.
    QString keepOrHalt(SpoolEntry entry, bool down, QString error) {
        if (down || Ledger::lastFault() == LedgerFault::Unreachable) {
            if (error.isEmpty())
                error = QStringLiteral("database unreachable");
            return spoolOrHalt(std::move(entry), error) ? QString() : error;
        }
        hooks_.halt(
            QStringLiteral("the ledger %1 cannot be written: %2").arg(ledger_->name(), error));
        return error;
    }

    // Puts `entry` into the spool (the ledger is away); halts when not even that works.
    bool spoolOrHalt(SpoolEntry entry, const QString &ledgerError) {
        goneAway(ledgerError);
        QString error;
        if (spool_ && spool_->append(std::move(entry), &error))
            return true;
        hooks_.halt(QStringLiteral("the ledger %1 cannot be written (%2), nor the spool: %3")
                        .arg(ledger_->name(), ledgerError, error));
        return false;
    }

    // The spool into the ledger once it answers; false while it does not.
    bool replaySpool(QString *why) {
        if (!spool_ || !spool_->pending())
            return true;
        SpoolReplay report;
        const bool ok = spool_->replay(*ledger_, &report, why);
        report_(report);
        if (ok)
            hooks_.warn(QStringLiteral("%1 entries of the spool %2 went into the ledger")
                            .arg(report.applied)
                            .arg(spool_->path()));
        return ok;
    }

    void report_(const SpoolReplay &report) {
        for (const QString &line : report.lines())
            hooks_.warn(line);
    }

    std::shared_ptr<Ledger> ledger_;
    const StationJob job_;
    Hooks hooks_;
    std::unique_ptr<LedgerSpool> spool_;
    QMap<StepKind, Pool> pools_;
    std::atomic<bool> down_{false};
    QElapsedTimer lastPing_;
};

}  // namespace

std::unique_ptr<StationValues> makeLedgerValues(std::shared_ptr<Ledger> ledger,
                                                const StationJob &job, StationValues::Hooks hooks) {
    return std::make_unique<LedgerValues>(std::move(ledger), job, std::move(hooks));
}

}  // namespace velquist
