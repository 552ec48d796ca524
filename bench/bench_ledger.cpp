// The ledger's cost: reservations per second from eight threads, and a
// station with the real 50 ms waits on 1 and on 64 simulated devices, for
// the value steps alone (address + serial + record) and for the full job
// with a 64 KiB upgrade. SQLite in a temporary folder; PostgreSQL too when
// VELQUIST_BENCH_DATABASE names one (postgresql://...). Prints the figures
// and the ratios next to their goals (value steps <= 2 x one device, full
// job <= 1.1 x).
#include "package/packagefixture.h"
#include "production/job.h"
#include "production/ledger.h"
#include "production/station.h"
#include "stationrun.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <thread>

using namespace velquist;

namespace {

// Opens the ledger at location, starts a counter at "1" and lets eight threads draw from it
// through the one shared Ledger object. Returns -1 when the ledger can't be opened or the counter
// can't be added.
double reservationsPerSecond(const QString &location, const QString &pool) {
    QString error;
    std::unique_ptr<Ledger> ledger = Ledger::open(location, &error);
    if (!ledger ||
        !ledger->addCounter(pool, QStringLiteral("bench"), QStringLiteral("1"), &error)) {
        std::fprintf(stderr, "bench_ledger: %s\n", qPrintable(error));
        return -1;
    }
    constexpr int kThreads = 8, kEach = 100;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Made once per thread, outside the loop, so all 100 reservations of a thread carry
            // the same claim.
            const LedgerClaim claim = ledgerClaimHere();
            for (int i = 0; i < kEach; ++i) {
                LedgerReservation taken;
                QString why;
                QStringList skipped;
                // The callback derives the following value from a given one, so "1" becomes "2".
                ledger->reserve(
                    pool, [](const QString &v) { return QString::number(v.toLongLong() + 1); },
                    claim, &taken, &skipped, &why);
            }
            // Has to run on the worker itself, before it ends, because it closes the connection of
            // the calling thread.
            ledger->closeThreadConnection();
        });
    }
    // The workers hold references to the ledger, the pool name and the constants here, so all must
    // end before this function returns. The join also puts their last reservation inside the
    // measured time.
    for (std::thread &t : threads)
        t.join();
    // 800 reservations over the elapsed seconds: 2 s gives 400/s. Thread start and connection
    // closing count too.
    return kThreads * kEach / (clock.nsecsElapsed() / 1e9);
}

// Reads the job and opens the ledger afresh on each call, then times one station run. Returns -1
// if either fails.
double stationSeconds(int devices, const QString &jobPath, const QString &database) {
    StationJob job;
    QString error;
    if (!readStationJob(jobPath, &job, &error)) {
        std::fprintf(stderr, "bench_ledger: %s\n", qPrintable(error));
        return -1;
    }
    std::shared_ptr<Ledger> ledger = Ledger::open(database, &error);
    if (!ledger) {
        std::fprintf(stderr, "bench_ledger: %s\n", qPrintable(error));
        return -1;
    }
    return timeStationOnBench(devices, job, "bench_ledger", [&](Station &station) {
        // The length matches the twelve-character serials that the jobs below start from, such as
        // A00000000000.
        station.snOffset = QByteArray::fromHex("1FE00000");
        station.snLength = 12;
        station.ledger = ledger;
    });
}

}  // namespace

int main(int argc, char **argv) {
    keepTraceLinesOff();
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString sqlite = dir.filePath(QStringLiteral("ledger.db"));
    std::printf("reservations with 8 threads: SQLite %.0f/s\n",
                reservationsPerSecond(sqlite, QStringLiteral("bench")));
    const QString postgres = qEnvironmentVariable("VELQUIST_BENCH_DATABASE");
    // This database outlives the run, unlike the temporary SQLite file, so the current time in the
    // pool's name gives each run a counter of its own.
    if (!postgres.isEmpty())
        std::printf("reservations with 8 threads: PostgreSQL %.0f/s\n",
                    reservationsPerSecond(
                        postgres, QStringLiteral("bench:") +
                                      QString::number(QDateTime::currentMSecsSinceEpoch())));

    QFile package(dir.filePath(QStringLiteral("fw.ZKA")));
    if (!package.open(QIODevice::WriteOnly) || package.write(makePackage(64 * 1024)) < 0)
        return 1;
    package.close();
    int status = 0;
    // Both jobs run against the same ledgers, so their address and serial starts differ to keep
    // their values apart.
    const struct {
        const char *name;
        const char *job;
        double goal;
    } jobs[] = {
        {"value steps (address + serial + record)",
         "[job]\nsteps=bt-mac,sn\nrecord=record.csv\n[bt-mac]\nstart=11-22-33-00-00-00\n"
         "[sn]\nstart=A00000000000\n",
         2.0},
        {"full job with a 64 KiB upgrade",
         "[job]\nsteps=upgrade,bt-mac,sn\nrecord=record.csv\n[upgrade]\npackage=fw.ZKA\n"
         "[bt-mac]\nstart=22-33-44-00-00-00\n[sn]\nstart=B00000000000\n",
         1.1},
    };
    for (const auto &j : jobs) {
        // Both jobs use this one file name; truncating removes the previous job's text.
        QFile jobFile(dir.filePath(QStringLiteral("job.ini")));
        if (!jobFile.open(QIODevice::WriteOnly | QIODevice::Truncate) || jobFile.write(j.job) < 0)
            return 1;
        jobFile.close();
        QList<QPair<const char *, QString>> engines{{"SQLite", sqlite}};
        if (!postgres.isEmpty())
            engines.append({"PostgreSQL", postgres});
        for (const auto &engine : engines) {
            const double one = stationSeconds(1, jobFile.fileName(), engine.second);
            // With 1.50 s for one device and 2.70 s for 64, the ratio is 1.80: within the first
            // job's goal of 2.0, beyond the second's 1.1.
            const double many = stationSeconds(64, jobFile.fileName(), engine.second);
            std::printf(
                "station, %s, %s ledger, 50 ms waits: 1 device %.2f s, 64 devices %.2f s, "
                "ratio %.2f (goal <= %.1f)\n",
                j.name, engine.first, one, many, many / one, j.goal);
            // A missed goal doesn't stop the remaining measurements, and a later success doesn't
            // clear the 2. Exit status 1 is left for files that can't be written.
            if (many / one > j.goal)
                status = 2;
        }
    }
    return status;
}
