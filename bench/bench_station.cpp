// The station's concurrency with the real 50 ms waits: a 64 KiB upgrade on one
// simulated device, then on eight at once. Prints both times and the ratio
// next to its goal (eight at most 1.25 x one).
#include "package/packagefixture.h"
#include "production/job.h"
#include "production/station.h"
#include "sim/simdevice.h"
#include "stationrun.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <thread>

using namespace velquist;

namespace {

double secondsFor(int devices, const StationJob &job) {
    SimBackend sim;
    for (int i = 0; i < devices; ++i)
        sim.addDevice(QStringLiteral("SDK_USB"));
    Station station(sim, job, [] { return std::make_unique<SleepingPacer>(); });
    QStringList skipped;
    QString error;
    if (!station.start(&skipped, &error)) {
        std::fprintf(stderr, "bench_station: %s\n", qPrintable(error));
        return -1;
    }
    return secondsUntilFinished(station, devices, "bench_station");
}

}  // namespace

int main(int argc, char **argv) {
    // The upgrade's trace lines would bury the figure.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(msg));
    });
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QFile package(dir.filePath(QStringLiteral("fw.ZKA")));
    if (!package.open(QIODevice::WriteOnly) || package.write(makePackage(64 * 1024)) < 0)
        return 1;
    package.close();
    QFile jobFile(dir.filePath(QStringLiteral("job.ini")));
    if (!jobFile.open(QIODevice::WriteOnly) ||
        jobFile.write("[job]\nsteps=upgrade\n[upgrade]\npackage=fw.ZKA\n") < 0)
        return 1;
    jobFile.close();
    StationJob job;
    QString error;
    if (!readStationJob(jobFile.fileName(), &job, &error))
        return 1;

    const double one = secondsFor(1, job);
    const double eight = secondsFor(8, job);
    std::printf(
        "station upgrade of 64 KiB with 50 ms waits: 1 device %.2f s, 8 devices %.2f s, "
        "ratio %.3f (goal <= 1.25)\n",
        one, eight, eight / one);
    return eight / one <= 1.25 ? 0 : 2;
}
