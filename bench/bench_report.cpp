// The shift report over 100,000 units of three stations (32 ports each, one
// in twenty failing): the ledger's rows read, the report built, and its CSV
// and HTML made, then its PDF. SQLite in a temporary folder. Goal: the whole
// report within 2 s.
#include "production/ledger.h"
#include "production/linereport.h"
#include "production/print/reportpdf.h"
#include "unitrows.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <cstdio>

using namespace velquist;

int main(int argc, char **argv) {
    // Fonts for the PDF, without a display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    constexpr int kUnits = 100000;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ledger.db"));
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(path, &error);
    if (!ledger) {
        std::fprintf(stderr, "bench_report: %s\n", qPrintable(error));
        return 1;
    }
    fillUnitRows(
        path, kUnits,
        {QStringLiteral("station1"), QStringLiteral("station2"), QStringLiteral("station3")});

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
    clock.restart();
    const QByteArray pdf = lineReportPdf(report);
    const qint64 pdfMs = clock.elapsed();
    std::printf("its PDF: %lld ms, %d bytes; with the rest %lld ms: goal <= 2000 ms: %s\n", pdfMs,
                int(pdf.size()), total + pdfMs, total + pdfMs <= 2000 ? "met" : "NOT MET");
    return units.size() == kUnits && error.isEmpty() && pdf.startsWith("%PDF") ? 0 : 1;
}
