/*
 * Sleeps for positive waits only; cast to unsigned, -1 would become a huge sleep.
 */
#include "hid/pacer.h"

#include <QThread>

namespace velquist {

void SleepingPacer::wait(int milliseconds) {
    if (milliseconds > 0)
        QThread::msleep(static_cast<unsigned long>(milliseconds));
}

}  // namespace velquist
