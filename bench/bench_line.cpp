// The line's view with 20 stations on one ledger and the last eight hours'
// 20,000 units: how long one look at the ledger takes (on the window's pool
// thread), and how long drawing its answer holds the GUI thread. SQLite in a
// temporary folder, the offscreen platform. Goal: the GUI thread's share in
// the tens of milliseconds, the look itself off it.
#include "app/linewindow.h"
#include "production/ledger.h"
#include "production/runowner.h"
#include "unitrows.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

using namespace velquist;

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    constexpr int kStations = 20, kUnits = 20000;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ledger.db"));
    QString error;
    {
        std::unique_ptr<Ledger> ledger = Ledger::open(path, &error);
        if (!ledger) {
            std::fprintf(stderr, "bench_line: %s\n", qPrintable(error));
            return 1;
        }
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int s = 0; s < kStations; ++s) {
            LedgerStation st{QStringLiteral("s%1").arg(s),
                             QStringLiteral("line-%1").arg(s),
                             QStringLiteral("velquist-cli"),
                             RunOwner::here().tag(),
                             QStringLiteral("job.ini"),
                             QStringLiteral("h"),
                             QStringLiteral("running"),
                             QString(),
                             now.addSecs(-8 * 3600).toString(Qt::ISODateWithMs),
                             now.toString(Qt::ISODateWithMs),
                             now.toString(Qt::ISODateWithMs),
                             kUnits / kStations,
                             kUnits / kStations - 50,
                             50};
            ledger->announceStation(st, &error);
        }
    }
    QStringList hosts;
    for (int s = 0; s < kStations; ++s)
        hosts << QStringLiteral("line-%1").arg(s);
    fillUnitRows(path, kUnits, hosts);

    QElapsedTimer clock;
    clock.start();
    const LineSnapshot snapshot = takeLineSnapshot(path);
    const qint64 look = clock.elapsed();
    LineWindow window(path, true);
    window.show();
    // The window's own first look, then the time its answer holds this thread.
    while (window.refreshes() < 1)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QElapsedTimer gui;
    qint64 worst = 0;
    for (int i = 0; i < 5; ++i) {
        const int before = window.refreshes();
        window.refresh();
        while (window.refreshes() == before) {
            gui.start();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            worst = std::max(worst, gui.elapsed());
        }
    }
    std::printf(
        "line view, %d stations, %d units in 8 h: one look at the ledger %lld ms (pool "
        "thread), %d stations and %d units read; the GUI thread held at most %lld ms per "
        "event batch while refreshing\n",
        kStations, kUnits, look, int(snapshot.stations.size()), snapshot.report.total.units, worst);
    return snapshot.answered ? 0 : 1;
}
