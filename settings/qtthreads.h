// What Qt sets up lazily, without a lock, the first time it is needed, done
// once on the main thread before any other thread starts: otherwise two
// threads that format or parse their first dates at once (a station's
// workers writing record rows, the ledger's threads stamping values) both
// register the calendars in Qt's registry and corrupt it (seen as a crash at
// exit, or in the next allocation, under wine with the static Qt).
#pragma once

#include <QCalendar>
#include <QDateTime>

namespace velquist {

inline void prepareQtForThreads() {
    QCalendar::availableCalendars();
    (void)QCalendar().name();
    (void)QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
}

}  // namespace velquist
