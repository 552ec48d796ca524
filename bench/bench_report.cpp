// The shift report over 100,000 units of three stations (32 ports each, one
// in twenty failing): the ledger's rows read, the report built, and its CSV
// and HTML made. SQLite in a temporary folder. Goal: the whole report within
// 2 s.
#include "production/ledger.h"
#include "production/linereport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <cstdio>

using namespace velquist;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    constexpr int kUnits = 100000;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ledger.db"));
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path, &error);
    if (!ledger) {
        std::fprintf(stderr, "bench_report: %s\n", qPrintable(error));
        return 1;
    }
    {
        // The rows go in as one transaction, beside the ledger's own connection.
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
        for (int i = 0; i < kUnits; ++i) {
            const bool failed = i % 20 == 7;
            const QDateTime ended = start.addMSecs(qint64(i) * 8 * 3600 * 1000 / kUnits);
            q.addBindValue(QStringLiteral("u%1").arg(i));
            q.addBindValue(QStringLiteral("P%1").arg(i % 32 + 1));
            q.addBindValue(QStringLiteral("station%1").arg(i % 3 + 1));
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

    QElapsedTimer clock;
    clock.start();
    const QList<LedgerUnit> units = ledger->units(QDateTime(), QDateTime(), &error);
    const qint64 read = clock.elapsed();
    const QMap<QString, int> used = ledger->valuesUsed(QDateTime(), QDateTime(), QString(), &error);
    const QStringList spoiled = ledger->spoiled(&error);
    const LineReport report =
        buildLineReport(units, used, spoiled, QDateTime(), QDateTime(), QString());
    const QByteArray csv = lineReportCsv(report);
    const QByteArray html = lineReportHtml(report);
    const qint64 total = clock.elapsed();
    std::printf(
        "report over %d units: %lld ms (rows read in %lld ms); %d passed, %d failed; "
        "csv %d bytes, html %d bytes; goal <= 2000 ms: %s\n",
        int(units.size()), total, read, report.total.passed, report.total.failed, int(csv.size()),
        int(html.size()), total <= 2000 ? "met" : "NOT MET");
    return units.size() == kUnits && error.isEmpty() ? 0 : 1;
}
