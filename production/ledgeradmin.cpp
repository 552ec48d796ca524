// The administrator's calls on the ledger: a consistent copy while stations
// work, a check of what must always hold, and, after a restore, the values the
// production records show written marked so again.
#include "production/ledger.h"
#include "production/ledgersql.h"
#include "production/runowner.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlQuery>

namespace velquist {

using namespace ledgersql;

namespace {

// Kinds whose values are unique by nature: one the ledger does not hold is
// added when a record shows it written. A name may be the same on every unit
// (a fixed name), so only a name the ledger holds is mended.
bool uniqueByNature(const QString &kind) {
    return kind == QLatin1String("sn") || kind == QLatin1String("mac");
}

// Adds a record file's row (its ten fields) unless the ledger has it: the
// same time, interface, operation and value; the station is the host the
// row names. Whether it was added in *added.
bool addRowUnlessIn(QSqlQuery &q, const QStringList &f, bool *added, QString *e) {
    *added = false;
    if (!run(q,
             QStringLiteral("SELECT count(*) FROM ledger_record WHERE time = ? AND "
                            "interface = ? AND operation = ? AND value = ?"),
             {f.value(0), f.value(4), f.value(6), f.value(7)}, e))
        return false;
    const bool in = q.next() && q.value(0).toInt() > 0;
    q.finish();
    if (in)
        return true;
    if (!insertRecordRow(q, f, f.value(1), QString(), e))
        return false;
    *added = true;
    return true;
}

}  // namespace

bool Ledger::backup(const QString &path, QString *error) {
    if (postgres_) {
        *error = QStringLiteral(
            "a PostgreSQL ledger is copied with pg_dump (see the "
            "administration guide)");
        return false;
    }
    if (QFileInfo::exists(path)) {
        *error = QStringLiteral("%1 exists already; a backup never replaces a file").arg(path);
        return false;
    }
    // Written beside the target under another name and renamed when whole:
    // a copy cut short is never taken for a backup.
    const QString partial = path + QStringLiteral(".partial");
    QFile::remove(partial);
    const bool ok = attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        // One read transaction: the copy is the ledger at one moment, WAL
        // included, while stations go on writing.
        return run(q, QStringLiteral("VACUUM INTO ?"), {QDir::toNativeSeparators(partial)}, e)
                   ? Step::Done
                   : Step::Retry;
    });
    if (!ok) {
        QFile::remove(partial);
        return false;
    }
    if (!QFile::rename(partial, path)) {
        *error = QStringLiteral("cannot put the copy in place as %1").arg(path);
        QFile::remove(partial);
        return false;
    }
    return true;
}

bool Ledger::check(QStringList *problems, QString *error) {
    problems->clear();
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        problems->clear();
        QSqlQuery q(db);
        if (!postgres_) {
            if (!run(q, QStringLiteral("PRAGMA integrity_check"), {}, e))
                return Step::Retry;
            while (q.next()) {
                const QString line = q.value(0).toString();
                if (line != QLatin1String("ok"))
                    *problems << QStringLiteral("integrity: %1").arg(line);
            }
            q.finish();
        }
        // Each rule: the rows that break it, three columns for its message.
        // A record row of a value: by the value's own kind or as its BT/BLE
        // operation (an address is "mac"), in either case of its letters.
        const QString rowOfValue = QStringLiteral(
            "r.operation IN (v.kind, 'bt-' || v.kind, 'ble-' || v.kind) AND upper(r.value) = "
            "upper(v.value) AND r.outcome = 'written'");
        const QList<QPair<QString, QString>> rules{
            // Every written value has its record row: by its token, or (values
            // written before tokens, or mended by reconcile) by its own row.
            {QStringLiteral("SELECT v.kind, v.value, v.pool FROM ledger_values v WHERE v.state = "
                            "'written' AND NOT EXISTS (SELECT 1 FROM ledger_record r WHERE "
                            "(v.token IS NOT NULL AND r.token = v.token) OR (%1)) ORDER BY "
                            "v.kind, v.value")
                 .arg(rowOfValue),
             QStringLiteral("%1 %2 (pool %3) is written but has no record row")},
            // A record row that says written for a value the ledger holds otherwise.
            {QStringLiteral("SELECT v.kind, v.value, v.state FROM ledger_values v WHERE v.state "
                            "<> 'written' AND EXISTS (SELECT 1 FROM ledger_record r WHERE %1) "
                            "ORDER BY v.kind, v.value")
                 .arg(rowOfValue),
             QStringLiteral("%1 %2 is %3 but a record row shows it written")},
            // Each counter ahead of every value it issued (values of one length
            // compare as text: upper-case hexadecimal and decimal digits alike).
            {QStringLiteral("SELECT c.pool, c.next_value, max(v.value) FROM ledger_counters c "
                            "JOIN ledger_values v ON v.pool = c.pool AND length(v.value) = "
                            "length(c.next_value) GROUP BY c.pool, c.next_value HAVING "
                            "max(v.value) >= c.next_value ORDER BY c.pool"),
             QStringLiteral("the counter of pool %1 would give %2, but it issued %3")},
        };
        for (const auto &rule : rules) {
            if (!run(q, rule.first, {}, e))
                return Step::Retry;
            while (q.next())
                *problems << rule.second.arg(q.value(0).toString(), q.value(1).toString(),
                                             q.value(2).toString());
            q.finish();
        }
        return Step::Done;
    });
}

