// The station's concurrency with the real 50 ms waits: a 64 KiB upgrade on one
// simulated device, then on eight at once. Prints both times and the ratio
// next to its goal (eight at most 1.25 x one).
#include "package/packagefixture.h"
#include "production/job.h"
#include "production/station.h"
#include "stationrun.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdio>

using namespace velquist;

namespace {

double secondsFor(int devices, const StationJob &job) {
    return timeStationOnBench(devices, job, "bench_station");
}

}  // namespace

int main(int argc, char **argv) {
    keepTraceLinesOff();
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
