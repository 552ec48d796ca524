// What the ledger tells people: the pools' states, the spoiled values, the
// record as CSV; and the PostgreSQL role a station logs in with.
#include "production/ledger.h"

#include "production/ledgersql.h"
#include "production/record.h"

#include <QSqlQuery>
#include <QVariant>

namespace velquist {

using namespace ledgersql;

// Merges two queries by pool name, so a pool with only a counter or only values is listed too, in
// name order. A state that no value of the pool is in has no entry in its map. Any error yields an
// empty list rather than half the figures.
QList<LedgerPoolStatus> Ledger::status(QString *error) {
    QMap<QString, LedgerPoolStatus> pools;
    attempt(error, [&](QSqlDatabase &db, QString *error) {
        // The step may run again after Retry, so whatever an earlier try gathered is dropped
        // first.
        pools.clear();
        QSqlQuery q(db);
        if (!run(q, QStringLiteral("SELECT pool, kind, next_value FROM ledger_counters"), {},
                 error))
            return Step::Retry;
        while (q.next()) {
            LedgerPoolStatus &p = pools[q.value(0).toString()];
            p.pool = q.value(0).toString();
            p.kind = q.value(1).toString();
            p.next = q.value(2).toString();
        }
        // Ends the first result set before the same query object is used for the second.
        q.finish();
        if (!run(q,
                 QStringLiteral(
                     "SELECT pool, kind, state, count(*) FROM ledger_values GROUP BY pool, "
                     "kind, state"),
                 {}, error))
            return Step::Retry;
        while (q.next()) {
            LedgerPoolStatus &p = pools[q.value(0).toString()];
            p.pool = q.value(0).toString();
            p.kind = q.value(1).toString();
            p.states[q.value(2).toString()] = q.value(3).toInt();
        }
        return Step::Done;
    });
    return error->isEmpty() ? pools.values() : QList<LedgerPoolStatus>();
}

// An empty result means either that the ledger has no such value or that the look-up failed; only
// the error tells them apart, which is why it is cleared first. The value is compared exactly as
// passed, so it must already be in the ledger's spelling.
QString Ledger::valueState(const QString &kind, const QString &value, QString *error) {
    QString state;
    error->clear();
    attempt(error, [&](QSqlDatabase &db, QString *error) {
        state.clear();
        QSqlQuery q(db);
        if (!run(q, QStringLiteral("SELECT state FROM ledger_values WHERE kind = ? AND value = ?"),
                 {kind, value}, error))
            return Step::Retry;
        if (q.next())
            state = q.value(0).toString();
        return Step::Done;
    });
    return state;
}

QStringList Ledger::spoiled(QString *error) {
    QStringList out;
    attempt(error, [&](QSqlDatabase &db, QString *error) {
        out.clear();
        QSqlQuery q(db);
        if (!run(q,
                 QStringLiteral(
                     "SELECT kind, value, pool, coalesce(station, ''), coalesce(device, ''), "
                     "coalesce(settled_at, ''), coalesce(why, '') FROM ledger_values WHERE "
                     "state = 'spoiled' ORDER BY settled_at, kind, value"),
                 {}, error))
            return Step::Retry;
        while (q.next()) {
            QStringList f;
            // Each line has seven fields and six tabs; a missing station, device, time or reason
            // stays as an empty field, so the later ones keep their places.
            for (int i = 0; i < 7; ++i)
                f << q.value(i).toString();
            out << f.join(QLatin1Char('\t'));
        }
        return Step::Done;
    });
    return out;
}

// The range includes its start and excludes its end: with 08:00 to 09:00, a row at exactly 09:00
// belongs to the next range, so adjoining ranges never share a row. An invalid date leaves that
// side open.
QList<QStringList> Ledger::recordRows(const QDateTime &since, const QDateTime &until,
                                      QString *error) {
    QList<QStringList> out;
    attempt(error, [&](QSqlDatabase &db, QString *error) {
        out.clear();
        QSqlQuery q(db);
        // The condition that is always true lets either bound be appended with AND, whether or not
        // the other is there.
        QString sql = QStringLiteral(
            "SELECT time, host, program, version, interface, instance_id, operation, value, "
            "verification, outcome, coalesce(unit, '') FROM ledger_record WHERE 1 = 1");
        QVariantList binds;
        if (since.isValid()) {
            sql += QStringLiteral(" AND utc >= ?");
            // The column is text, so the bound is compared as text and must be in UTC: 10:00 at
            // two hours ahead of UTC is bound as 08:00:00.000Z.
            binds << since.toUTC().toString(Qt::ISODateWithMs);
        }
        if (until.isValid()) {
            sql += QStringLiteral(" AND utc < ?");
            binds << until.toUTC().toString(Qt::ISODateWithMs);
        }
        sql += QStringLiteral(" ORDER BY id");
        if (!run(q, sql, binds, error))
            return Step::Retry;
        while (q.next()) {
            QStringList fields;
            // Ten record columns and then the unit, in the order of the SELECT; recordCsv() relies
            // on the unit being last.
            for (int i = 0; i < 11; ++i)
                fields << q.value(i).toString();
            out << fields;
        }
        return Step::Done;
    });
    return error->isEmpty() ? out : QList<QStringList>();
}

QByteArray Ledger::recordCsv(const QList<QStringList> &rows) {
    QByteArray out = ProductionRecord::header().toUtf8() + "\r\n";
    for (const QStringList &row : rows) {
        QStringList fields;
        // Stops before the eleventh field, the unit, which the CSV leaves out.
        for (const QString &f : row.mid(0, 10))
            fields << ProductionRecord::csvField(f);
        out += fields.join(QLatin1Char(',')).toUtf8() + "\r\n";
    }
    return out;
}

// No end date is passed, so the export runs to the newest row. A failure gives no bytes at all,
// while a range without rows still gives the header line.
QByteArray Ledger::exportRecord(const QDateTime &since, QString *error) {
    const QList<QStringList> rows = recordRows(since, QDateTime(), error);
    return error->isEmpty() ? recordCsv(rows) : QByteArray();
}

}  // namespace velquist
