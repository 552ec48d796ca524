// Units for the line's benchmarks: `count` rows in a ledger's units table,
// ending over the last eight hours, spread over `stations` and 32 ports, one
// in twenty failed. Put in as one transaction beside the ledger's own
// connection (SQLite).
#pragma once

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

inline void fillUnitRows(const QString &path, int count, const QStringList &stations) {
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "fill");
        db.setDatabaseName(path);
        db.open();
        db.transaction();
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "INSERT INTO ledger_units (unit, port, station, program, job, job_hash, account, "
            "unit_values, verdict, reason, started, ended) VALUES (?, ?, ?, 'velquist-cli', "
            "'job.ini', '0123456789abcdef', 'line', ?, ?, ?, ?, ?)"));
        const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-8 * 3600);
        for (int i = 0; i < count; ++i) {
            const bool failed = i % 20 == 7;
            const QDateTime ended = start.addMSecs(qint64(i + 1) * 8 * 3600 * 1000 / count);
            q.addBindValue(QStringLiteral("u%1").arg(i));
            q.addBindValue(QStringLiteral("P%1").arg(i % 32 + 1));
            q.addBindValue(stations.at(i % stations.size()));
            q.addBindValue(QStringLiteral("bt-mac 11-22-33-44-55-66, sn A%1")
                               .arg(i, 11, 10, QLatin1Char('0')));
            q.addBindValue(failed ? QStringLiteral("failed") : QStringLiteral("passed"));
            q.addBindValue(failed ? QStringLiteral("sn lost: wrong answer") : QString());
            q.addBindValue(ended.addMSecs(-900).toString(Qt::ISODateWithMs));
            q.addBindValue(ended.toString(Qt::ISODateWithMs));
            q.exec();
        }
        db.commit();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
}
