// The units a station handled: one row each, written when the station is done
// with the unit, read back for the shift's counters and for db export-units.
#include "production/ledger.h"
#include "production/ledgersql.h"
#include "production/runowner.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QVariant>

namespace velquist {

using namespace ledgersql;

namespace {

// Bounds are compared with stored times as text, so they need the form nowText() writes: UTC, ISO,
// milliseconds. A local 10:00 at UTC+2 becomes a text ending in T08:00:00.000Z; in this
// fixed-width form, text order is time order.
QString utcText(const QDateTime &t) {
    return t.toUTC().toString(Qt::ISODateWithMs);
}

}  // namespace

bool Ledger::addUnit(const LedgerUnit &u, QString *error) {
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        // A unit's row goes in once: offered again (a retry after a lost
        // answer), the row that is there stays.
        if (!run(q,
                 QStringLiteral("INSERT INTO ledger_units (unit, port, place, station, program, "
                                "job, job_hash, account, operator_name, code, unit_values, "
                                "verdict, reason, started, ended) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                                "?, ?, ?, ?, ?, ?, ?) ON CONFLICT (unit) DO NOTHING"),
                 {u.unit, u.port, u.place, u.station, u.program, u.job, u.jobHash, u.account,
                  u.operatorName, u.code.isEmpty() ? QVariant(QVariant::String) : QVariant(u.code),
                  u.values, u.verdict, u.reason, u.started, u.ended},
                 e))
            return Step::Retry;
        return Step::Done;
    });
}

// An empty answer means either that no passed unit carries the code or that the read failed; only
// *error can tell the two apart. Units with another verdict do not count, so a code seen only on a
// failed unit is not reported.
QString Ledger::unitWithCode(const QString &code, QString *error) {
    QString owner;
    attempt(error, [&](QSqlDatabase &db, QString *e) {
        owner.clear();
        QSqlQuery q(db);
        if (!run(q,
                 QStringLiteral("SELECT unit, port, station, ended FROM ledger_units WHERE code = "
                                "? AND verdict = 'passed'"),
                 {code}, e))
            return Step::Retry;
        if (q.next())
            owner = QStringLiteral("unit %1: %2 on %3, passed at %4")
                        .arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                             q.value(3).toString());
        return Step::Done;
    });
    return owner;
}

// Counts written values per pool from since (included) to until (excluded), so a value settled
// exactly on a shift boundary falls in the later shift only. An invalid time or an empty station
// leaves that condition out. A pool without a match has no entry in the map.
QMap<QString, int> Ledger::valuesUsed(const QDateTime &since, const QDateTime &until,
                                      const QString &station, QString *error) {
    QMap<QString, int> used;
    attempt(error, [&](QSqlDatabase &db, QString *e) {
        // The lambda may run again after Step::Retry, so it starts from an empty result each time.
        used.clear();
        QString sql =
            QStringLiteral("SELECT pool, count(*) FROM ledger_values WHERE state = 'written'");
        QVariantList binds;
        // Each condition adds its placeholder and its bind together; they are matched by order
        // alone.
        if (since.isValid()) {
            sql += QStringLiteral(" AND settled_at >= ?");
            binds << utcText(since);
        }
        if (until.isValid()) {
            sql += QStringLiteral(" AND settled_at < ?");
            binds << utcText(until);
        }
        if (!station.isEmpty()) {
            sql += QStringLiteral(" AND station = ?");
            binds << station;
        }
        sql += QStringLiteral(" GROUP BY pool");
        QSqlQuery q(db);
        if (!run(q, sql, binds, e))
            return Step::Retry;
        while (q.next())
            used.insert(q.value(0).toString(), q.value(1).toInt());
        return Step::Done;
    });
    return used;
}

// The first call for an id inserts the row, later ones refresh it. On conflict host, program,
// owner, job, job_hash and started keep their first values, so stations() goes on judging the
// owner stored at the first announcement.
bool Ledger::announceStation(const LedgerStation &s, QString *error) {
    return attempt(error, [&](QSqlDatabase &db, QString *e) {
        QSqlQuery q(db);
        if (!run(q,
                 QStringLiteral(
                     "INSERT INTO ledger_stations (station_id, host, program, owner, job, "
                     "job_hash, state, reason, started, seen, last_unit, units, passed, failed) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (station_id) "
                     "DO UPDATE SET state = excluded.state, reason = excluded.reason, seen = "
                     "excluded.seen, last_unit = excluded.last_unit, units = excluded.units, "
                     "passed = excluded.passed, failed = excluded.failed"),
                 {s.id, s.host, s.program, s.owner, s.job, s.jobHash, s.state, s.reason, s.started,
                  s.seen, s.lastUnit, s.units, s.passed, s.failed},
                 e))
            return Step::Retry;
        return Step::Done;
    });
}

// Lists the stations, latest seen first. *gone, which must not be null, gets the ids whose owner
// is found gone at the moment of reading; nothing about that is stored.
QList<LedgerStation> Ledger::stations(QSet<QString> *gone, QString *error) {
    QList<LedgerStation> out;
    attempt(error, [&](QSqlDatabase &db, QString *e) {
        out.clear();
        gone->clear();
        QSqlQuery q(db);
        if (!run(q,
                 QStringLiteral("SELECT station_id, host, program, owner, job, job_hash, state, "
                                "coalesce(reason, ''), started, seen, coalesce(last_unit, ''), "
                                "units, passed, failed FROM ledger_stations ORDER BY seen DESC"),
                 {}, e))
            return Step::Retry;
        while (q.next()) {
            LedgerStation s;
            // Slot i receives column i, so this order must follow the SELECT: columns 0 to 10 are
            // texts, 11 to 13 the counts read below.
            QString *text[] = {&s.id,    &s.host,   &s.program, &s.owner, &s.job,     &s.jobHash,
                               &s.state, &s.reason, &s.started, &s.seen,  &s.lastUnit};
            for (int i = 0; i < 11; ++i)
                *text[i] = q.value(i).toString();
            s.units = q.value(11).toInt();
            s.passed = q.value(12).toInt();
            s.failed = q.value(13).toInt();
            // A station that announced its stop is expected to have no running owner, so it is not
            // reported as gone.
            if (s.state != QLatin1String("stopped") && ownerState(s.owner) == OwnerState::Gone)
                gone->insert(s.id);
            out << s;
        }
        return Step::Done;
    });
    return out;
}

