// Times a started station until `devices` units have finished, polling as
// velquist-cli does; says on stderr (as `program`) how many failed.
#pragma once

#include "production/station.h"

#include <QElapsedTimer>
#include <cstdio>
#include <thread>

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