bool Ledger::reconcile(const QList<QStringList> &rows, const QString &source,
                       LedgerReconcile *report, QString *error) {
    const QString why = QStringLiteral("reconciled: %1 shows it written").arg(source);
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        *report = LedgerReconcile();
        Transaction tx(db, postgres_);
        if (!tx.begin(e))
            return Step::Retry;
        QSqlQuery q(db);
        const QString now = nowText();
        for (const QStringList &f : rows) {
            // time, host, program, version, interface, instance_id, operation,
            // value, verification, outcome
            if (f.size() != 10 || f.at(9) != QLatin1String("written") || !isValueOperation(f.at(6)))
                continue;
            // The ledger's spelling: an address is one "mac" whether it went
            // out as BT or BLE; a serial's hexadecimal letters upper-case.
            const QString kind = ledgerKind(f.at(6)), value = ledgerValue(kind, f.at(7));
            if (value.isEmpty())
                continue;
            ++report->rows;
            if (!run(q,
                     QStringLiteral("SELECT state FROM ledger_values WHERE kind = ? AND value = ?"),
                     {kind, value}, e))
                return Step::Retry;
            const QString state = q.next() ? q.value(0).toString() : QString();
            q.finish();
            if (state.isEmpty() && uniqueByNature(kind)) {
                if (!run(q,
                         QStringLiteral("INSERT INTO ledger_values (kind, value, pool, state, "
                                        "station, device, instance_id, settled_at, why) VALUES "
                                        "(?, ?, ?, 'written', ?, ?, ?, ?, ?)"),
                         {kind, value, kind + QStringLiteral(":by-hand"), f.at(1), f.at(4), f.at(5),
                          now, why},
                         e))
                    return Step::Retry;
                ++report->added;
            } else if (!state.isEmpty() && state != QLatin1String("written")) {
                if (!run(q,
                         QStringLiteral("UPDATE ledger_values SET state = 'written', settled_at = "
                                        "?, why = ? WHERE kind = ? AND value = ?"),
                         {now, QStringLiteral("%1 (was %2)").arg(why, state), kind, value}, e))
                    return Step::Retry;
                report->mended << QStringLiteral("%1 %2 (was %3)").arg(kind, value, state);
            } else if (!state.isEmpty()) {
                ++report->known;
            }
            // The row itself, unless the ledger has it.
            bool added = false;
            if (!addRowUnlessIn(q, f, &added, e))
                return Step::Retry;
            if (!added)
                continue;
            ++report->rowsAdded;
        }
        return tx.commit(e) ? Step::Done : Step::Retry;
    });
}

bool Ledger::leftovers(QList<LedgerLeftover> *out, QString *error) {
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        out->clear();
        QSqlQuery q(db);
        if (!run(q,
                 QStringLiteral("SELECT kind, value, pool, coalesce(station, ''), coalesce(owner, "
                                "''), coalesce(device, ''), coalesce(reserved_at, '') FROM "
                                "ledger_values WHERE state = 'reserved' ORDER BY reserved_at, "
                                "kind, value"),
                 {}, e))
            return Step::Retry;
        while (q.next()) {
            LedgerLeftover l{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                             q.value(3).toString(), q.value(4).toString(), q.value(5).toString(),
                             q.value(6).toString()};
            const OwnerState state = ownerState(l.owner);
            if (state == OwnerState::Alive)
                continue;
            l.gone = state == OwnerState::Gone;
            *out << l;
        }
        return Step::Done;
    });
}

bool Ledger::settleLeftover(const LedgerLeftover &l, bool written, const QString &why,
                            const QStringList &row, QString *settledAs, QString *error) {
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        Transaction tx(db, postgres_);
        if (!tx.begin(e))
            return Step::Retry;
        QSqlQuery q(db);
        // Written when a record shows it, even if a station that did not read
        // that record spoiled it first; spoiled only while still reserved.
        if (!run(q,
                 QStringLiteral("SELECT state FROM ledger_values WHERE kind = ? AND value = ? AND "
                                "owner = ?") +
                     (postgres_ ? QStringLiteral(" FOR UPDATE") : QString()),
                 {l.kind, l.value, l.owner}, e))
            return Step::Retry;
        const QString before = q.next() ? q.value(0).toString() : QString();
        q.finish();
        const bool settle =
            before == QLatin1String("reserved") || (written && before == QLatin1String("spoiled"));
        *settledAs = before;
        if (settle) {
            if (!run(q,
                     QStringLiteral("UPDATE ledger_values SET state = ?, settled_at = ?, why = ? "
                                    "WHERE kind = ? AND value = ? AND owner = ? AND state = ?"),
                     {written ? QStringLiteral("written") : QStringLiteral("spoiled"), nowText(),
                      before == QLatin1String("reserved")
                          ? why
                          : QStringLiteral("%1 (was %2)").arg(why, before),
                      l.kind, l.value, l.owner, before},
                     e))
                return Step::Retry;
            if (q.numRowsAffected() != 1) {
                *e = QStringLiteral("%1 %2 changed while it was settled").arg(l.kind, l.value);
                return Step::Final;
            }
            *settledAs = written ? QStringLiteral("written") : QStringLiteral("spoiled");
        }
        bool added = false;
        if (*settledAs == QLatin1String("written") && !row.isEmpty() &&
            !addRowUnlessIn(q, row, &added, e))
            return Step::Retry;
        return tx.commit(e) ? Step::Done : Step::Retry;
    });
}

QString Ledger::newestRecordTime(QString *error) {
    QString newest;
    attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        if (!run(q, QStringLiteral("SELECT max(utc) FROM ledger_record"), {}, e))
            return Step::Retry;
        newest = q.next() ? q.value(0).toString() : QString();
        return Step::Done;
    });
    return newest;
}

}  // namespace velquist