// `where` becomes part of the statement as it stands: pass fixed SQL there and every value through
// binds, one per placeholder. The condition may use the alias u, as unitsWithoutLabel() does in
// its subquery. Equal end times are ordered by unit, which keeps the listing stable.
QList<LedgerUnit> Ledger::selectUnits(const QString &where, const QVariantList &binds,
                                      QString *error) {
    QList<LedgerUnit> out;
    attempt(error, [&](QSqlDatabase &db, QString *e) {
        out.clear();
        const QString sql =
            QStringLiteral(
                "SELECT unit, port, place, station, program, job, job_hash, account, "
                "coalesce(operator_name, ''), coalesce(code, ''), unit_values, "
                "verdict, reason, started, ended FROM ledger_units u WHERE ") +
            where + QStringLiteral(" ORDER BY ended, unit");
        QSqlQuery q(db);
        if (!run(q, sql, binds, e))
            return Step::Retry;
        while (q.next()) {
            LedgerUnit u;
            // Same order as the fifteen selected columns; a column added to one must be added to
            // the other.
            QString *fields[] = {&u.unit,   &u.port,    &u.place,   &u.station,      &u.program,
                                 &u.job,    &u.jobHash, &u.account, &u.operatorName, &u.code,
                                 &u.values, &u.verdict, &u.reason,  &u.started,      &u.ended};
            for (int i = 0; i < 15; ++i)
                *fields[i] = q.value(i).toString();
            out << u;
        }
        return Step::Done;
    });
    return out;
}

QList<LedgerUnit> Ledger::units(const QDateTime &since, const QDateTime &until, QString *error) {
    // An always true start lets either bound be appended with AND: with only until valid, the
    // condition reads "1 = 1 AND ended < ?".
    QString where = QStringLiteral("1 = 1");
    QVariantList binds;
    if (since.isValid()) {
        where += QStringLiteral(" AND ended >= ?");
        binds << utcText(since);
    }
    if (until.isValid()) {
        where += QStringLiteral(" AND ended < ?");
        binds << utcText(until);
    }
    return selectUnits(where, binds, error);
}

// Runs one query per key, so the result follows the order of keys, not the end times. An unknown
// key adds nothing, and a key given twice adds its unit twice.
QList<LedgerUnit> Ledger::unitsByKey(const QStringList &keys, QString *error) {
    QList<LedgerUnit> out;
    for (const QString &key : keys) {
        const QList<LedgerUnit> one = selectUnits(QStringLiteral("unit = ?"), {key}, error);
        // An unknown key and a failed read both give an empty list, so the error text decides; on
        // failure the units found so far are dropped.
        if (!error->isEmpty())
            return {};
        out << one;
    }
    return out;
}

QList<LedgerUnit> Ledger::unitsWithoutLabel(const QString &jobHash, QString *error) {
    // Only a 'printed' row takes a unit off this list; a label row with another outcome leaves it
    // on. Record rows whose unit is NULL match no unit.
    QString where = QStringLiteral(
        "verdict = 'passed' AND NOT EXISTS (SELECT 1 FROM ledger_record r WHERE r.unit = u.unit "
        "AND r.operation = 'label' AND r.outcome = 'printed')");
    QVariantList binds;
    if (!jobHash.isEmpty()) {
        where += QStringLiteral(" AND job_hash = ?");
        binds << jobHash;
    }
    return selectUnits(where, binds, error);
}

// Unlike in units(), since is bound unconditionally and must be valid. Units with the verdict
// 'already' are left out of the counts and of counts.first.
LedgerUnitCounts Ledger::unitCounts(const QString &jobHash, const QDateTime &since,
                                    QString *error) {
    LedgerUnitCounts counts;
    attempt(error, [&](QSqlDatabase &db, QString *e) {
        // The counts below are added up, so a repeated try must start from zero.
        counts = LedgerUnitCounts();
        QSqlQuery q(db);
        if (!run(q,
                 QStringLiteral("SELECT verdict, count(*), min(started) FROM ledger_units WHERE "
                                "job_hash = ? AND ended >= ? AND verdict <> 'already' GROUP BY "
                                "verdict"),
                 {jobHash, utcText(since)}, e))
            return Step::Retry;
        while (q.next()) {
            const QString verdict = q.value(0).toString();
            const int n = q.value(1).toInt();
            if (verdict == QLatin1String("passed"))
                counts.passed += n;
            else if (verdict == QLatin1String("failed"))
                counts.failed += n;
            else
                counts.other += n;
            const QString first = q.value(2).toString();
            // Each verdict brings its own earliest start, and the smallest text wins: with passed
            // from 06:05 and failed from 06:02 on the same day, first is the 06:02 one. An empty
            // start is passed over, as it would sort before every time.
            if (!first.isEmpty() && (counts.first.isEmpty() || first < counts.first))
                counts.first = first;
        }
        return Step::Done;
    });
    return counts;
}

}  // namespace velquist
