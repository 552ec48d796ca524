// What the station benchmarks share: a station on a bench of simulated
// devices with the real protocol waits, timed until its units are done, and
// the trace lines kept off the figures.
#pragma once

#include "hid/pacer.h"
#include "production/station.h"
#include "sim/simdevice.h"

#include <QElapsedTimer>
#include <QtGlobal>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

// Times a started station until `devices` units have finished, polling as
// velquist-cli does; says on stderr (as `program`) how many failed.
inline double secondsUntilFinished(velquist::Station &station, int devices, const char *program) {
    QElapsedTimer clock;
    clock.start();
    station.poll();
    while (station.busy() || station.finished() < devices) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        station.poll();
    }
    const double seconds = clock.nsecsElapsed() / 1e9;
    if (station.failed() != 0)
        std::fprintf(stderr, "%s: %d devices failed\n", program, station.failed());
    return seconds;
}

// `job` on `devices` simulated SDK_USB devices with the real 50 ms waits, from
// start() until every unit is done. `setUp` gives the station what it needs
// before it starts (a ledger, the serial's place). -1 when it does not start.
inline double timeStationOnBench(int devices, const velquist::StationJob &job, const char *program,
                                 const std::function<void(velquist::Station &)> &setUp = {}) {
    velquist::SimBackend sim;
    for (int i = 0; i < devices; ++i)
        sim.addDevice(QStringLiteral("SDK_USB"));
    velquist::Station station(sim, job, [] { return std::make_unique<velquist::SleepingPacer>(); });
    if (setUp)
        setUp(station);
    QStringList skipped;
    QString error;
    if (!station.start(&skipped, &error)) {
        std::fprintf(stderr, "%s: %s\n", program, qPrintable(error));
        return -1;
    }
    return secondsUntilFinished(station, devices, program);
}

// The operations' trace lines (and the upgrade's, packet by packet) would bury
// the figures: only warnings and worse reach stderr.
inline void keepTraceLinesOff() {
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(msg));
    });
}
