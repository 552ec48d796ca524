// The station window while its job loads from a slow ledger (every
// statement 100 ms), and while 32 units upgrade and the ledger's server stops
// answering: every statement then hangs for two seconds and fails as a
// connection that timed out. A timer on the window's thread ticks every
// millisecond; the longest gap between two ticks is the longest the operator
// waits for the window to answer. Prints it next to its goal (at most 50 ms).
#include "app/stationwindow.h"
#include "package/packagefixture.h"
#include "production/ledgersql.h"
#include "sim/simdevice.h"
#include "stationrun.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <cstdio>

using namespace velquist;

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    keepTraceLinesOff();
    QApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toUtf8());
    QFile package(dir.filePath(QStringLiteral("fw.ZKA")));
    if (!package.open(QIODevice::WriteOnly) || package.write(makePackage(64 * 1024)) < 0)
        return 1;
    package.close();
    QFile job(dir.filePath(QStringLiteral("job.ini")));
    if (!job.open(QIODevice::WriteOnly) ||
        job.write("[job]\nsteps = upgrade, bt-mac, sn\nrecord = record.csv\n[upgrade]\n"
                  "package = fw.ZKA\n[bt-mac]\nstart = 11-22-33-00-00-00\n[sn]\n"
                  "start = A00000000000\n") < 0)
        return 1;
    job.close();

    SimBackend sim;
    constexpr int kDevices = 32;
    for (int i = 0; i < kDevices; ++i)
        sim.addDevice(QStringLiteral("SDK_USB"));
    StationWindow window(
        sim, [] { return std::make_unique<SleepingPacer>(); }, QByteArray::fromHex("1FE00000"), 12,
        false);
    window.databaseOverride = dir.filePath(QStringLiteral("ledger.db"));
    window.show();

    qint64 longest = 0;
    QElapsedTimer sinceTick;
    QTimer ticks;
    ticks.setInterval(1);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        if (sinceTick.isValid())
            longest = qMax(longest, sinceTick.elapsed());
        sinceTick.start();
    });
    // The job loads from a ledger whose every statement takes 100 ms.
    ledgersql::setFaultHook([](const QString &) {
        QThread::msleep(100);
        return QSqlError();
    });
    ticks.start();
    QString error;
    const bool loaded = window.loadJob(job.fileName(), &error);
    ticks.stop();
    ledgersql::setFaultHook(nullptr);
    if (!loaded) {
        std::fprintf(stderr, "bench_station_window: %s\n", qPrintable(error));
        return 1;
    }
    const qint64 whileLoading = longest;
    longest = 0;
    sinceTick.invalidate();
    window.start();
    // The units take their values, then the server stops answering while
    // they upgrade.
    QElapsedTimer run;
    run.start();
    while (run.elapsed() < 1500)
        app.processEvents(QEventLoop::AllEvents, 5);
    ledgersql::setFaultHook([](const QString &) {
        QThread::msleep(2000);
        return QSqlError(QStringLiteral("timeout expired"), QString(), QSqlError::ConnectionError);
    });
    ticks.start();
    while (run.elapsed() < 10000)
        app.processEvents(QEventLoop::AllEvents, 5);
    ticks.stop();
    ledgersql::setFaultHook(nullptr);
    window.stopRun();
    std::printf("longest GUI stall while the job loads from a slow ledger: %lld ms\n",
                static_cast<long long>(whileLoading));
    std::printf(
        "longest GUI stall: %lld ms (goal <= 50), %d devices upgrading, the ledger's "
        "server not answering\n",
        static_cast<long long>(longest), kDevices);
    return longest <= 50 && whileLoading <= 50 ? 0 : 2;
}
